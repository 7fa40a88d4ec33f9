// The upstream task against an in-memory Connector: the order of what it
// sends (sync step 1 before queued writes, a refused frame kept at the
// front), the statuses it publishes, what it does with each service message,
// the failure classification, refused-once, the backoff delays, the final
// refusal, and its end when the manager is gone.
#include "support.hpp"

#include <cstdio>

#include "qm/json/read.hpp"
#include "qm/session/upstream.hpp"

namespace qm::session::testing {
namespace {

using protocol::ErrorCode;
using FC = FailureClass;

// ---------------------------------------------------------------------------
// Pure pieces

TEST(Upstream, ClassificationTable) {
  struct Case {
    const char* what;
    LinkError error;
    bool refused_once;
    FailureClass want;
  } cases[] = {
      {"transient flag wins over a final status", LinkError("", "x", 401, std::nullopt, true), false, FC::transient},
      {"1001", close_error(1001), false, FC::transient},
      {"1006", close_error(1006), false, FC::transient},
      {"1011", close_error(1011), false, FC::transient},
      {"1012", close_error(1012), false, FC::transient},
      {"1013", close_error(1013), false, FC::transient},
      {"1014", close_error(1014), false, FC::transient},
      {"4503", close_error(4503), true, FC::transient},
      {"502", status_error(502).link_error(), false, FC::transient},
      {"503", status_error(503).link_error(), false, FC::transient},
      {"504", status_error(504).link_error(), false, FC::transient},
      {"403 could not verify access", status_error(403, " could not verify access ").link_error(), false,
       FC::transient},
      {"4403 power levels unreadable in JSON", close_error(4403, R"({"reason":"power levels unreadable"})"), true,
       FC::transient},
      {"no status, no close", LinkError("", "dns", std::nullopt, std::nullopt, false), false, FC::transient},
      {"4403 no longer a member", close_error(4403, "no longer a member"), false, FC::final},
      {"no longer a member inside JSON is not that rule", close_error(4403, R"({"reason":"no longer a member"})"),
       false, FC::refused_once},
      {"first 4403", close_error(4403, "nope"), false, FC::refused_once},
      {"second 4403", close_error(4403, "nope"), true, FC::final},
      {"403 other reason", status_error(403, "insufficient power level").link_error(), false, FC::final},
      {"401", status_error(401).link_error(), false, FC::final},
      {"404", status_error(404).link_error(), false, FC::final},
      {"426", status_error(426).link_error(), false, FC::final},
      {"1000", close_error(1000), false, FC::final},
      {"1005", close_error(1005), false, FC::final},
      {"1002", close_error(1002), false, FC::final},
      {"4400", close_error(4400), false, FC::final},
      {"4404", close_error(4404), false, FC::final},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.error, c.refused_once), c.want) << c.what;
}

TEST(Upstream, BackoffDelays) {
  const runtime::Nanos base = 1s, max = 30s;
  const std::pair<std::uint32_t, runtime::Nanos> cases[] = {
      {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}, {16, 30s}, {UINT32_MAX, 30s}};
  for (auto [attempt, want] : cases) EXPECT_EQ(backoff_delay(attempt, base, max), want) << attempt;
  // Without a cap in the way: 2^16 at most, and no overflow for huge bases.
  EXPECT_EQ(backoff_delay(40, 1ns, runtime::Nanos::max()), runtime::Nanos(65536));
  EXPECT_EQ(backoff_delay(3, runtime::Nanos::max() / 2, runtime::Nanos::max()), runtime::Nanos::max());
  EXPECT_EQ(format_delay_seconds(2s), "2s");
  EXPECT_EQ(format_delay_seconds(30s), "30s");
  EXPECT_EQ(format_delay_seconds(250ms), "0.25s");
  EXPECT_EQ(format_delay_seconds(2ms), "0.002s");
}

TEST(Upstream, LinkErrorTexts) {
  EXPECT_EQ(describe_link_error(LinkError("gone", "", 410, std::nullopt, false)), "HTTP 410: gone");
  EXPECT_EQ(describe_link_error(close_error(1011)), "the server closed the connection with code 1011");
  EXPECT_EQ(describe_link_error(LinkError("", "broken pipe", std::nullopt, std::nullopt, true)), "broken pipe");
  EXPECT_EQ(describe_link_error(LinkError()), "no answer");
  // A message over the link's limit: the document cannot be opened, and
  // connecting again would only fail the same way (no retry for ever).
  const LinkError too_large("message too big", transport::TOO_LARGE_TEXT, std::nullopt, 1009, false);
  EXPECT_EQ(describe_link_error(too_large), transport::TOO_LARGE_TEXT);
  EXPECT_EQ(classify_failure(too_large, false), FailureClass::final);
  EXPECT_EQ(describe_link_error(close_error(1009)), "the server closed the connection with code 1009");
}

// ---------------------------------------------------------------------------
// The task

Bytes step1_of(const Bytes& sv) { return protocol::encode_sync_step1(sv); }
const Bytes kEmptySv{0};

// `answer` is a sync step 2 whose update gives a fresh document `text`.
void expect_step2_text(const std::optional<Bytes>& answer, const std::string& text) {
  ASSERT_TRUE(answer.has_value());
  auto m = protocol::decode_sync_message(*answer);
  ASSERT_TRUE(m && std::holds_alternative<protocol::SyncStep2>(*m));
  ycrdt::Doc check(doc_client(9));
  EXPECT_TRUE(check.apply_update(std::get<protocol::SyncStep2>(*m).payload).ok());
  EXPECT_EQ(check.get_text("markdown").value().to_string(check.read_txn()), text);
}

class UpstreamTask : public UpstreamFixture {
 protected:
  void start() { session = create_warm_session(manager, "r", "markdown"); }

