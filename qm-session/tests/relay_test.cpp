// The client sync relay on a session without an upstream task: answers to a
// client's sync step 1, writes applied, queued and fanned out to the others,
// the backpressure refusal, the refusal of a write that would take the
// document past what the service link takes, awareness bookkeeping, and
// relaying of anything else.
#include "support.hpp"

#include "qm/session/relay.hpp"

namespace qm::session::testing {
namespace {

using protocol::ErrorCode;
using Kind = ClientSyncOutcome::Kind;

Bytes awareness_message(std::vector<std::pair<std::uint64_t, std::uint64_t>> entries, std::size_t cut = 0) {
  Bytes payload;
  protocol::write_varuint(payload, entries.size());
  for (auto [client, clock] : entries) {
    protocol::write_varuint(payload, client);
    protocol::write_varuint(payload, clock);
    protocol::write_varuint(payload, 2);
    payload.push_back('{');
    payload.push_back('}');
  }
  payload.resize(payload.size() - cut);
  Bytes m{1};
  protocol::write_varuint(m, payload.size());
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

std::vector<Bytes> drain(SubscriberGuard& g) {
  std::vector<Bytes> out;
  while (auto m = g.receiver().try_recv()) out.push_back(**m);
  return out;
}

struct Relay : ::testing::Test {
  std::shared_ptr<WarmSession> s = WarmSession::create_detached("r", "markdown", warm_options(2));
  SubscriberGuard me = s->subscribe();
  SubscriberGuard other = s->subscribe();
};

TEST_F(Relay, Step1IsAnsweredWithWhatTheClientLacks) {
  ASSERT_TRUE(s->apply_update(text_update(5, "doc")));
  for (const Bytes& sv : {Bytes{0}, Bytes{0xff, 0xff}}) {
    auto out = handle_client_sync(*s, me.id(), protocol::encode_sync_step1(sv));
    ASSERT_EQ(out.kind, Kind::reply);
    auto m = protocol::decode_sync_message(out.reply);
    ASSERT_TRUE(m && std::holds_alternative<protocol::SyncStep2>(*m));
    ycrdt::Doc client(doc_client(2));
    ASSERT_TRUE(client.apply_update(std::get<protocol::SyncStep2>(*m).payload).ok());
    EXPECT_EQ(client.get_text("markdown")->to_string(client.read_txn()), "doc");
  }
  EXPECT_FALSE(s->pop_outbound());
  EXPECT_TRUE(drain(other).empty());
}

TEST_F(Relay, AWriteWhileUpIsAppliedQueuedFannedOutToOthersAndAnnounced) {
  s->mark_connected(false);
  auto changes = s->subscribe_changes();
  const Bytes msg = protocol::encode_sync_update(text_update(5, "hi"));
  auto out = handle_client_sync(*s, me.id(), msg);
  EXPECT_EQ(out.kind, Kind::nothing);
  EXPECT_EQ(s->read_surface_text().value(), "hi");
  auto up = s->pop_outbound();
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->counted);
  EXPECT_EQ(up->bytes, msg);
  EXPECT_EQ(drain(other), std::vector<Bytes>{msg});
  EXPECT_TRUE(drain(me).empty());
  EXPECT_EQ(changes.try_recv().item, ChangeOrigin::local);
}

TEST_F(Relay, AWriteThatDoesNotApplyIsStillRelayed) {
  const Bytes msg = protocol::encode_sync_step2(Bytes{0xff});
  EXPECT_EQ(handle_client_sync(*s, me.id(), msg).kind, Kind::nothing);
  EXPECT_EQ(s->queued_writes(), 1u);
  EXPECT_EQ(drain(other), std::vector<Bytes>{msg});
}

TEST_F(Relay, WritesWhileDownAreQueuedUntilTheOutageCapThenRefused) {
  const Bytes w1 = protocol::encode_sync_update(text_update(5, "a"));
  const Bytes w2 = protocol::encode_sync_update(text_update(6, "b"));
  EXPECT_EQ(handle_client_sync(*s, me.id(), w1).kind, Kind::nothing);
  EXPECT_EQ(handle_client_sync(*s, me.id(), w2).kind, Kind::nothing);
  EXPECT_EQ(s->queued_writes(), 2u);
  drain(other);
  auto out = handle_client_sync(*s, me.id(), protocol::encode_sync_update(text_update(7, "c")));
  ASSERT_EQ(out.kind, Kind::refusal);
  EXPECT_EQ(out.refusal.code, ErrorCode::backpressure);
  EXPECT_TRUE(out.refusal.retryable);
  EXPECT_EQ(out.refusal.retry_after_ms, 1000u);
  EXPECT_EQ(out.refusal.message, "the upstream is down and 2 writes are queued");
  EXPECT_FALSE(out.refusal.status);
  // Nothing applied, queued or fanned out; the writer is gone.
  EXPECT_EQ(s->read_surface_text().value().size(), 2u);
  EXPECT_EQ(s->queued_writes(), 2u);
  EXPECT_TRUE(drain(other).empty());
  EXPECT_EQ(s->subscriber_count(), 1u);
  EXPECT_TRUE(me.receiver().finished());
}

// A write that would take the document's state past what the service link
// takes is refused like any other (the writer leaves, nothing is applied);
// the session measures the state exactly before refusing, so a deletion
// that shrank it makes room again.
TEST(RelayStateLimit, AWriteThatWouldPassTheLinkLimitIsRefused) {
  WarmOptions options = warm_options(8);
  options.max_state_bytes = 4096;
  auto s = WarmSession::create_detached("r", "markdown", options);
  SubscriberGuard writer = s->subscribe();
  SubscriberGuard other = s->subscribe();

  // A text written and deleted by another replica: its updates count in
  // full toward the running estimate, but the deletion leaves little.
  ycrdt::Doc remote(doc_client(9));
  auto text = remote.get_text("markdown").value();
  Bytes insert, erase;
  {
    auto txn = remote.write_txn();
    text.insert(txn, 0, std::string(3000, 'r'));
    insert = txn.commit().update;
  }
  {
    auto txn = remote.write_txn();
    text.remove_range(txn, 0, 3000);
    erase = txn.commit().update;
  }
  ASSERT_TRUE(s->apply_update(insert));
  ASSERT_TRUE(s->apply_update(erase));

  const Bytes fits = protocol::encode_sync_update(text_update(5, std::string(3000, 'a')));
  EXPECT_EQ(handle_client_sync(*s, writer.id(), fits).kind, Kind::nothing);
  EXPECT_EQ(s->read_surface_text().value().size(), 3000u);
  drain(other);

  auto out = handle_client_sync(*s, writer.id(), protocol::encode_sync_update(text_update(6, std::string(2000, 'b'))));
  ASSERT_EQ(out.kind, Kind::refusal);
  EXPECT_EQ(out.refusal.code, ErrorCode::invalid_op);
  EXPECT_FALSE(out.refusal.retryable);
  EXPECT_EQ(out.refusal.message,
            "the document would grow past the 4096 bytes the service link takes, and could not be opened again; "
            "write less");
  EXPECT_EQ(s->read_surface_text().value().size(), 3000u);
  EXPECT_EQ(s->queued_writes(), 1u);
  EXPECT_TRUE(drain(other).empty());
  EXPECT_TRUE(writer.receiver().finished());
}

// The bound is the whole state plus what the write adds, less the sync
// framing, exactly; the message names the limit in MiB when it is whole.
TEST(RelayStateLimit, TheBoundIsExactAtTheEdge) {
  WarmOptions options = warm_options(8);
  options.max_state_bytes = 1024 * 1024;
  auto s = WarmSession::create_detached("r", "markdown", options);
  ASSERT_TRUE(s->apply_update(text_update(9, std::string(5000, 'x'))));
  const std::size_t state = s->encode_diff({}).size();
  const std::size_t room = options.max_state_bytes - 16 - state;
  EXPECT_FALSE(s->write_refusal(room));
  auto refused = s->write_refusal(room + 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "the document would grow past the 1 MiB the service link takes, and could not be opened again; write "
            "less");
  EXPECT_FALSE(s->write_refusal(0));
}

TEST_F(Relay, AwarenessIsRecordedAndRelayedAwarenessIsDroppedUpstreamWhileDown) {
  // Clocks 7 then 3 for the same client: 3 is kept.
  const Bytes a1 = awareness_message({{40, 7}});
  const Bytes a2 = awareness_message({{40, 3}});
  EXPECT_EQ(handle_client_sync(*s, me.id(), a1).kind, Kind::nothing);
  EXPECT_EQ(handle_client_sync(*s, me.id(), a2).kind, Kind::nothing);
  EXPECT_EQ(drain(other), (std::vector<Bytes>{a1, a2}));
  EXPECT_FALSE(s->pop_outbound());  // down: dropped
  // A cut message records what it could read and is relayed whole.
  s->mark_connected(false);
  const Bytes cut = awareness_message({{41, 1}, {42, 1}}, 1);
  EXPECT_EQ(handle_client_sync(*s, me.id(), cut).kind, Kind::nothing);
  EXPECT_EQ(drain(other), std::vector<Bytes>{cut});
  auto up = s->pop_outbound();
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->counted);
  EXPECT_EQ(up->bytes, cut);
  // Leaving withdraws 40 at clock 3 and 41 (42 was never read).
  me.reset();
  EXPECT_EQ(drain(other), (std::vector<Bytes>{protocol::encode_awareness_offline(40, 3),
                                              protocol::encode_awareness_offline(41, 1)}));
  // The service peers' map is not touched by clients.
  EXPECT_TRUE(s->awareness_snapshot().empty());
}

TEST_F(Relay, OtherBytesAreRelayedToOthersAndUpstreamWhileUp) {
  s->mark_connected(false);
  for (const Bytes& m : {Bytes{9, 9}, Bytes{0, 2, 5, 1}, Bytes{}}) {
    EXPECT_EQ(handle_client_sync(*s, me.id(), m).kind, Kind::nothing);
    EXPECT_EQ(drain(other), std::vector<Bytes>{m});
    auto up = s->pop_outbound();
    ASSERT_TRUE(up);
    EXPECT_FALSE(up->counted);
    EXPECT_EQ(up->bytes, m);
  }
}

}  // namespace
}  // namespace qm::session::testing
