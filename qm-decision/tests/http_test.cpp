// The decide endpoint's HTTP client against a scripted loopback server, over
// TCP and over TLS with a CA made at test time: what is sent, and how each
// way an answer can break is told apart. The TLS client context trusts the
// test CA only because the test builds it so; the daemon never does.
#include "qm/decision/http.hpp"

#include "qm/runtime/runtime.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/transport/tls.hpp"
#include "test_pki.hpp"

#include "scripted_server.hpp"

#include <gtest/gtest.h>

namespace qm::decision {
namespace {

using namespace testing;

HttpPost post_to(std::string url) {
  HttpPost post;
  post.url = std::move(url);
  post.authorization = "Bearer tok";
  post.user_agent = "quillmered/0.1.0";
  post.body = R"({"v": 1})";
  return post;
}

class HttpPostTest : public ::testing::Test {
 protected:
  HttpAnswer run(HttpPost post, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    auto answer = rt_.block_on(runtime::with_timeout(limit, http_post(*tls_, std::move(post))));
    timed_out_ = !answer;
    return answer ? *answer : HttpAnswer{};
  }
  runtime::Runtime rt_{2};
  std::shared_ptr<net::ssl::context> tls_ = transport::make_tls_client_context();
  bool timed_out_ = false;
};

TEST_F(HttpPostTest, SendsThePostAndReadsTheAnswer) {
  ScriptedServer server(Script{ok_answer(R"({"x":1})", "Server-Timing: db;dur=1, decide;dur=2\r\n")});
  HttpAnswer a = run(post_to("http://127.0.0.1:" + std::to_string(server.port()) + "/base/api/v1/collab/decide?q=1"));
  EXPECT_FALSE(a.failure) << *a.failure;
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"x":1})");
  EXPECT_EQ(a.server_timing.value_or("(none)"), "db;dur=1, decide;dur=2");
  const std::string request = server.request();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /base/api/v1/collab/decide?q=1 HTTP/1.1");
  for (const char* header : {"Authorization: Bearer tok\r\n", "Content-Type: application/json; charset=utf-8\r\n",
                             "User-Agent: quillmered/0.1.0\r\n", "Content-Length: 8\r\n"}) {
    EXPECT_NE(request.find(header), std::string::npos) << header << " in " << request;
  }
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - 8), R"({"v": 1})");
}

