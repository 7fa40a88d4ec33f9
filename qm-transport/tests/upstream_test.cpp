// The upstream WebSocket against a real scriptable service on 127.0.0.1: the
// handshake's headers, the refusal capture by a second handshake, the token
// check, time limits, TLS (trusted, untrusted, wrong host), both pumps' close
// mappings, pings, backpressure, write failures and dropping the link.
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::transport {
namespace {

using Upstream = NetworkTest;

// ---------------------------------------------------------------------------
// Opening

TEST_F(Upstream, HandshakeSendsTheHeadersInOrderAndTheLinkCarriesBytesBothWays) {
  WsTestServer server({Plan::accept({Step::text("abc"), Step::binary(std::string("\x00\x01", 2))})});
  auto t = transport();
  run([&]() -> Awaitable<void> {
    auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    EXPECT_FALSE(link->via_realtime);
    auto first = co_await link->incoming.recv();
    auto second = co_await link->incoming.recv();
    EXPECT_EQ(std::get<LinkFrame>(*first), (LinkFrame{0x61, 0x62, 0x63}));
    EXPECT_EQ(std::get<LinkFrame>(*second), (LinkFrame{0x00, 0x01}));
    std::vector<std::uint8_t> out_7{1, 2, 3};
    CO_EXPECT(co_await link->outgoing.send(std::move(out_7)));
    std::vector<std::uint8_t> out_1{4};
    CO_EXPECT(co_await link->outgoing.send(std::move(out_1)));
    CO_EXPECT(co_await until([&] { return server.messages().size() == 2; }));
  });
  EXPECT_EQ(server.messages(), (std::vector<std::string>{"\x01\x02\x03", "\x04"}));
  ASSERT_EQ(server.handshakes(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.target, "/api/v1/loomwell/r/ws?kind=html");
  std::vector<std::string> names;
  for (auto const& [name, value] : req.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Sec-WebSocket-Protocol", "User-Agent"}));
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req.header("Upgrade"), "websocket");
  EXPECT_EQ(req.header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(req.header("Sec-WebSocket-Key").size(), 24u);
  EXPECT_EQ(req.header("Sec-WebSocket-Protocol"), "bearer, tok");
  EXPECT_EQ(req.header("User-Agent"), kAgent);
  EXPECT_EQ(req.header("Authorization"), "");
}

TEST_F(Upstream, RefusalIsCapturedByASecondHandshake) {
  struct Case {
    char const* what;
    unsigned status;
    std::string body;
    std::string detail;
  } cases[] = {
      {"edge refusal", 403, "error code: 1010", "error code: 1010"},
      {"no body", 401, "", ""},
      {"JSON reason", 403, R"({"reason":"insufficient power level"})", R"({"reason":"insufficient power level"})"},
      {"not UTF-8", 500, "a\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"long body kept whole", 404, std::string(5000, 'n'), std::string(5000, 'n')},
  };
  for (auto const& c : cases) {
    WsTestServer server({Plan::refuse(c.status, c.body)});
    auto t = transport();
    run([&]() -> Awaitable<void> {
      auto r = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
      EXPECT_TRUE(r.has_error()) << c.what;
      if (!r) {
        EXPECT_EQ(r.error(), LinkError(c.detail, "", static_cast<std::uint16_t>(c.status), std::nullopt, false))
            << c.what;
      }
    });
    EXPECT_EQ(server.handshakes(), 2u) << c.what;
  }
}

TEST_F(Upstream, SecondHandshakeAcceptedGivesAWorkingLink) {
  WsTestServer server({Plan::refuse(503, "restarting"), Plan::accept({Step::text("hi")})});
  auto t = transport();
  run([&]() -> Awaitable<void> {
    auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    auto ev = co_await link->incoming.recv();
    EXPECT_EQ(text_of(std::get<LinkFrame>(*ev)), "hi");
    std::vector<std::uint8_t> out_1{9};
    CO_EXPECT(co_await link->outgoing.send(std::move(out_1)));
    CO_EXPECT(co_await until([&] { return server.messages().size() == 1; }));
  });
  EXPECT_EQ(server.messages(), (std::vector<std::string>{"\x09"}));
  EXPECT_EQ(server.handshakes(), 2u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Sec-WebSocket-Protocol"), "bearer, tok");
  EXPECT_EQ(reqs[1].header("User-Agent"), kAgent);
  EXPECT_NE(reqs[0].header("Sec-WebSocket-Key"), reqs[1].header("Sec-WebSocket-Key"));
}

TEST_F(Upstream, LocalFailuresAreTransientAndSendNothing) {
  WsTestServer server;
  struct Case {
    char const* what;
    std::string token;
    std::string address;
    std::string message;
  } cases[] = {
      {"CR LF in the token", "tok\r\nX-Evil: 1", ws_url(server.port()), "the token is not a valid header value"},
      {"NUL in the token", std::string("t\0k", 3), ws_url(server.port()), "the token is not a valid header value"},
      {"DEL in the token", "tok\x7f", ws_url(server.port()), "the token is not a valid header value"},
      {"no scheme", "tok", "127.0.0.1/x", "bad URL: relative URL without a base"},
      {"bad port", "tok", "ws://127.0.0.1:70000/x", "bad URL: invalid port number"},
      {"http scheme", "tok", "http://127.0.0.1:" + std::to_string(server.port()) + "/", "URL scheme not supported: http"},
  };
  for (auto const& c : cases) {
    auto t = transport({}, c.token);
    run([&]() -> Awaitable<void> {
      auto r = co_await open_upstream_socket(t, c.address, std::nullopt);
      EXPECT_TRUE(r.has_error()) << c.what;
      if (!r) {
        EXPECT_EQ(r.error(), LinkError("", c.message, std::nullopt, std::nullopt, true)) << c.what;
      }
    });
  }
  EXPECT_EQ(server.handshakes(), 0u);
  EXPECT_TRUE(server.peer_ports().empty());
}

TEST_F(Upstream, TokenWithTabAndHighBytesIsSent) {
  WsTestServer server;
  auto t = transport({}, "t\tk\xc3\xb6");
  run([&]() -> Awaitable<void> {
    auto r = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
    EXPECT_TRUE(r.has_value());
  });
  ASSERT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(server.requests()[0].header("Sec-WebSocket-Protocol"), "bearer, t\tk\xc3\xb6");
}

TEST_F(Upstream, NetworkFailuresAreTransientWithTheClientsText) {
  WsTestServer dropping({Plan::drop()});
  // A port held bound but not listening refuses connections, and no other
  // test can take it meanwhile.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t closed_port = ntohs(addr.sin_port);
  for (std::uint16_t port : {dropping.port(), closed_port}) {
    auto t = transport();
    run([&]() -> Awaitable<void> {
      auto r = co_await open_upstream_socket(t, ws_url(port), std::nullopt);
      EXPECT_TRUE(r.has_error());
      if (!r) {
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_EQ(r.error().detail, "");
        EXPECT_FALSE(r.error().status);
        EXPECT_FALSE(r.error().close);
        EXPECT_TRUE(r.error().transient);
      }
    });
  }
  EXPECT_EQ(dropping.handshakes(), 1u);
  ::close(held);
}

TEST_F(Upstream, UnknownHostFailsThroughTheResolver) {
  TransportOptions o;
  o.resolver = [](std::string const&, std::uint16_t) { return std::vector<ResolvedEndpoint>{}; };
  auto t = transport(o);
  run([&]() -> Awaitable<void> {
    auto r = co_await open_upstream_socket(t, "ws://nowhere.test/x", std::nullopt);
    EXPECT_TRUE(r.has_error());
    if (!r) {
      EXPECT_EQ(r.error().message, "failed to lookup address information: Name or service not known");
      EXPECT_TRUE(r.error().transient);
    }
  });
}

// The handshake that hangs waits on the link clock for its own whole limit,
// counted from its own start; the open fails once the clock gets there.
TEST_F(Upstream, TimeLimitAppliesToEachHandshakeAfresh) {
  struct Case {
    char const* what;
    std::vector<Plan> plans;
    std::size_t handshakes;
  } cases[] = {
      {"hang", {Plan::hang()}, 1},
      {"refused, then the second hangs", {Plan::refuse(503), Plan::hang()}, 2},
  };
  for (auto const& c : cases) {
    WsTestServer server(c.plans);
    auto clock = std::make_shared<SteppedClock>();
    TransportOptions o;
    o.link_clock = clock;
    auto t = transport(o);
    auto opened = std::make_shared<std::optional<OpenResult>>();
    run([&]() -> Awaitable<void> {
      auto opening = runtime::spawn(
          co_await boost::asio::this_coro::executor,
          [](std::shared_ptr<Transport> t, std::string url,
             std::shared_ptr<std::optional<OpenResult>> out) -> Awaitable<void> {
            *out = co_await open_upstream_socket(t, url, 60ms);
          }(t, ws_url(server.port()), opened),
          "open");
      // The hanging handshake is under way, its limit set on the clock.
      CO_EXPECT(co_await until([&] {
        return server.handshakes() == c.handshakes && clock->asleep_until(SteppedClock::START + 60ms) == 1;
      }));
      clock->advance(60ms);
      co_await opening.join();
    });
    ASSERT_TRUE(opened->has_value() && (*opened)->has_error()) << c.what;
    EXPECT_EQ((*opened)->error(), LinkError("", "no answer within 60ms", std::nullopt, std::nullopt, true)) << c.what;
    EXPECT_EQ(server.handshakes(), c.handshakes) << c.what;
  }
}

// ---------------------------------------------------------------------------
// TLS

TEST_F(Upstream, TlsTrustedUntrustedAndWrongHost) {
  WsTestServer server({Plan::accept({Step::text("over tls")})});
  testing::TlsFront front(pki_->server_cert_pem, pki_->server_key_pem, server.port());
  TransportOptions o;
  std::uint16_t front_port = front.port();
  o.resolver = [front_port](std::string const& host, std::uint16_t) {
    if (host == "service.test" || host == "wrong.test") return std::vector<ResolvedEndpoint>{{"127.0.0.1", front_port}};
    return std::vector<ResolvedEndpoint>{};
  };
  struct Case {
    char const* what;
    bool trust;
    std::string host;
    char const* refusal;  // empty: success
  } cases[] = {
      {"trusted", true, "service.test", ""},
      {"untrusted root", false, "service.test", "unable to get local issuer certificate"},
      {"wrong host", true, "wrong.test", "hostname mismatch"},
  };
  for (auto const& c : cases) {
    auto t = transport(o, "tok", c.trust);
    run([&]() -> Awaitable<void> {
      auto r = co_await open_upstream_socket(t, "wss://" + c.host + "/api/v1/loomwell/r/ws", std::nullopt);
      if (*c.refusal == 0) {
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        if (!r) co_return;
        auto ev = co_await r->incoming.recv();
        EXPECT_EQ(text_of(std::get<LinkFrame>(*ev)), "over tls");
      } else {
        EXPECT_TRUE(r.has_error()) << c.what;
        if (!r) {
          EXPECT_TRUE(r.error().transient);
          EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;
          EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << r.error().message;
        }
      }
    });
  }
  EXPECT_EQ(server.handshakes(), 1u);  // only the trusted attempt got through
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "service.test");
}

// ---------------------------------------------------------------------------
// Pumps

struct CloseCase {
  char const* what;
  std::vector<Step> steps;
  LinkError first;   // on a first-choice link; empty detail "?" means any non-empty text
  LinkError second;  // on a second-client link
};

std::vector<CloseCase> close_cases() {
  auto any = [](std::uint16_t close) { return LinkError("?", "", std::nullopt, close, false); };
  auto exact = [](std::string detail, std::uint16_t close) {
    return LinkError(std::move(detail), "", std::nullopt, close, false);
  };
  const LinkError too_large("?", TOO_LARGE_TEXT, std::nullopt, 1009, false);
  return {
      {"4403 with reason", {Step::close(4403, "no longer a member")}, exact("no longer a member", 4403),
       exact("no longer a member", 4403)},
      {"1000 without reason", {Step::close(1000)}, exact("", 1000), exact("", 1000)},
      {"4503", {Step::close(4503, "later")}, exact("later", 4503), exact("later", 4503)},
      {"close without code", {Step::close_empty()}, exact("", 1005), exact("", 1006)},
      {"TCP dropped", {Step::drop()}, any(1006), exact("", 1006)},
      {"malformed close frame", {Step::raw(std::string("\x88\x01\x03", 3))}, any(1006), any(1006)},
      {"close code not allowed on the wire", {Step::raw(std::string("\x88\x02\x03\xed", 4))}, any(1006), any(1006)},
      {"message over the limit", {Step::big(4096)}, too_large, too_large},
  };
}

void expect_link_error(LinkError const& got, LinkError const& want, std::string const& what) {
  if (want.detail == "?") {
    EXPECT_FALSE(got.detail.empty()) << what;
    EXPECT_EQ(LinkError("?", got.message, got.status, got.close, got.transient), want) << what;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

TEST_F(Upstream, CloseMappingOfBothPumps) {
  TransportOptions o;
  o.max_message_bytes = 1024;
  for (auto const& c : close_cases()) {
    for (bool second : {false, true}) {
      std::string what = std::string(c.what) + (second ? " (second client)" : " (first-choice client)");
      std::vector<Plan> plans;
      if (second) plans.push_back(Plan::refuse(503));
      std::vector<Step> steps{Step::ping(), Step::text("before")};
      steps.insert(steps.end(), c.steps.begin(), c.steps.end());
      plans.push_back(Plan::accept(steps));
      WsTestServer server(plans);
      auto t = transport(o);
      run([&]() -> Awaitable<void> {
        auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
        EXPECT_TRUE(link.has_value()) << what;
        if (!link) co_return;
        auto events = co_await drain(link->incoming);
        // The service's Ping makes no event; the message comes, then exactly
        // one error, then the end.
        EXPECT_EQ(events.size(), 2u) << what;
        if (events.size() != 2) co_return;
        EXPECT_EQ(text_of(std::get<LinkFrame>(events[0])), "before") << what;
        expect_link_error(std::get<LinkError>(events[1]), second ? c.second : c.first, what);
      });
    }
  }
}

// The Pings go by the link's clock, which the test steps: nothing is due
// before one interval after the link opened, then one Ping falls due per
// interval, and intervals that passed unseen make one Ping. A message sent
// after a step arrives after the Pings that step made, so the count before
// it is final.
TEST_F(Upstream, PingsGoOutOnTheIntervalWithEmptyPayloads) {
  WsTestServer server;
  auto clock = std::make_shared<SteppedClock>();
  TransportOptions o;
  o.ping_interval = 100ms;
  o.link_clock = clock;
  auto t = transport(o);
  run([&]() -> Awaitable<void> {
    auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    auto mark = [&](std::size_t n) -> Awaitable<bool> {
      if (!co_await link->send(std::vector<std::uint8_t>(1, 'm'))) co_return false;
      co_return co_await until([&] { return server.messages().size() == n; });
    };
    const auto start = SteppedClock::START;
    CO_EXPECT(co_await until([&] { return clock->asleep_until(start + 100ms) > 0; }));
    clock->advance(99ms);
    CO_EXPECT(co_await mark(1));
    clock->advance(1ms);
    CO_EXPECT(co_await until([&] { return server.pings() >= 1; }));
    CO_EXPECT(co_await until([&] { return clock->asleep_until(start + 200ms) > 0; }));
    clock->advance(100ms);
    CO_EXPECT(co_await until([&] { return server.pings() >= 2; }));
    CO_EXPECT(co_await mark(2));
    // Three intervals and a half at once (a suspended machine, say): one
    // Ping, and the schedule keeps its beat.
    CO_EXPECT(co_await until([&] { return clock->asleep_until(start + 300ms) > 0; }));
    clock->advance(350ms);
    CO_EXPECT(co_await until([&] { return clock->asleep_until(start + 600ms) > 0; }));
    CO_EXPECT(co_await until([&] { return server.pings() >= 3; }));
    CO_EXPECT(co_await mark(3));
  });
  EXPECT_EQ(server.pings_before_messages(), (std::vector<std::size_t>{0, 2, 3}));
  for (std::size_t size : server.ping_payload_sizes()) EXPECT_EQ(size, 0u);
}

TEST_F(Upstream, DroppingTheLinkClosesWith1000AndReportsNothing) {
  for (bool second : {false, true}) {
    std::vector<Plan> plans;
    if (second) plans.push_back(Plan::refuse(502));
    plans.push_back(Plan::accept());
    WsTestServer server(plans);
    auto t = transport();
    run([&]() -> Awaitable<void> {
      auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
      EXPECT_TRUE(link.has_value());
      if (!link) co_return;
      link->outgoing.reset();
      auto events = co_await drain(link->incoming);
      EXPECT_TRUE(events.empty());
      CO_EXPECT(co_await until([&] { return !server.closes().empty(); }));
    });
    auto closes = server.closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].code, 1000);
    EXPECT_EQ(closes[0].reason, "");
  }
}

TEST_F(Upstream, DroppedReaderEndsThePumpSilently) {
  WsTestServer server({Plan::accept({Step::sleep(30ms), Step::text("nobody listens")})});
  auto t = transport();
  run([&]() -> Awaitable<void> {
    auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    link->incoming.reset();
    CO_EXPECT(co_await until([&] { return server.connections_ended() == 1; }));
    EXPECT_TRUE(server.closes().empty());
    // Writing after the pump ended is refused.
    CO_EXPECT(co_await until([&] { return link->outgoing.is_closed(); }));
  });
}

TEST_F(Upstream, WriteFailureIsOneTransientErrorWithTheClientsText) {
  Plan quiet = Plan::accept();
  quiet.read = false;  // the service neither reads nor closes
  WsTestServer server({quiet});
  auto t = transport();
  run([&]() -> Awaitable<void> {
    auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    CO_EXPECT(co_await until([&] { return server.peer_ports().size() == 1; }));
    EXPECT_TRUE(testing::shutdown_local_socket_writes(server.peer_ports()[0]));
    std::vector<std::uint8_t> out_7{1, 2, 3};
    CO_EXPECT(co_await link->outgoing.send(std::move(out_7)));
    auto events = co_await drain(link->incoming);
    EXPECT_EQ(events.size(), 1u);
    if (events.size() != 1) co_return;
    auto const& e = std::get<LinkError>(events[0]);
    EXPECT_EQ(e.detail, "");
    EXPECT_FALSE(e.message.empty());
    EXPECT_FALSE(e.status);
    EXPECT_FALSE(e.close);
    EXPECT_TRUE(e.transient);
  });
}

// A service that keeps the connection but stops answering (no message, no
// Pong) is noticed: the link ends with one transient failure once nothing
// has arrived for the silence limit, also when the pump is stuck writing to
// a service that no longer reads. A service that answers the Pings keeps
// its link however quiet it is otherwise. The link's clock is stepped by
// the test.
TEST_F(Upstream, ASilentServiceEndsTheLink) {
  struct Case {
    const char* what;
    std::size_t writes;  // messages of 1 MiB the daemon tries to send
  } cases[] = {
      {"idle link", 0},
      {"pump stuck in a write", 64},
  };
  const auto start = SteppedClock::START;
  for (const Case& c : cases) {
    Plan quiet = Plan::accept();
    quiet.read = false;  // no reading, so no Pongs either
    WsTestServer server({quiet});
    auto clock = std::make_shared<SteppedClock>();
    TransportOptions o;
    o.ping_interval = 50ms;
    o.silence_limit = 300ms;
    o.link_clock = clock;
    auto t = transport(o);
    run([&]() -> Awaitable<void> {
      auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
      EXPECT_TRUE(link.has_value());
      if (!link) co_return;
      for (std::size_t i = 0; i < c.writes; ++i) {
        if (!co_await link->send(std::vector<std::uint8_t>(1u << 20, 7))) break;
      }
      // Just short of the limit the link is still there: the Pings' and the
      // watch's timers both wait for the limit's instant.
      CO_EXPECT(co_await until([&] { return clock->asleep_until(start + 50ms) > 0; }));
      clock->advance(299ms);
      CO_EXPECT(co_await until([&] { return clock->asleep_until(start + 300ms) == 2; }));
      EXPECT_EQ(link->incoming.size(), 0u) << c.what;
      EXPECT_FALSE(link->incoming.finished()) << c.what;
      clock->advance(1ms);
      auto events = co_await drain(link->incoming);
      EXPECT_EQ(events.size(), 1u) << c.what;
      if (events.size() != 1) co_return;
      EXPECT_EQ(std::get<LinkError>(events[0]),
                LinkError("", "no answer from the service within 300ms", std::nullopt, std::nullopt, true))
          << c.what;
    });
  }

  // Seventy Pings, each answered before the clock moves on, span more than
  // two silence limits: the link lives past the limit twice over on Pongs
  // alone. (A Pong would have to be read thirty Pings late for the watch to
  // miss it.)
  WsTestServer answering;  // reads, so it answers every Ping
  auto clock = std::make_shared<SteppedClock>();
  TransportOptions o;
  o.ping_interval = 50ms;
  o.silence_limit = 1500ms;
  o.link_clock = clock;
  auto t = transport(o);
  run([&]() -> Awaitable<void> {
    auto link = co_await open_upstream_socket(t, ws_url(answering.port()), std::nullopt);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    for (std::size_t k = 1; k <= 70; ++k) {
      const auto due = start + k * 50ms;
      CO_EXPECT(co_await until([&] { return clock->asleep_until(due) > 0 || link->incoming.size() > 0; }));
      clock->advance(50ms);
      CO_EXPECT(co_await until([&] { return answering.pings() >= k || link->incoming.size() > 0; }));
    }
    EXPECT_EQ(link->incoming.size(), 0u) << "the link ended although the service answered its Pings";
    EXPECT_FALSE(link->incoming.finished());
  });
}

// What the daemon hands to a link counts as its backlog until the pump has
// written it.
TEST_F(Upstream, TheBacklogCountsWhatIsNotYetWritten) {
  WsTestServer server;
  auto t = transport();
  run([&]() -> Awaitable<void> {
    auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    for (int i = 0; i < 3; ++i) CO_EXPECT(co_await link->send(std::vector<std::uint8_t>(1000, 1)));
    CO_EXPECT(co_await until([&] { return server.messages().size() == 3; }));
    CO_EXPECT(co_await until([&] { return link->backlog->messages() == 0 && link->backlog->bytes() == 0; }));
  });
}

// While the incoming queue is full the pump holds the next message and does
// nothing else: Pings that fall due meanwhile make one Ping once it reads
// again. The test steps the link's clock twenty intervals while the queue
// is full, each step taken by the Ping timer before the next; a pump that
// went on pinging would send a Ping for each before the message the test
// sends once it has emptied the queue.
TEST_F(Upstream, FullIncomingQueueStopsReadingAndPings) {
  constexpr std::size_t STEPS = 20;
  WsTestServer server({Plan::accept({Step::burst(LINK_QUEUE + 100)})});
  auto clock = std::make_shared<SteppedClock>();
  TransportOptions o;
  o.ping_interval = 10ms;
  o.link_clock = clock;
  auto t = transport(o);
  run([&]() -> Awaitable<void> {
    auto link = co_await open_upstream_socket(t, ws_url(server.port()), std::nullopt);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    CO_EXPECT(co_await until([&] { return link->incoming.size() == LINK_QUEUE; }));
    const auto start = SteppedClock::START;
    for (std::size_t k = 1; k <= STEPS; ++k) {
      CO_EXPECT(co_await until([&] { return clock->asleep_until(start + k * 10ms) > 0; }));
      clock->advance(10ms);
    }
    CO_EXPECT(co_await until([&] { return clock->asleep_until(start + (STEPS + 1) * 10ms) > 0; }));
    EXPECT_EQ(link->incoming.size(), LINK_QUEUE);
    for (std::size_t i = 0; i < LINK_QUEUE + 100; ++i) {
      auto ev = co_await link->incoming.recv();
      EXPECT_TRUE(ev.has_value());
      if (!ev) co_return;
      EXPECT_EQ(text_of(std::get<LinkFrame>(*ev)), std::to_string(i));
    }
    CO_EXPECT(co_await link->send(std::vector<std::uint8_t>(1, 'm')));
    CO_EXPECT(co_await until([&] { return server.messages().size() == 1; }));
    // Reading again, the pump pings again.
    CO_EXPECT(co_await until([&] { return server.pings() > 0; }));
  });
  // The pump may ping while it takes the message it then holds (a step or
  // two, however slow the machine), and once more when it reads again.
  auto before = server.pings_before_messages();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_LT(before[0], STEPS / 2);
}

}  // namespace
}  // namespace qm::transport
