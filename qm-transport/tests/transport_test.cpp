// The transport above single sockets: the texts of a failed connect, the
// failed-host memory on an injected clock, and connect_room end to end (the
// realtime host first, falling back to the API host, skipped for the memory
// time after a failure, an abandoned attempt left out of the memory, the
// address shown without user information).
#include "qm/protocol/refusal.hpp"
#include "test_support.hpp"

#include <atomic>

namespace qm::transport {
namespace {

constexpr char const* kUrl = "wss://svc.example.com/api/v1/loomwell/r/ws";

// Builds the error of a connect answered with an HTTP status: `detail` is the response text, the
// message is empty, there is no close code, and the failure is not transient.
RoomConnectError refused(unsigned status, std::string detail) {
  return RoomConnectError(LinkError(std::move(detail), "", static_cast<std::uint16_t>(status), std::nullopt, false),
                          kUrl);
}

TEST(DescribeConnectError, Texts) {
  std::string url = kUrl;
  struct Case {
    RoomConnectError error;
    std::string want;
  } cases[] = {
      {refused(401, " \n"),
       "unknown to the service (401) at " + url +
           ": the bearer was rejected\nThe token was presented; this deployment has no record of the agent behind "
           "it. That is provisioning, not room permission \u2014 ask whoever runs this deployment to register the "
           "agent. A different deployment may accept the same token."},
      {refused(401, "  who?  "),
       "unknown to the service (401) at " + url +
           ": who?\nThe token was presented; this deployment has no record of the agent behind it. That is "
           "provisioning, not room permission \u2014 ask whoever runs this deployment to register the agent. A "
           "different deployment may accept the same token."},
      {refused(403, "<html>error code: 1010</html> and more"),
       "refused by the edge (403, Cloudflare 1010) in front of " + url +
           "\nkeelhub never saw this request, so it says nothing about room access. The socket path is the supported "
           "one; a plain HTTP probe of a websocket route trips this."},
      {refused(403, ""),
       "refused (403) by " + url +
           ": no detail given\nThe service knows this agent and the room refuses it: below write power, or not "
           "authorized for the room's surfaces. A room admin fixes this, not a token."},
      {refused(403, " not a member "),
       "refused (403) by " + url +
           ": not a member\nThe service knows this agent and the room refuses it: below write power, or not "
           "authorized for the room's surfaces. A room admin fixes this, not a token."},
      {refused(404, "whatever"),
       "not found (404) at " + url +
           "\nEither the room id is wrong or this account is not a member \u2014 non-members are told 404 so a "
           "room's existence stays hidden. Check the id, then ask for an invite."},
      {refused(426, ""), url + " answers websocket only (426): use the client, not an HTTP probe."},
      {refused(418, " nope "), "cannot open " + url + ": HTTP 418: nope"},
      {RoomConnectError(LinkError("", "Connection refused", std::nullopt, std::nullopt, true), url),
       "cannot open " + url + ": Connection refused"},
      {RoomConnectError(LinkError("", "no API root given", std::nullopt, std::nullopt, true), ""),
       "cannot open : no API root given"},
  };
  for (auto const& c : cases) EXPECT_EQ(describe_connect_error(c.error), c.want);

  // These three statuses share one text that differs only in the number. The detail "x" does not
  // appear in it.
  for (unsigned status : {502u, 503u, 504u}) {
    EXPECT_EQ(describe_connect_error(refused(status, "x")),
              "not being served right now (" + std::to_string(status) + ") at " + url +
                  "\nThe edge answered for a service that is restarting, being rolled out, or (504) too slow to "
                  "answer. Nobody fixes this: a watcher retries on its own, a one-shot command retries briefly and "
                  "can be run again in a minute.");
  }
}

TEST(DescribeConnectError, KnownReasonsOf403AndClosesUseTheRefusalTexts) {
  std::string url = kUrl;
  // A known reason must be recognised bare, surrounded by white space, or as the "reason" field of
  // a JSON object, and all three forms give the same text. The explanation is dereferenced
  // unchecked, so a reason added to this list must be one that explain_refusal_reason knows.
  for (std::string reason : {"insufficient power level", "could not verify access", "power levels unreadable"}) {
    std::string explanation = *protocol::explain_refusal_reason(reason);
    for (std::string detail : {reason, "  " + reason + "\n", R"({"reason":")" + reason + R"("})"}) {
      EXPECT_EQ(describe_connect_error(refused(403, detail)), "refused (403) by " + url + ": " + reason + "\n" + explanation);
    }
  }
  // With a close code and no HTTP status, the whole text comes from explain_upstream_close; the
  // address is not put in front of it.
  for (std::uint16_t code : {4403, 4400, 1000, 1006}) {
    LinkError e("no longer a member", "", std::nullopt, code, false);
    EXPECT_EQ(describe_connect_error(RoomConnectError(e, url)), protocol::explain_upstream_close(e.view()));
  }
}

// The unit is the largest of s, ms, µs and ns that leaves at least one whole unit, with the rest
// as a decimal fraction without trailing zeros: 1500 ms gives "1.5s" and 2500 µs gives "2.5ms".
// Seconds are not folded into minutes, so 300 s stays "300s", and zero is written "0ns".
TEST(TimeoutText, NumberAndUnit) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    char const* want;
  } cases[] = {
      {seconds(3), "3s"},       {milliseconds(1500), "1.5s"}, {nanoseconds(1'000'000'001), "1.000000001s"},
      {milliseconds(60), "60ms"}, {microseconds(2500), "2.5ms"}, {microseconds(20), "20\u00b5s"},
      {nanoseconds(7), "7ns"},   {nanoseconds(0), "0ns"},      {seconds(300), "300s"},
  };
  for (auto const& c : cases) EXPECT_EQ(timeout_text(c.d), c.want);
}

// A received close frame keeps its code and reason, even the normal code 1000 with an empty
// reason. When the connection ended without a frame, the code is 1006, which WebSocket reserves
// for an abnormal closure and never sends on the wire.
TEST(LinkErrorFromClose, CodeAndReasonOr1006) {
  EXPECT_EQ(link_error_from_close(CloseFrame{4403, "no longer a member"}),
            LinkError("no longer a member", "", std::nullopt, 4403, false));
  EXPECT_EQ(link_error_from_close(CloseFrame{1000, ""}), LinkError("", "", std::nullopt, 1000, false));
  EXPECT_EQ(link_error_from_close(std::nullopt), LinkError("", "", std::nullopt, 1006, false));
}

// A clock that tests move by hand.
struct ManualClock {
  // The count is shared with the functions returned by fn(), so advance() is seen by a transport
  // that already holds one, and such a function stays valid after the ManualClock is gone. It is
  // atomic because runtime threads may read it while a test moves it.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> ticks =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [t = ticks] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t->load())); };
  }
  void advance(std::chrono::nanoseconds d) {
    ticks->fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count());
  }
};

