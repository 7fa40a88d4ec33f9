// Addressing: the WebSocket address table, the API host, the realtime-hosts
// setting and acceptance rule, the realtime address, URL parsing for the
// connection, and the removal of user information from shown addresses.
#include "qm/transport/address.hpp"

#include <gtest/gtest.h>

namespace qm::transport {
namespace {

TEST(WebSocketAddress, Table) {
  struct Case {
    char const* root;
    char const* room;
    char const* kind;
    char const* want;
  } cases[] = {
      {"https://svc.example.com/", "!abc:example.com", "html",
       "wss://svc.example.com/api/v1/loomwell/%21abc%3Aexample.com/ws?kind=html"},
      {"https://svc.example.com/", "!abc:example.com", "markdown",
       "wss://svc.example.com/api/v1/loomwell/%21abc%3Aexample.com/ws"},
      {"https://svc.example.com///", "r", "", "wss://svc.example.com/api/v1/loomwell/r/ws"},
      {"http://localhost:8080/api/v1/pagewick", "r", "markdown", "ws://localhost:8080/api/v1/pagewick/r/ws"},
      {"wss://svc.example.com/x", "r", "board", "wss://svc.example.com/x/api/v1/loomwell/r/ws?kind=board"},
      {"ws://h/api/v1/loomwell", "a b", "html-abcdefgh", "ws://h/api/v1/loomwell/a%20b/ws?kind=html-abcdefgh"},
      {"https://h/base/api/v1/loomwell/more", "r", "Markdown", "wss://h/base/api/v1/loomwell/more/r/ws?kind=Markdown"},
      {"https://h", "\xc3\xa9~", "", "wss://h/api/v1/loomwell/%C3%A9~/ws"},
      // Schemes in any case.
      {"HTTPS://h", "r", "", "wss://h/api/v1/loomwell/r/ws"},
      {"Http://h:81", "r", "", "ws://h:81/api/v1/loomwell/r/ws"},
      {"WSS://h/x", "r", "", "wss://h/x/api/v1/loomwell/r/ws"},
      {"wS://h", "r", "", "ws://h/api/v1/loomwell/r/ws"},
  };
  for (auto const& c : cases) {
    auto got = websocket_address(c.root, c.room, c.kind);
    ASSERT_TRUE(got.has_value()) << c.root;
    EXPECT_EQ(*got, c.want) << c.root;
  }
}

TEST(WebSocketAddress, Errors) {
  struct Case {
    char const* root;
    char const* want;
  } cases[] = {
      {"", "no API root given"},
      {"///", "no API root given"},
      {"ftp://files.example.com/", "not an http(s) or ws(s) origin: \"ftp://files.example.com/\""},
      {"svc.example.com", "not an http(s) or ws(s) origin: \"svc.example.com\""},
      {"x\"y\\z\n\x01\x7f", "not an http(s) or ws(s) origin: \"x\\\"y\\\\z\\n\\u{1}\\u{7f}\""},
      // The secret part of an address never reaches a message.
      {"ftp://user:s3cret@files.example.com/p", "not an http(s) or ws(s) origin: \"ftp://files.example.com/p\""},
  };
  for (auto const& c : cases) {
    auto got = websocket_address(c.root, "r", "");
    ASSERT_TRUE(got.has_error()) << c.root;
    EXPECT_EQ(got.error().text, c.want);
  }
}

TEST(ApiHost, TakesTheLowerCasedHostAlone) {
  struct Case {
    char const* root;
    char const* want;
  } cases[] = {
      {"https://user:pw@API.Example.COM:8443/base?q=1", "api.example.com"},
      {"https://h.example.com", "h.example.com"},
      {"svc.example.com/path", "svc.example.com"},
      {"https://a@b@Host.example.com#frag", "host.example.com"},
      {"https://h.example.com?x=@y", "h.example.com"},
      {"https://\xc3\x84pi.example", "\xc3\xa4pi.example"},
  };
  for (auto const& c : cases) EXPECT_EQ(api_host(c.root), c.want) << c.root;
}

TEST(RealtimeHosts, ParsingTrimsLowerCasesSkipsAndLaterWins) {
  auto hosts = parse_realtime_hosts("  AbC = XyZ  ,foo,=x,y=,a=b=c,a=d");
  RealtimeHosts want{{"abc", "xyz"}, {"a", "d"}};
  EXPECT_EQ(hosts, want);
  EXPECT_TRUE(parse_realtime_hosts("").empty());
  EXPECT_EQ(parse_realtime_hosts("\xe2\x80\x83" "API.X.COM=RT.X.COM\xc2\xa0"),
            (RealtimeHosts{{"api.x.com", "rt.x.com"}}));
}

TEST(RealtimeHosts, Acceptance) {
  struct Case {
    char const* rt;
    char const* api;
    bool ok;
  } cases[] = {
      {"rt.example.com", "api.example.com", true},   // same parent
      {"rt.example.com", "example.com", true},       // the API host is the parent
      {"rt-1.eu.example.com", "api.eu.example.com", true},
      {"rt.other.com", "api.example.com", false},    // another parent
      {"example.com", "api.example.com", false},     // only two labels
      {"example.com", "example.com", false},
      {"rt_1.example.com", "api.example.com", false},  // underscore
      {"rt..example.com", "api.example.com", false},   // empty label
      {".example.com", "example.com", false},
      {"rt.example.com.", "api.example.com", false},
      {"rt.example.com", "localhost", false},
  };
  for (auto const& c : cases) EXPECT_EQ(realtime_host_acceptable(c.rt, c.api), c.ok) << c.rt << " for " << c.api;
}

TEST(RealtimeHosts, AddressKeepsPathAndQueryWhateverTheScheme) {
  EXPECT_EQ(realtime_address("rt.x.com", "ws://api.x.com:8080/api/v1/loomwell/r/ws?kind=html"),
            "wss://rt.x.com/api/v1/loomwell/r/ws?kind=html");
  EXPECT_EQ(realtime_address("rt.x.com", "wss://api.x.com"), "wss://rt.x.com");
  EXPECT_EQ(realtime_address("rt.x.com", "wss://api.x.com?kind=a"), "wss://rt.x.com?kind=a");
}

TEST(UserInfo, RemovedFromShownAddresses) {
  struct Case {
    char const* in;
    char const* want;
  } cases[] = {
      {"wss://user:pass@h.example.com/api/v1/loomwell/r/ws", "wss://h.example.com/api/v1/loomwell/r/ws"},
      {"wss://a@b@h:1/x?y=@z", "wss://h:1/x?y=@z"},
      {"wss://h.example.com/p@q", "wss://h.example.com/p@q"},
      {"h@example.com", "example.com"},
      {"wss://h", "wss://h"},
  };
  for (auto const& c : cases) EXPECT_EQ(without_user_info(c.in), c.want) << c.in;
}

TEST(ServiceUrl, Parses) {
  auto u = parse_service_url("wss://me:pw@API.Example.com:8443/api/v1/loomwell/%21r/ws?kind=html#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->secure);
  EXPECT_TRUE(u->supported);
  EXPECT_EQ(u->host, "api.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->host_header, "api.example.com:8443");
  EXPECT_EQ(u->target, "/api/v1/loomwell/%21r/ws?kind=html");

  u = parse_service_url("ws://127.0.0.1");
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->secure);
  EXPECT_EQ(u->port, 80);
  EXPECT_EQ(u->host_header, "127.0.0.1");
  EXPECT_EQ(u->target, "/");

  u = parse_service_url("wss://[::1]:9/x y\r\nInjected: 1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->host_header, "[::1]:9");
  EXPECT_EQ(u->target, "/x%20y%0D%0AInjected:%201");

  u = parse_service_url("https://h");
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->supported);

  struct Bad {
    char const* in;
    char const* want;
  } bad[] = {
      {"svc.example.com/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1ws://h", "relative URL without a base"},
      {"ws:h", "empty host"},
      {"ws:///x", "empty host"},
      {"ws://user@/x", "empty host"},
      {"ws://h:99999/", "invalid port number"},
      {"ws://h:8x/", "invalid port number"},
      {"ws://h h/", "invalid domain character"},
      {"ws://h\r\n/", "invalid domain character"},
      {"ws://[zz]/", "invalid IPv6 address"},
  };
  for (auto const& b : bad) {
    auto r = parse_service_url(b.in);
    ASSERT_TRUE(r.has_error()) << b.in;
    EXPECT_EQ(r.error().text, b.want) << b.in;
  }
}

}  // namespace
}  // namespace qm::transport