TEST_F(HttpPostTest, TellsEachFailureApart) {
  struct Case {
    const char* what;
    Script script;
    const char* failure;
  } cases[] = {
      {"503", {"HTTP/1.1 503 Busy\r\nServer-Timing: decide;dur=1\r\nContent-Length: 2\r\n\r\n{}"}, "http 503"},
      {"redirect not followed", {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"}, "http 302"},
      {"truncated body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\""}, "IncompleteRead"},
      {"bad chunking", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, "IncompleteRead"},
      {"body over the limit",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MAX_RESPONSE_BODY + 1) + "\r\n\r\n{"},
       "IncompleteRead"},
      {"no head", {"", true}, "URLError"},
      {"not HTTP", {"SSH-2.0-x\r\n\r\n"}, "URLError"},
      {"reset", {"", true, true}, "URLError"},
      {"a control byte in the status line", {"HTTP/1.1 200 O\x01K\r\nContent-Length: 2\r\n\r\n{}"}, "URLError"},
      {"a control byte in Content-Length", {"HTTP/1.1 200 OK\r\nContent-Length: 2\x01\r\n\r\n{}"}, "URLError"},
      {"a head over the limit",
       {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(MAX_RESPONSE_HEAD, 'p') + "\r\nContent-Length: 2\r\n\r\n{}"},
       "URLError"},
      {"an interim head, then a refusal", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"},
       "http 503"},
      {"101 is not interim", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"}, "http 101"},
  };
  for (Case& c : cases) {
    ScriptedServer server(c.script);
    HttpAnswer a = run(post_to("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_EQ(a.failure.value_or("(none)"), c.failure) << c.what;
    if (a.failure && a.failure->starts_with("http ")) {
      EXPECT_FALSE(a.server_timing) << c.what;
    }
  }
}

TEST_F(HttpPostTest, ReadsPastBadHeadersAndInterimHeads) {
  const std::string body = R"({"a":1})";
  const std::string tail = "Content-Length: 7\r\n\r\n" + body;
  struct Case {
    const char* what;
    std::string answer;
    const char* server_timing;  // nullptr: none kept
  } cases[] = {
      {"a control byte in Server-Timing", "HTTP/1.1 200 OK\r\nServer-Timing: decide;dur=1\x01\r\n" + tail, nullptr},
      {"only the first Server-Timing counts",
       "HTTP/1.1 200 OK\r\nServer-Timing: decide;dur=\x7f\r\nServer-Timing: decide;dur=2\r\n" + tail, nullptr},
      {"a bare line feed inside a value", "HTTP/1.1 200 OK\r\nX-Note: a\nb\r\nServer-Timing: decide;dur=3\r\n" + tail,
       "decide;dur=3"},
      {"an escape in another header", "HTTP/1.1 200 OK\r\nX-Note: \x1b[2J\r\nServer-Timing: decide;dur=4\r\n" + tail,
       "decide;dur=4"},
      {"a head of 40 KiB",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(40 << 10, 'p') + "\r\nServer-Timing: decide;dur=5\r\n" + tail,
       "decide;dur=5"},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nServer-Timing: decide;dur=6\r\n" + tail,
       "decide;dur=6"},
      {"several interim heads, with headers",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\nServer-Timing: decide;dur=0\r\n\r\n"
       "HTTP/1.1 200 OK\r\nServer-Timing: decide;dur=7\r\n" + tail,
       "decide;dur=7"},
  };
  for (Case& c : cases) {
    ScriptedServer server(Script{c.answer});
    HttpAnswer a = run(post_to("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_FALSE(a.failure) << c.what << ": " << a.failure.value_or("");
    EXPECT_EQ(a.status, 200u) << c.what;
    EXPECT_EQ(a.body, body) << c.what;
    EXPECT_EQ(a.server_timing, c.server_timing ? std::optional<std::string>(c.server_timing) : std::nullopt) << c.what;
  }
}

TEST_F(HttpPostTest, AnEndlessBodyEndsAtTheDeadline) {
  ScriptedServer server(Script{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", false});
  HttpAnswer a = run(post_to("http://127.0.0.1:" + std::to_string(server.port()) + "/"), std::chrono::milliseconds(200));
  EXPECT_TRUE(timed_out_);
  EXPECT_FALSE(a.failure);
}

TEST_F(HttpPostTest, RefusesAddressesThatMakeNoRequest) {
  // A port nobody listens on: bind one, then close it.
  std::uint16_t closed_port;
  {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    const char* failure;
  } cases[] = {
      {"", "ValueError"},
      {"/api/v1/collab/decide", "ValueError"},
      {"http://127.0.0.1/a b", "ValueError"},
      {"ftp://127.0.0.1/api/v1/collab/decide", "URLError"},
      {"http:///api/v1/collab/decide", "URLError"},
      {"http://127.0.0.1:99999/x", "URLError"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", "URLError"},
      {"https://no-such-host.invalid/x", "URLError"},
      // Plain http carries the token in clear: loopback addresses only.
      {"http://127.0.0.2:" + std::to_string(closed_port) + "/x", "URLError"},
      {"http://[::1]:" + std::to_string(closed_port) + "/x", "URLError"},
      {"http://no-such-host.invalid/x", "ValueError"},
      {"http://localhost:" + std::to_string(closed_port) + "/x", "ValueError"},
      {"http://10.0.0.1/x", "ValueError"},
      {"HTTP://192.0.2.1/x", "ValueError"},
  };
  for (Case& c : cases) EXPECT_EQ(run(post_to(c.url)).failure.value_or("(none)"), c.failure) << c.url;
}

TEST(PlainHttp, OnlyToLoopbackAddresses) {
  struct Case {
    const char* url;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:8080/api", false},
      {"http://127.255.0.9/", false},
      {"http://[::1]:1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"https://decide.example.org/", false},
      {"https://10.0.0.1/", false},
      {"ftp://10.0.0.1/", false},  // not usable anyway, but sends nothing
      {"not a url", false},
      {"http://localhost:8080/", true},
      {"http://decide.example.org/", true},
      {"http://10.0.0.1/", true},
      {"http://[::ffff:10.0.0.1]/", true},
      {"http://[fe80::1]/", true},
      {"http://0.0.0.0/", true},
      {"HTTP://user:pw@128.0.0.1/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_http_refusal(c.url).has_value(), c.refused) << c.url;
  EXPECT_EQ(plain_http_refusal("http://user:secret@decide.example.org:80/x").value_or(""),
            "plain http to decide.example.org, which is not a loopback address, would send the token in clear: "
            "every decide falls back (ValueError); use https");
}

TEST_F(HttpPostTest, TlsTrustsOnlyWhatTheContextTrusts) {
  auto pki = transport::testing::make_test_pki({"decide.test"}, {"127.0.0.1"});
  net::ssl::context server_tls(net::ssl::context::tls_server);
  server_tls.use_certificate_chain(net::buffer(pki.server_cert_pem));
  server_tls.use_private_key(net::buffer(pki.server_key_pem), net::ssl::context::pem);
  std::string extra[] = {pki.ca_cert_pem};
  auto trusting = transport::make_tls_client_context(extra);

  {
    ScriptedServer server(Script{ok_answer("{}", "Server-Timing: decide;dur=3\r\n")}, &server_tls);
    tls_ = trusting;
    HttpAnswer a = run(post_to("https://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/collab/decide"));
    EXPECT_FALSE(a.failure) << *a.failure;
    EXPECT_EQ(a.body, "{}");
    EXPECT_EQ(a.server_timing.value_or(""), "decide;dur=3");
    EXPECT_NE(server.request().find("Authorization: Bearer tok"), std::string::npos);
  }
  {
    // An eof-delimited body over TLS, ended without close_notify.
    ScriptedServer server(Script{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}"}, &server_tls);
    tls_ = trusting;
    HttpAnswer a = run(post_to("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_FALSE(a.failure) << *a.failure;
    EXPECT_EQ(a.body, "{\"a\":1}");
  }
  {
    // The built-in roots alone do not know the test CA: nothing is sent.
    ScriptedServer server(Script{ok_answer("{}")}, &server_tls);
    tls_ = transport::make_tls_client_context();
    HttpAnswer a = run(post_to("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_EQ(a.failure.value_or("(none)"), "URLError");
    EXPECT_EQ(server.request(), "");
  }
}

}  // namespace
}  // namespace qm::decision