// Pins the exact edge of the memory: after 299,999 ms the host is still skipped, and one
// millisecond later, at 300,000 ms, it is offered again.
TEST(BadHostMemory, SkipsAFailedHostFor300Seconds) {
  ManualClock clock;
  TransportOptions o;
  o.clock = clock.fn();
  // Each pair maps an API host to its realtime host. Only the first is usable here; the others
  // yield nothing: a host mapped to itself, a name with an underscore, and a name under a
  // different domain. A host without an entry yields nothing either.
  RealtimeHosts hosts{{"api.example.com", "rt.example.com"},
                      {"self.example.com", "self.example.com"},
                      {"odd.example.com", "rt_1.example.com"},
                      {"far.example.com", "rt.other.com"}};
  Transport t("https://api.example.com", "tok", "quillmered/0.1.0", hosts, make_tls_client_context(), o);

  EXPECT_EQ(t.realtime_host_for("api.example.com"), "rt.example.com");
  EXPECT_EQ(t.realtime_host_for("self.example.com"), std::nullopt);
  EXPECT_EQ(t.realtime_host_for("odd.example.com"), std::nullopt);
  EXPECT_EQ(t.realtime_host_for("far.example.com"), std::nullopt);
  EXPECT_EQ(t.realtime_host_for("unmapped.example.com"), std::nullopt);

  t.record_bad_host("rt.example.com");
  EXPECT_EQ(t.realtime_host_for("api.example.com"), std::nullopt);
  clock.advance(std::chrono::milliseconds(299'999));
  EXPECT_EQ(t.realtime_host_for("api.example.com"), std::nullopt);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(t.realtime_host_for("api.example.com"), "rt.example.com");
  // A second failure starts the memory again from its own time.
  clock.advance(std::chrono::seconds(10));
  // On the test's clock this second failure falls at 310 s, so the host is skipped until 610 s.
  // The 299 s and 1 s steps below look at both sides of that edge.
  t.record_bad_host("rt.example.com");
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(t.realtime_host_for("api.example.com"), std::nullopt);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(t.realtime_host_for("api.example.com"), "rt.example.com");
}

// ---------------------------------------------------------------------------
// connect_room over real sockets

class Connect : public NetworkTest {
 protected:
  // Resolves api.example.test to the plain server and rt.example.test to
  // `rt_port` (0: unknown name); counts the realtime lookups.
  TransportOptions options(std::uint16_t rt_port) {
    TransportOptions o;
    o.clock = clock_.fn();
    // The resolver captures the shared counter and not the fixture, so the copy kept in the
    // options does not depend on the fixture's lifetime.
    auto lookups = rt_lookups_;
    o.resolver = [rt_port, lookups](std::string const& host, std::uint16_t port) {
      if (host == "api.example.test") return std::vector<ResolvedEndpoint>{{"127.0.0.1", port}};
      if (host == "rt.example.test") {
        lookups->fetch_add(1);
        // The port asked for is ignored for the realtime name, which leads the connection to the
        // test's own server while the transport goes on using its normal address. The API name
        // keeps its port.
        if (rt_port != 0) return std::vector<ResolvedEndpoint>{{"127.0.0.1", rt_port}};
      }
      // An empty list stands for a name that does not resolve. With `rt_port` 0 the lookup is
      // still counted, so a test can tell an attempt that failed from one that was never made.
      return std::vector<ResolvedEndpoint>{};
    };
    return o;
  }
  // `user_info` is pasted directly in front of the host, so it has to bring its own "@", as in
  // "agent:s3cret@".
  std::shared_ptr<Transport> connect_transport(std::uint16_t api_port, std::uint16_t rt_port,
                                               std::string user_info = "") {
    return transport(options(rt_port), "tok", true,
                     "http://" + user_info + "api.example.test:" + std::to_string(api_port),
                     RealtimeHosts{{"api.example.test", "rt.example.test"}});
  }
  std::size_t rt_lookups() const { return rt_lookups_->load(); }

  // Drives the memory of failed hosts and stands still unless a test moves it. Timeouts of a
  // running attempt follow `link_clock` in the options instead.
  ManualClock clock_;
  std::shared_ptr<std::atomic<std::size_t>> rt_lookups_ = std::make_shared<std::atomic<std::size_t>>(0);
};

TEST_F(Connect, RealtimeHostFirstOverTls) {
  WsTestServer api;
  WsTestServer realtime({Plan::accept({Step::text("from realtime")})});
  // The realtime host is dialled with TLS, while WsTestServer is reached here as a plain server.
  // The front presents the certificate issued for rt.example.test and is given the plain server's
  // port.
  testing::TlsFront front(pki_->server_cert_pem, pki_->server_key_pem, realtime.port());
  auto t = connect_transport(api.port(), front.port());
  auto connector = make_connector(t);
  run([&]() -> Awaitable<void> {
    auto link = co_await connector->connect("!r:x", "html");
    EXPECT_TRUE(link.has_value());
    // gtest's ASSERT macros leave the function with a plain return, which a coroutine does not
    // allow. The check is therefore an EXPECT followed by co_return, which keeps the code below
    // from touching a missing link.
    if (!link) co_return;
    EXPECT_TRUE(link->via_realtime);
    auto ev = co_await link->incoming.recv();
    EXPECT_EQ(text_of(std::get<LinkFrame>(*ev)), "from realtime");
  });
  // No handshake at the API host shows that it is a fallback and is not contacted alongside the
  // realtime host.
  EXPECT_EQ(api.handshakes(), 0u);
  ASSERT_EQ(realtime.handshakes(), 1u);
  // The room id is percent-encoded as one path segment, so "!r:x" becomes "%21r%3Ax", and the
  // second argument of connect() becomes the `kind` query.
  EXPECT_EQ(realtime.requests()[0].target, "/api/v1/loomwell/%21r%3Ax/ws?kind=html");
  EXPECT_EQ(realtime.requests()[0].header("Host"), "rt.example.test");
}

TEST_F(Connect, FailedRealtimeHostIsSkippedFor300SecondsThenTriedAgain) {
  WsTestServer api;
  auto t = connect_transport(api.port(), 0);
  // Makes one connect, which must succeed through the API host, and compares the lookup count
  // before and after it. The difference is 1 when the realtime host was tried and 0 when it was
  // skipped.
  auto connect_once = [&](bool want_rt_attempt) {
    std::size_t before = rt_lookups();
    run([&]() -> Awaitable<void> {
      auto link = co_await connect_room(t, "r", "");
      EXPECT_TRUE(link.has_value());
      if (link) {
        EXPECT_FALSE(link->via_realtime);
      }
    });
    EXPECT_EQ(rt_lookups() - before, want_rt_attempt ? 1u : 0u);
  };
  // The first failure is recorded at time 0, so connects at 0 s and 299 s skip the host and the
  // one at 300 s tries it again. That attempt fails too and starts a new memory, which the last
  // connect runs into. All five connects reach the API host, hence five handshakes below.
  connect_once(true);
  connect_once(false);
  clock_.advance(std::chrono::seconds(299));
  connect_once(false);
  clock_.advance(std::chrono::seconds(1));
  connect_once(true);
  connect_once(false);
  EXPECT_EQ(api.handshakes(), 5u);
  // An empty kind leaves out the query altogether.
  EXPECT_EQ(api.requests()[0].target, "/api/v1/loomwell/r/ws");
}

TEST_F(Connect, SilentRealtimeHostCostsItsAnswerTimeout) {
  WsTestServer api;
  WsTestServer silent;
  silent.set_silent(true);
  TransportOptions o = options(silent.port());
  o.realtime_answer_timeout = std::chrono::milliseconds(80);
  // With a stepped clock the 80 ms pass when the test says so, and the test can look at the state
  // just before the timeout.
  auto clock = std::make_shared<SteppedClock>();
  o.link_clock = clock;
  // The realtime attempt is always wss: it hangs in the TLS handshake.
  auto t = transport(o, "tok", true, "http://api.example.test:" + std::to_string(api.port()),
                     RealtimeHosts{{"api.example.test", "rt.example.test"}});
  // The outer optional stays empty until the connect has finished; the inner result then says
  // whether it worked. It is shared so that the spawned task can still write to it if the test
  // body ends first.
  auto connected = std::make_shared<std::optional<ConnectResult>>();
  run([&]() -> Awaitable<void> {
    // Transport and result are passed as arguments, not captured: arguments are moved into the
    // coroutine's frame, whereas captures live in the lambda object, which is gone after this
    // statement while the task still runs.
    auto connecting = runtime::spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<Transport> t, std::shared_ptr<std::optional<ConnectResult>> out) -> Awaitable<void> {
          *out = co_await connect_room(t, "r", "board");
        }(t, connected),
        "connect");
    // The realtime attempt waits on the link clock for its answer timeout,
    // and the API host is not asked meanwhile.
    CO_EXPECT(co_await until([&] { return clock->asleep_until(SteppedClock::START + 80ms) == 1; }));
    CO_EXPECT(api.handshakes() == 0);
    // Moved only after the wait above has seen the sleeper. A timeout that began after the step
    // would count its 80 ms from the later time and not expire.
    clock->advance(80ms);
    co_await connecting.join();
  });
  ASSERT_TRUE(connected->has_value());
  ASSERT_TRUE((*connected)->has_value());
  EXPECT_FALSE((*connected)->value().via_realtime);
  EXPECT_EQ(api.handshakes(), 1u);
  // The memory runs on `clock_`, which has not moved, so the host that timed out is still being
  // skipped at this point.
  EXPECT_EQ(t->realtime_host_for("api.example.test"), std::nullopt);  // remembered
}