  Awaitable<bool> status_is(SessionStatus::Kind k) {
    co_return co_await until([&] { return session->status().kind == k; });
  }
};

// The service's awareness message showing one peer, "ann" (client 12,
// clock 3).
Bytes ann_is_here() {
  return protocol::encode_awareness_message(12, 3, json::parse(R"({"user":{"name":"ann"}})").value());
}

TEST_F(UpstreamTask, SendsStep1BeforeQueuedWritesInOrder) {
  start();
  // Written while no link exists: they wait in the outage queue.
  ASSERT_EQ(session->queue_upstream({0, 2, 1, 0xA}, true), EditAck::queued);
  ASSERT_EQ(session->queue_upstream({0, 2, 1, 0xB}, true), EditAck::queued);
  ASSERT_EQ(session->queue_upstream({1, 0}, false), EditAck::applied);  // presence while down: dropped
  run([&]() -> Awaitable<void> {
    auto peer = connector->accept_next();
    auto m1 = co_await peer->next();
    auto m2 = co_await peer->next();
    auto m3 = co_await peer->next();
    EXPECT_EQ(m1, step1_of(kEmptySv));
    EXPECT_EQ(m2, (Bytes{0, 2, 1, 0xA}));
    EXPECT_EQ(m3, (Bytes{0, 2, 1, 0xB}));
    EXPECT_EQ(session->queued_writes(), 0u);
    EXPECT_TRUE(session->connected());
    // A write made while up goes straight out.
    EXPECT_EQ(session->queue_upstream({0, 2, 1, 0xC}, true), EditAck::sent);
    {
      auto awaited = co_await peer->next();
      EXPECT_EQ(awaited, (Bytes{0, 2, 1, 0xC}));
    }
    // Still Connecting: only a sync step 2 makes it live.
    EXPECT_EQ(session->status().kind, SessionStatus::Kind::connecting);
  });
}

TEST_F(UpstreamTask, ARefusedFrameGoesBackToTheFrontAndIsSentFirstAfterReconnect) {
  start();
  run([&]() -> Awaitable<void> {
    auto peer = connector->accept_next();
    {
      auto awaited = co_await peer->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    // The pump ends: its end of the outgoing queue is gone.
    peer->from_daemon.reset();
    session->queue_upstream({0, 2, 1, 0xA}, true);
    {
      auto awaited = co_await status_is(SessionStatus::Kind::down);
      EXPECT_TRUE(awaited);
    }
    {
      auto awaited = co_await until([&] { return connector->connects() == 2; });
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(session->queued_writes(), 1u);  // kept, counted again
    session->queue_upstream({0, 2, 1, 0xB}, true);
    auto again = connector->accept_next();
    {
      auto awaited = co_await again->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    {
      auto awaited = co_await again->next();
      EXPECT_EQ(awaited, (Bytes{0, 2, 1, 0xA}));
    }
    {
      auto awaited = co_await again->next();
      EXPECT_EQ(awaited, (Bytes{0, 2, 1, 0xB}));
    }
    // The default failure (close 1006) is transient: one 2 s backoff.
    EXPECT_EQ(sleeps.delays(), (std::vector<runtime::Nanos>{2s}));
  });
  EXPECT_EQ(log.lines().at(0),
            "session: r (markdown) lost: the server closed the connection with code 1006; reconnecting in 2s");
}

TEST_F(UpstreamTask, APumpThatEndedBeforeTakingStep1StillGivesItsReason) {
  // The pump read an update and a 4403 close, queued both and let go of the
  // link before the task handed over its step 1.
  auto peer = connector->accept_next();
  peer->from_daemon.reset();
  peer->send(protocol::encode_sync_update(text_update(5, "hello")));
  peer->fail(close_error(4403, "nope"));
  start();
  run([&]() -> Awaitable<void> {
    auto awaited = co_await until([&] { return connector->connects() == 2; });
    EXPECT_TRUE(awaited);
  });
  EXPECT_EQ(session->read_surface_text().value(), "hello");
  EXPECT_EQ(log.count_prefix("session: r (markdown) refused once, retrying: access refused or withdrawn (4403)"), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(UpstreamTask, ServiceMessages) {
  start();
  auto sub = session->subscribe();
  auto changes = session->subscribe_changes();
  // The change is announced just after the frame reaches the subscribers:
  // waited for, not looked for.
  auto next_change = [&]() -> Awaitable<std::optional<ChangeOrigin>> {
    auto r = co_await runtime::with_timeout(1min, changes.recv());
    if (!r || !r->item) co_return std::nullopt;
    co_return r->item->origin;
  };
  run([&]() -> Awaitable<void> {
    auto peer = connector->accept_next();
    {
      auto awaited = co_await peer->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }

    // Step 2 publishes Live and is forwarded (one that does not apply:
    // see AnUpdateThatDoesNotApplyEndsTheLinkUntilAWholeSyncApplies).
    const Bytes step2 = protocol::encode_sync_step2(Bytes{0, 0});
    peer->send(step2);
    {
      auto awaited = co_await status_is(SessionStatus::Kind::live);
      EXPECT_TRUE(awaited);
    }
    // Its change is announced before Live, so that a watch begun once an
    // open saw Live does not report the sync.
    EXPECT_EQ(changes.try_recv().item, ChangeOrigin::remote);
    auto got = co_await sub.receiver().recv();
    EXPECT_EQ(**got, step2);

    // An update is applied, forwarded, announced as remote.
    const Bytes upd = protocol::encode_sync_update(text_update(5, "hello"));
    peer->send(upd);
    got = co_await sub.receiver().recv();
    EXPECT_EQ(**got, upd);
    EXPECT_EQ(session->read_surface_text().value(), "hello");
    {
      auto change = co_await next_change();
      EXPECT_EQ(change, ChangeOrigin::remote);
    }

    // The service's step 1 is answered with what it lacks, not forwarded.
    peer->send(protocol::encode_sync_step1(kEmptySv));
    expect_step2_text(co_await peer->next(), "hello");
    // A long step 1 (tens of thousands of clients this document never saw,
    // read off the worker) is answered as a short one.
    {
      ycrdt::StateVector many;
      for (std::uint64_t c = 1000; c < 31000; ++c) many.set(c, 7);
      peer->send(protocol::encode_sync_step1(many.encode()));
      expect_step2_text(co_await peer->next(), "hello");
    }
    // A step 1 whose state vector does not decode is ignored.
    peer->send(protocol::encode_sync_step1(Bytes{0xff}));

    // Undecodable: dropped; unknown and awareness: forwarded.
    peer->send(Bytes{0, 2, 9});
    const Bytes unknown{7, 1, 2};
    peer->send(unknown);
    got = co_await sub.receiver().recv();
    EXPECT_EQ(**got, unknown);
    const Bytes aw = ann_is_here();
    peer->send(aw);
    got = co_await sub.receiver().recv();
    EXPECT_EQ(**got, aw);
    auto peers = session->list_peers();
    EXPECT_EQ(peers.size(), 1u);
    // Nothing more was sent to the service, and nothing more forwarded: the
    // answer to a later step 1 that lacks nothing is the next thing sent, and
    // a later unknown message the next thing forwarded.
    peer->send(protocol::encode_sync_step1(session->encode_state_vector()));
    expect_step2_text(co_await peer->next(), "");
    const Bytes marker{7, 3};
    peer->send(marker);
    got = co_await sub.receiver().recv();
    EXPECT_EQ(**got, marker);
    EXPECT_FALSE(sub.receiver().try_recv());
  });
}

TEST_F(UpstreamTask, LiveDownLiveThenEndedByAFinalRefusal) {
  start();
  auto sub = session->subscribe();
  run([&]() -> Awaitable<void> {
    auto statuses = session->status_receiver();
    auto peer = connector->accept_next();
    {
      auto awaited = co_await peer->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    peer->send(protocol::encode_sync_step2(Bytes{0, 0}));
    {
      auto awaited = co_await status_is(SessionStatus::Kind::live);
      EXPECT_TRUE(awaited);
    }
    // A peer the service showed on this link...
    const Bytes aw = ann_is_here();
    peer->send(aw);
    {
      auto awaited = co_await until([&] { return session->list_peers().size() == 1; });
      EXPECT_TRUE(awaited);
    }
    peer->fail(close_error(1011, "oops"));
    {
      auto awaited = co_await status_is(SessionStatus::Kind::down);
      EXPECT_TRUE(awaited);
    }
    {
      auto awaited = co_await until([&] { return connector->connects() == 2; });
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(session->last_failure(),
              (std::pair<std::optional<std::string>, bool>{"the server closed the connection with code 1011", true}));
    // ...is gone with it.
    EXPECT_TRUE(session->list_peers().empty());
    auto second = connector->accept_next();
    {
      auto awaited = co_await second->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    EXPECT_EQ(session->last_failure(), (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
    second->send(protocol::encode_sync_step2(Bytes{0, 0}));
    {
      auto awaited = co_await status_is(SessionStatus::Kind::live);
      EXPECT_TRUE(awaited);
    }
    second->fail(close_error(1000, ""));
    {
      auto awaited = co_await status_is(SessionStatus::Kind::ended);
      EXPECT_TRUE(awaited);
    }
  });
  auto e = session->ended_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::refused);
  EXPECT_FALSE(e->retryable);
  EXPECT_EQ(e->message, "the server closed the connection with code 1000");
  EXPECT_EQ(e->close, 1000);
  EXPECT_FALSE(e->status);
  // The subscribers were removed: their streams end after what they had.
  while (sub.receiver().try_recv()) {
  }
  EXPECT_TRUE(sub.receiver().finished());
  EXPECT_EQ(session->describe().connections, 2u);
  EXPECT_EQ(log.lines().back(), "session: r (markdown) refused: the server closed the connection with code 1000");
}

TEST_F(UpstreamTask, AFinalConnectRefusalEndsWithStatusAndText) {
  start();
  run([&]() -> Awaitable<void> {
    connector->refuse_next(status_error(404));
    {
      auto awaited = co_await status_is(SessionStatus::Kind::ended);
      EXPECT_TRUE(awaited);
    }
  });
  auto e = session->ended_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::refused);
  EXPECT_EQ(e->status, 404);
  EXPECT_FALSE(e->close);
  EXPECT_EQ(e->message, transport::describe_connect_error(status_error(404)));
  EXPECT_TRUE(sleeps.delays().empty());
}

// An update from the service that cannot be applied (here: not an update
// at all) must not leave the session looking in sync: in a first sync it is
// never published Live; while live, the link ends. Either way the session is
// incomplete and refuses writes until a later sync step 2 applies.
TEST_F(UpstreamTask, AnUpdateThatDoesNotApplyEndsTheLinkUntilAWholeSyncApplies) {
  start();
  const Bytes garbage{1, 1, 5, 0, 0x7f};
  run([&]() -> Awaitable<void> {
    auto peer = connector->accept_next();
    {
      auto awaited = co_await peer->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    peer->send(protocol::encode_sync_step2(garbage));
    {
      auto awaited = co_await until([&] { return connector->connects() == 2; });
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(session->status().kind, SessionStatus::Kind::down);
    EXPECT_TRUE(session->incomplete());
    auto second = connector->accept_next();
    {
      auto awaited = co_await second->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    second->send(protocol::encode_sync_step2(text_update(5, "hello")));
    {
      auto awaited = co_await status_is(SessionStatus::Kind::live);
      EXPECT_TRUE(awaited);
    }
    EXPECT_FALSE(session->incomplete());
    EXPECT_FALSE(session->write_refusal());
    // Live: an update that does not apply ends the link.
    second->send(protocol::encode_sync_update(garbage));
    {
      auto awaited = co_await status_is(SessionStatus::Kind::down);
      EXPECT_TRUE(awaited);
    }
    EXPECT_TRUE(session->incomplete());
    EXPECT_EQ(session->write_refusal()->code, ErrorCode::not_synced);
    {
      auto awaited = co_await until([&] { return connector->connects() == 3; });
      EXPECT_TRUE(awaited);
    }
  });
  EXPECT_EQ(session->read_surface_text().value(), "hello");
  EXPECT_EQ(log.count_prefix("session: r (markdown) lost: an update from the service could not be applied; "
                             "reconnecting in "),
            2u);
}

// The service's whole document does not apply. Writes are refused as not
// worth retrying; each later link first waits for the service's state
// vector. While that is the same, it asks for nothing beyond it, which the
// service answers with its deletions: while these are the same as at the
// last look too, the link ends at once (no whole resync), at a distance
// that keeps growing past the usual 30 s. A new state vector, or new
// deletions alone (a collaborator deleted the value that did not apply), is
// a changed document, synced again; so is the first look after a failure,
// which has nothing to compare with.
TEST_F(UpstreamTask, ADocumentThatDoesNotApplyIsAskedForAgainOnlyOnceItChanged) {
  start();
  const Bytes garbage{1, 1, 5, 0, 0x7f};
  const Bytes before = ycrdt::StateVector(std::map<ycrdt::ClientId, ycrdt::Clock>{{5, 3}}).encode();
  const Bytes changed = ycrdt::StateVector(std::map<ycrdt::ClientId, ycrdt::Clock>{{5, 4}}).encode();
  // Updates of no structs and a delete set: none; client 5's clock 1;
  // and its clocks 1 and 2.
  const Bytes no_deletions{0, 0};
  const Bytes one_deleted{0, 1, 5, 1, 1, 1};
  const Bytes two_deleted{0, 1, 5, 1, 1, 2};
  enum class Then { ends, fails, applies };
  struct Step {
    std::string_view what;
    Bytes service_state;
    std::optional<Bytes> deletions;  // asked for: the state vector is the one that failed
    Then then;
  };
  const Step steps[] = {
      {"the first look", before, no_deletions, Then::fails},
      {"unchanged", before, no_deletions, Then::ends},
      {"unchanged again", before, no_deletions, Then::ends},
      {"a deletion", before, one_deleted, Then::fails},
      {"unchanged since the deletion", before, one_deleted, Then::ends},
      {"a new state vector", changed, std::nullopt, Then::fails},
      {"the first look at it", changed, one_deleted, Then::fails},
      {"unchanged since", changed, one_deleted, Then::ends},
      {"the bad value deleted", changed, two_deleted, Then::applies},
  };
  // Kept to the end: the last one's link stays up.
  std::vector<std::shared_ptr<FakePeer>> peers;
  run([&]() -> Awaitable<void> {
    auto first = connector->accept_next();
    EXPECT_EQ(co_await first->next(), step1_of(kEmptySv));
    first->send(protocol::encode_sync_step1(before));
    EXPECT_TRUE(co_await first->next());  // the answer to it
    first->send(protocol::encode_sync_step2(garbage));
    EXPECT_TRUE(co_await until([&] { return connector->connects() == 2; }));
    EXPECT_TRUE(session->stuck());
    EXPECT_EQ(session->write_refusal(), WarmSession::stuck_error());

    std::uint32_t connects = 2;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      auto peer = peers.emplace_back(connector->accept_next());
      peer->send(protocol::encode_sync_step1(step.service_state));
      if (step.deletions) {
        EXPECT_EQ(co_await peer->next(), step1_of(step.service_state));
        peer->send(protocol::encode_sync_step2(*step.deletions));
      }
      auto said = co_await peer->next();
      if (step.then == Then::ends) {
        EXPECT_FALSE(said);  // nothing: the link ends
        EXPECT_TRUE(co_await until([&] { return connector->connects() == connects + 1; }));
        ++connects;
        continue;
      }
      EXPECT_EQ(said, step1_of(kEmptySv));
      EXPECT_TRUE(co_await peer->next());  // the answer to the service's step 1
      if (step.then == Then::fails) {
        peer->send(protocol::encode_sync_step2(garbage));
        EXPECT_TRUE(co_await until([&] { return connector->connects() == connects + 1; }));
        ++connects;
        EXPECT_TRUE(session->stuck());
        continue;
      }
      peer->send(protocol::encode_sync_step2(text_update(5, "whole")));
      EXPECT_TRUE(co_await status_is(SessionStatus::Kind::live));
    }
  });
  EXPECT_FALSE(session->stuck());
  EXPECT_FALSE(session->incomplete());
  EXPECT_FALSE(session->write_refusal());
  EXPECT_EQ(session->read_surface_text().value(), "whole");
  EXPECT_EQ(sleeps.delays(), (std::vector<runtime::Nanos>{2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s}));
  EXPECT_EQ(log.count_prefix("session: r (markdown) lost: the service's copy still holds the update that could not "
                             "be applied; reconnecting in "),
            4u);
}

TEST_F(UpstreamTask, RefusedOnceRetriesAfterTheBaseDelayAndKeepsTheAttemptCount) {
  start();
  run([&]() -> Awaitable<void> {
    connector->refuse_next(network_error());  // attempt 1: 2 s
    auto p1 = connector->accept_next();       // syncs: resets the attempts
    {
      auto awaited = co_await p1->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    p1->send(protocol::encode_sync_step2(Bytes{0, 0}));
    p1->fail(close_error(4403, "nope"));       // refused once: base delay
    connector->refuse_next(network_error());  // attempt 1 again: 2 s
    connector->refuse_next(network_error());  // 4 s
    auto p2 = connector->accept_next();
    {
      auto awaited = co_await p2->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    p2->fail(close_error(4403, "nope"));  // the second 4403 in the task's life: final
    {
      auto awaited = co_await status_is(SessionStatus::Kind::ended);
      EXPECT_TRUE(awaited);
    }
  });
  EXPECT_EQ(sleeps.delays(), (std::vector<runtime::Nanos>{2s, 1s, 2s, 4s}));
  EXPECT_EQ(log.count_prefix("session: r (markdown) refused once, retrying: access refused or withdrawn (4403)"), 1u);
  EXPECT_EQ(session->ended_error()->close, 4403);
}

TEST_F(UpstreamTask, BackoffGrowsAndRestartsAfterASyncedLink) {
  start();
  run([&]() -> Awaitable<void> {
    for (int i = 0; i < 6; ++i) connector->refuse_next(status_error(503));
    auto p = connector->accept_next();
    {
      auto awaited = co_await p->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    p->send(protocol::encode_sync_step2(Bytes{0, 0}));
    p->fail(close_error(1006));
    connector->refuse_next(network_error());
    {
      auto awaited = co_await until([&] { return sleeps.delays().size() == 8; });
      EXPECT_TRUE(awaited);
    }
  });
  EXPECT_EQ(sleeps.delays(), (std::vector<runtime::Nanos>{2s, 4s, 8s, 16s, 30s, 30s, 2s, 4s}));
  EXPECT_EQ(log.count_prefix("session: r (markdown) lost: not being served right now (503)"), 6u);
}

// A service that accepts every connection and then loses it before the sync
// (here: a document too large to read, so every link ends in a 1006 while
// it downloads) is retried at a growing distance, not every 2 s forever.
TEST_F(UpstreamTask, LinksThatNeverSyncKeepTheBackoffGrowing) {
  start();
  run([&]() -> Awaitable<void> {
    for (int i = 0; i < 6; ++i) {
      auto p = connector->accept_next();
      {
        auto awaited = co_await p->next();
        EXPECT_EQ(awaited, step1_of(kEmptySv));
      }
      // Something arrives, but no sync step 2.
      p->send(protocol::encode_sync_step1(Bytes{0}));
      p->fail(close_error(1006, "message too big"));
      auto awaited = co_await until([&] { return sleeps.delays().size() == static_cast<std::size_t>(i + 1); });
      EXPECT_TRUE(awaited);
    }
  });
  EXPECT_EQ(sleeps.delays(), (std::vector<runtime::Nanos>{2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(session->describe().connections, 6u);
}

// A live link whose service stops taking writes (the pump stuck on a
// socket nobody reads) must not swallow edits as "sent" without bound: past
// the backlog bound, writes are "queued" like during an outage, then refused
// with backpressure once the outage queue is full. Nothing is lost: when the
// service reads again, every write reaches it, in order.
TEST_F(UpstreamTask, AServiceThatStopsReadingGetsTheOutagePath) {
  start();
  const Bytes edit(32 * 1024, 0x5a);
  std::size_t sent = 0, queued = 0;
  std::shared_ptr<FakePeer> peer;
  run([&]() -> Awaitable<void> {
    peer = connector->accept_next();
    {
      auto awaited = co_await peer->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    peer->send(protocol::encode_sync_step2(Bytes{0, 0}));
    {
      auto awaited = co_await status_is(SessionStatus::Kind::live);
      EXPECT_TRUE(awaited);
    }
    // The peer reads nothing from here on. Writes are "sent" until what
    // waits (here and in the link) reaches the backlog bound.
    while (sent + queued < 6000) {
      EditAck ack = session->queue_upstream(edit, true);
      if (ack != EditAck::sent) {
        ++queued;
        break;
      }
      ++sent;
    }
    // The upstream task hands frames over until the link itself is full;
    // from then on nothing moves (the service reads nothing), so whatever
    // is read below stays true however late the task runs.
    {
      auto awaited = co_await until([&] {
        return peer->backlog->bytes() >= session->backlog_bytes() ||
               peer->backlog->messages() >= session->backlog_frames();
      });
      EXPECT_TRUE(awaited);
    }
    while (sent + queued < 6000 && session->can_take_write()) {
      EXPECT_EQ(session->queue_upstream(edit, true), EditAck::queued);
      ++queued;
    }
  });
  const std::size_t held = (sent + queued) * edit.size();
  std::fprintf(stderr, "service not reading: %zu sent, %zu queued, %zu KiB held, then backpressure\n", sent, queued,
               held / 1024);
  EXPECT_FALSE(session->can_take_write());
  EXPECT_EQ(session->backpressure_error().code, ErrorCode::backpressure);
  // The link is up: the refusal says so rather than calling it down.
  EXPECT_EQ(session->backpressure_error().message, "the upstream is not taking writes and 512 writes are queued");
  EXPECT_LE(sent * edit.size(), UPSTREAM_BACKLOG_BYTES + edit.size());
  // Frames answered "sent" that the task has not yet handed over count
  // toward the outage cap as well.
  EXPECT_GT(queued, session->outage_cap() / 2);
  EXPECT_LE(queued, session->outage_cap());
  EXPECT_LE(held, UPSTREAM_BACKLOG_BYTES + (session->outage_cap() + 1) * edit.size());

  // The service reads again: everything arrives, and writes are sent again.
  run([&]() -> Awaitable<void> {
    std::size_t received = 0;
    while (received < sent + queued) {
      auto m = co_await peer->next();
      EXPECT_TRUE(m.has_value());
      if (!m) co_return;
      if (*m == edit) ++received;
    }
    {
      auto awaited = co_await until([&] { return session->queued_writes() == 0; });
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(session->queue_upstream(edit, true), EditAck::sent);
  });
}

TEST_F(UpstreamTask, EndsAtTheNextCycleWhenTheManagerIsGone) {
  start();
  run([&]() -> Awaitable<void> {
    auto peer = connector->accept_next();
    {
      auto awaited = co_await peer->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    auto statuses = session->status_receiver();
    std::weak_ptr<SessionManager> weak = manager;
    // Unregistered, so the manager's destructor leaves the task alone.
    manager.reset();
    EXPECT_TRUE(weak.expired());
    peer->fail(close_error(1006));
    {
      auto awaited = co_await until([&] { return !session->connected() && session->status().kind == SessionStatus::Kind::down; });
      EXPECT_TRUE(awaited);
    }
    // The task ends (it alone held the session besides this test), having
    // made no other connect: no reconnect, no log.
    {
      auto awaited = co_await until([&] { return session.use_count() == 1; });
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(connector->connects(), 1u);
  });
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UpstreamTask, CloseStopsTheTaskAndClearsConnected) {
  start();
  run([&]() -> Awaitable<void> {
    auto peer = connector->accept_next();
    {
      auto awaited = co_await peer->next();
      EXPECT_EQ(awaited, step1_of(kEmptySv));
    }
    EXPECT_TRUE(session->connected());
    session->close_session();
    // The link is dropped: the pump's side sees the outgoing queue end.
    auto r = co_await runtime::with_timeout(1min, peer->from_daemon.recv());
    EXPECT_TRUE(r.has_value() && !r->has_value());
    {
      auto awaited = co_await until([&] { return !session->connected(); });
      EXPECT_TRUE(awaited);
    }
  });
  EXPECT_EQ(session->queue_upstream({1}, true), EditAck::queued);
}

}  // namespace
}  // namespace qm::session::testing