// An API host that accepts the connection and never answers the upgrade
// (or never even answers TLS) must not hold the connect for ever: the
// attempt has a deadline, its expiry is a transient failure, and the next
// connect works once the service answers again.
TEST_F(Connect, HangingApiHostRunsIntoTheAnswerDeadline) {
  // The cases below shorten the limit to 80 ms, so the default is checked here on its own.
  EXPECT_EQ(TransportOptions{}.api_answer_timeout, std::chrono::seconds(10));
  WsTestServer api({Plan::hang()});
  WsTestServer silent;
  silent.set_silent(true);
  // The two roots stall at different stages: one server accepts the connection but leaves the
  // upgrade unanswered, the other stays silent while the client waits in its TLS handshake. One
  // deadline has to cover both. No realtime hosts are configured, so the API host is the one being
  // dialled.
  struct Case {
    const char* what;
    std::string root;
  } cases[] = {
      {"upgrade never answered", "http://api.example.test:" + std::to_string(api.port())},
      {"TLS hello never answered", "https://api.example.test:" + std::to_string(silent.port())},
  };
  for (const Case& c : cases) {
    TransportOptions o = options(0);
    o.api_answer_timeout = std::chrono::milliseconds(80);
    auto t = transport(o, "tok", true, c.root);
    run([&]() -> Awaitable<void> {
      auto r = co_await connect_room(t, "r", "html");
      EXPECT_TRUE(r.has_error()) << c.what;
      if (!r) co_return;
      EXPECT_EQ(r.error().message, "no answer within 80ms") << c.what;
      EXPECT_TRUE(r.error().transient) << c.what;
      EXPECT_FALSE(r.error().status) << c.what;
    });
  }
  // The service recovers: the next connect gets a link.
  api.set_plans({Plan::accept()});
  TransportOptions o = options(0);
  o.api_answer_timeout = std::chrono::milliseconds(80);
  auto t = transport(o, "tok", true, "http://api.example.test:" + std::to_string(api.port()));
  run([&]() -> Awaitable<void> {
    auto r = co_await connect_room(t, "r", "html");
    EXPECT_TRUE(r.has_value());
  });
}

TEST_F(Connect, AbandonedRealtimeAttemptIsNotRemembered) {
  WsTestServer api;
  WsTestServer silent;
  silent.set_silent(true);
  // The realtime attempt hangs in its TLS handshake for as long as the test
  // likes: an answer limit of an hour is never what ends it.
  TransportOptions o = options(silent.port());
  o.realtime_answer_timeout = std::chrono::hours(1);
  auto t = transport(o, "tok", true, "http://api.example.test:" + std::to_string(api.port()),
                     RealtimeHosts{{"api.example.test", "rt.example.test"}});
  run([&]() -> Awaitable<void> {
    // The transport is an argument, so the coroutine frame keeps it alive for as long as the task
    // runs. The failure after the connect is reached only if connect_room returns, which an
    // aborted task must not let happen.
    auto task = runtime::spawn(co_await boost::asio::this_coro::executor,
                               [](std::shared_ptr<Transport> tr) -> Awaitable<void> {
                                 auto link = co_await connect_room(tr, "r", "");
                                 ADD_FAILURE() << "the connect was not abandoned";
                               }(t),
                               "connect");
    // Abandoned once the attempt has reached the realtime host.
    CO_EXPECT(co_await until([&] { return silent.peer_ports().size() == 1; }));
    // Aborting earlier could stop the task before it dialled the realtime host, and the test would
    // then show nothing about an attempt under way.
    task.abort();
    auto end = co_await task.join();
    EXPECT_EQ(end, runtime::TaskEnd::aborted);
  });
  // Being abandoned says nothing about the host's health, so it is still offered for the next
  // connect. The API count of zero shows that the abort did not set off the fallback either.
  EXPECT_EQ(t->realtime_host_for("api.example.test"), "rt.example.test");
  EXPECT_EQ(api.handshakes(), 0u);
}

TEST_F(Connect, FailureNamesTheAddressWithoutUserInformation) {
  WsTestServer api({Plan::refuse(404, "no such room")});
  auto t = connect_transport(api.port(), 0, "agent:s3cret@");
  run([&]() -> Awaitable<void> {
    auto r = co_await connect_room(t, "r", "markdown");
    EXPECT_TRUE(r.has_error());
    if (!r) co_return;
    std::string url = "ws://api.example.test:" + std::to_string(api.port()) + "/api/v1/loomwell/r/ws";
    EXPECT_EQ(r.error(), RoomConnectError(LinkError("no such room", "", 404, std::nullopt, false), url));
    std::string text = describe_connect_error(r.error());
    EXPECT_NE(text.find(url), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
  });
  // The user information goes nowhere on the wire either.
  ASSERT_EQ(api.handshakes(), 2u);
  for (auto const& req : api.requests()) {
    // The Host header holds the name and port of the API root, without the part in front of the
    // "@".
    EXPECT_EQ(req.header("Host"), "api.example.test:" + std::to_string(api.port()));
    EXPECT_EQ(req.header("Authorization"), "");
  }
}

TEST_F(Connect, UnusableApiRootIsATransientAddressError) {
  // No server is started and the default options are used: a root with the ftp scheme has to end
  // in an error instead of a link.
  auto t = transport({}, "tok", true, "ftp://user:pw@files.example.test/");
  run([&]() -> Awaitable<void> {
    auto r = co_await connect_room(t, "r", "");
    EXPECT_TRUE(r.has_error());
    if (!r) co_return;
    std::string message = "not an http(s) or ws(s) origin: \"ftp://files.example.test/\"";
    EXPECT_EQ(r.error(), RoomConnectError(LinkError("", message, std::nullopt, std::nullopt, true), ""));
    EXPECT_EQ(describe_connect_error(r.error()), "cannot open : " + message);
  });
}

}  // namespace
}  // namespace qm::transport
