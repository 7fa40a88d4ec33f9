// The warm session's own operations, on sessions without an upstream task:
// counters, the outage queue and its admission rule, fan-out and subscriber
// removal, awareness withdrawal on unsubscribe, the service-peer awareness
// merge, the surface text, the fingerprint, close, and the RAII guards that
// give holders and subscribers back when a task is aborted.
#include "support.hpp"

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/fingerprint.hpp"
#include "qm/session/warm.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::session::testing {
namespace {

using protocol::ErrorCode;

std::shared_ptr<WarmSession> make(std::string kind = "markdown", WarmOptions o = {}) {
  if (!o.client_id) o.client_id = 1;
  return WarmSession::create_detached("!room:x", std::move(kind), o);
}

std::vector<SharedBytes> drain(SubscriberQueue::Receiver& rx) {
  std::vector<SharedBytes> out;
  while (auto m = rx.try_recv()) out.push_back(*m);
  return out;
}

TEST(WarmSession, NewSessionStartsEmptyAndConnecting) {
  auto s = make();
  EXPECT_EQ(s->status().kind, SessionStatus::Kind::connecting);
  SessionInfo i = s->describe();
  EXPECT_EQ(i.holders, 0u);
  EXPECT_EQ(i.subscribers, 0u);
  EXPECT_EQ(i.queued, 0u);
  EXPECT_EQ(i.connections, 0u);
  EXPECT_FALSE(i.connected);
  EXPECT_FALSE(i.lost);
  EXPECT_FALSE(s->is_in_use());
  EXPECT_FALSE(s->ended_error());
  auto sub = s->subscribe();
  EXPECT_EQ(sub.id(), 1u);  // ids start at 1
}

TEST(WarmSession, HolderCountNeverGoesBelowZeroAndRefreshesLastUse) {
  auto s = make();
  auto before = s->last_used();
  s->detach_holder();
  EXPECT_EQ(s->holders(), 0u);
  EXPECT_GE(s->last_used(), before);
  s->attach_holder();
  EXPECT_TRUE(s->is_in_use());
  s->detach_holder();
  EXPECT_FALSE(s->is_in_use());
}

// Long work counts as use, and keeps the session alive when every other
// owner has let go (a request waiting with it may outlive its handle).
TEST(WarmSession, LongWorkCountsAsUseAndKeepsTheSession) {
  auto s = make();
  StatusWatch::Receiver status = s->status_receiver();
  std::optional<WarmSession::LongWork> work(std::in_place, *s);
  EXPECT_TRUE(s->is_in_use());
  EXPECT_TRUE(s->has_long_work());
  s.reset();
  EXPECT_FALSE(status.sender_gone());
  work.reset();
  EXPECT_TRUE(status.sender_gone());
}

TEST(WarmSession, QueueUpstreamAnswersAndCounts) {
  auto s = make();
  // Down: an uncounted frame is dropped, a counted one waits.
  EXPECT_EQ(s->queue_upstream({1}, false), EditAck::applied);
  EXPECT_EQ(s->queued_writes(), 0u);
  EXPECT_FALSE(s->pop_outbound());
  EXPECT_EQ(s->queue_upstream({2}, true), EditAck::queued);
  EXPECT_EQ(s->queued_writes(), 1u);
  // Up: both are queued for the task; the counted one counts until taken.
  s->mark_connected(false);
  EXPECT_EQ(s->queue_upstream({3}, true), EditAck::sent);
  EXPECT_EQ(s->queue_upstream({4}, false), EditAck::sent);
  EXPECT_EQ(s->queued_writes(), 2u);
  std::vector<Bytes> order;
  while (auto f = s->pop_outbound()) order.push_back(f->bytes);
  EXPECT_EQ(order, (std::vector<Bytes>{{2}, {3}, {4}}));
  EXPECT_EQ(s->queued_writes(), 0u);
  EXPECT_EQ(edit_ack_text(EditAck::queued), "queued");
}

TEST(WarmSession, CanTakeWriteFollowsTheOutageCap) {
  auto s = make("markdown", warm_options(3));
  for (int i = 0; i < 2; ++i) s->queue_upstream({1}, true);
  EXPECT_TRUE(s->can_take_write());  // 2 < 3
  s->queue_upstream({1}, true);
  EXPECT_FALSE(s->can_take_write());  // 3 == cap, down
  ErrorBody e = s->backpressure_error();
  EXPECT_EQ(e.code, ErrorCode::backpressure);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.message, "the upstream is down and 3 writes are queued");
  EXPECT_EQ(e.retry_after_ms, 1000u);
  EXPECT_EQ(s->write_refusal()->message, e.message);
  s->mark_connected(false);
  EXPECT_TRUE(s->can_take_write());  // up: whatever is queued
  EXPECT_FALSE(s->write_refusal());
}

// Large writes fill the outage queue by their bytes long before its count:
// the write that takes it to the bound is the last one admitted.
TEST(WarmSession, CanTakeWriteFollowsTheOutageBytes) {
  WarmOptions o = warm_options(512);
  o.outage_bytes = 1000;
  auto s = make("markdown", o);
  EXPECT_EQ(s->queue_upstream(Bytes(600, 1), true), EditAck::queued);
  EXPECT_TRUE(s->can_take_write());  // 600 < 1000
  EXPECT_EQ(s->queue_upstream(Bytes(600, 1), true), EditAck::queued);
  EXPECT_FALSE(s->can_take_write());  // 1200 bytes held
  EXPECT_EQ(s->backpressure_error().message, "the upstream is down and 1200 bytes of writes are queued");
  // Taking a frame out makes room again.
  ASSERT_TRUE(s->pop_outbound());
  EXPECT_TRUE(s->can_take_write());
}

// The daemon-wide bound: sessions share one count of queued bytes, and a
// surface whose own queue is nearly empty is refused once the others hold
// the daemon's share; the count follows frames out and sessions away.
TEST(WarmSession, CanTakeWriteFollowsTheDaemonsQueuedBytes) {
  auto budget = std::make_shared<OutageBudget>(1000);
  WarmOptions o = warm_options(512);
  o.daemon_outage = budget;
  auto a = make("markdown", o);
  auto b = make("html", o);
  EXPECT_EQ(a->queue_upstream(Bytes(700, 1), true), EditAck::queued);
  EXPECT_TRUE(b->can_take_write());  // 700 < 1000
  EXPECT_EQ(b->queue_upstream(Bytes(400, 1), true), EditAck::queued);
  EXPECT_EQ(budget->bytes(), 1100u);
  for (const auto& s : {a, b}) {
    EXPECT_FALSE(s->can_take_write());
    ErrorBody e = *s->write_refusal();
    EXPECT_EQ(e.code, ErrorCode::backpressure);
    EXPECT_EQ(e.retry_after_ms, 1000u);
    EXPECT_EQ(e.message, "the upstream is down and 1100 bytes of writes are queued for all surfaces");
  }
  // An up link takes writes whatever the others hold.
  b->mark_connected(false);
  EXPECT_TRUE(b->can_take_write());
  ASSERT_TRUE(b->pop_outbound());
  EXPECT_EQ(budget->bytes(), 700u);
  EXPECT_TRUE(a->can_take_write());
  a->queue_upstream(Bytes(500, 1), true);
  EXPECT_FALSE(a->can_take_write());
  a.reset();  // its queue goes with it
  EXPECT_EQ(budget->bytes(), 0u);
}

// An update from the service that did not apply leaves the document
// incomplete: every local write is refused until a sync completes it.
TEST(WarmSession, AnIncompleteDocumentRefusesWrites) {
  auto s = make();
  s->mark_connected(false);
  EXPECT_FALSE(s->write_refusal());
  EXPECT_TRUE(s->mark_incomplete());
  EXPECT_FALSE(s->mark_incomplete());  // already incomplete
  EXPECT_TRUE(s->describe().incomplete);
  auto refusal = s->write_refusal();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, ErrorCode::not_synced);
  EXPECT_TRUE(refusal->retryable);
  EXPECT_EQ(refusal->retry_after_ms, 1000u);
  s->mark_complete();
  EXPECT_FALSE(s->write_refusal());
  EXPECT_FALSE(s->describe().incomplete);
}

TEST(WarmSession, FanOutDropsFullSubscribersAndHonoursSkip) {
  auto s = make("markdown", warm_options(512, 1));
  auto a = s->subscribe();
  auto b = s->subscribe();
  auto c = s->subscribe();
  s->fan_out(Bytes{9}, a.id());  // fills b and c (queues of one)
  drain(c.receiver());
  s->fan_out(Bytes{7});  // b is full: removed
  EXPECT_EQ(s->subscriber_count(), 2u);
  EXPECT_EQ(drain(a.receiver()).size(), 1u);
  EXPECT_EQ(drain(c.receiver()).size(), 1u);
  auto got_b = drain(b.receiver());
  ASSERT_EQ(got_b.size(), 1u);  // what it had, then its stream ends
  EXPECT_EQ(*got_b[0], Bytes{9});
  EXPECT_TRUE(b.receiver().finished());
  // Skipping a: only c receives, a stays.
  drain(a.receiver());
  s->fan_out(Bytes{5}, a.id());
  EXPECT_TRUE(drain(a.receiver()).empty());
  auto got_c = drain(c.receiver());
  ASSERT_EQ(got_c.size(), 1u);
  EXPECT_EQ(*got_c[0], Bytes{5});
  EXPECT_EQ(s->subscriber_count(), 2u);
}

TEST(WarmSession, FanOutSharesOneBuffer) {
  auto s = make();
  auto a = s->subscribe();
  auto b = s->subscribe();
  s->fan_out(Bytes{1, 2});
  auto x = drain(a.receiver());
  auto y = drain(b.receiver());
  ASSERT_EQ(x.size(), 1u);
  ASSERT_EQ(y.size(), 1u);
  EXPECT_EQ(x[0].get(), y[0].get());
}

TEST(WarmSession, UnsubscribeWithdrawsClientsNoOtherSubscriberAnnounces) {
  auto s = make();
  s->mark_connected(false);
  auto a = s->subscribe();
  auto b = s->subscribe();
  s->record_announced(a.id(), {{7, 2}, {9, 4}});
  s->record_announced(b.id(), {{7, 3}});
  const SubscriberId a_id = a.id();
  a.reset();  // unsubscribe A
  auto to_b = drain(b.receiver());
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(*to_b[0], protocol::encode_awareness_offline(9, 4));
  auto up = s->pop_outbound();
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->counted);
  EXPECT_EQ(up->bytes, protocol::encode_awareness_offline(9, 4));
  EXPECT_FALSE(s->pop_outbound());
  // An id that is gone changes nothing but the last use.
  s->unsubscribe(a_id);
  EXPECT_FALSE(s->pop_outbound());
  b.reset();
  up = s->pop_outbound();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->bytes, protocol::encode_awareness_offline(7, 3));
}

TEST(WarmSession, ListPeersGivesUserObjectsByClientId) {
  auto s = make();
  Bytes payload;
  protocol::write_varuint(payload, 3);
  auto entry = [&](std::uint64_t client, std::string_view state) {
    protocol::write_varuint(payload, client);
    protocol::write_varuint(payload, 1);
    protocol::write_varuint(payload, state.size());
    payload.insert(payload.end(), state.begin(), state.end());
  };
  entry(12, R"({"user":{"name":"twelve"}})");
  entry(5, R"({"user":{"name":"five"},"cursor":null})");
  entry(3, R"({"name":"no user"})");
  s->merge_service_awareness(payload);
  auto peers = s->list_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(json::write(peers[0]), R"({"name":"five"})");
  EXPECT_EQ(json::write(peers[1]), R"({"name":"twelve"})");
}

// Builds an awareness payload from (client, clock, state text) entries,
// announcing `count` entries (default: as many as given).
Bytes awareness_payload(std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> entries,
                        std::optional<std::uint64_t> count = std::nullopt) {
  Bytes p;
  protocol::write_varuint(p, count.value_or(entries.size()));
  for (auto& [client, clock, state] : entries) {
    protocol::write_varuint(p, client);
    protocol::write_varuint(p, clock);
    protocol::write_varuint(p, state.size());
    p.insert(p.end(), state.begin(), state.end());
  }
  return p;
}

TEST(Awareness, MergeRules) {
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  struct Case {
    const char* what;
    std::vector<Bytes> payloads;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> want;  // client -> clock, state JSON
  } cases[] = {
      {"older clock is skipped",
       {awareness_payload({{1, 5, R"({"a":1})"}, {1, 4, R"({"a":2})"}})},
       {{1, {5, R"({"a":1})"}}}},
      {"equal clock replaces",
       {awareness_payload({{1, 5, R"({"a":1})"}}), awareness_payload({{1, 5, R"({"a":3})"}})},
       {{1, {5, R"({"a":3})"}}}},
      {"null removes", {awareness_payload({{1, 5, "{}"}, {1, 6, "null"}})}, {}},
      {"unparsable removes", {awareness_payload({{1, 5, "{}"}, {1, 6, "{nope"}})}, {}},
      {"whitespace around the value is fine", {awareness_payload({{1, 5, " \t{}\r\n"}})}, {{1, {5, "{}"}}}},
      {"127 levels parse", {awareness_payload({{1, 5, deep127}})}, {{1, {5, deep127}}}},
      {"128 levels do not", {awareness_payload({{1, 5, "{}"}, {1, 6, deep128}})}, {}},
      {"an older null does not remove", {awareness_payload({{1, 5, "{}"}, {1, 4, "null"}})}, {{1, {5, "{}"}}}},
  };
  for (const auto& c : cases) {
    PeerAwareness m;
    for (const auto& p : c.payloads) m.merge(p, runtime::TimePoint{});
    std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> got;
    for (const auto& [client, e] : m.states()) got[client] = {e.clock, json::write(e.state)};
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(Awareness, ACutMessageMergesTheEntriesBeforeTheCut) {
  Bytes p = awareness_payload({{1, 1, "{}"}, {2, 1, "{}"}, {3, 1, "{}"}});
  p.resize(p.size() - 2);  // the third entry's state runs past the end
  PeerAwareness m;
  m.merge(p, runtime::TimePoint{});
  EXPECT_EQ(m.states().size(), 2u);
  EXPECT_TRUE(m.states().count(1) && m.states().count(2));
  // An unreadable count merges nothing.
  PeerAwareness n;
  n.merge(Bytes{0xff}, runtime::TimePoint{});
  EXPECT_TRUE(n.states().empty());
}

// The peers' states stepped with the time: a state lasts 30 s from its
// last renewal, as with a Yjs peer, and the states held are bounded in
// count and bytes. Each step merges an update (or only expires) at a time,
// then the clients held (with their clocks) and the bytes are checked.
TEST(Awareness, StatesExpireUnrenewedAndStayWithinTheirBounds) {
  using namespace std::chrono_literals;
  const runtime::TimePoint t0{};
  struct Step {
    runtime::Nanos at;
    std::optional<Bytes> update;  // none: only expire
    std::map<std::uint64_t, std::uint64_t> held;
    std::size_t bytes;
  };
  struct Case {
    const char* what;
    PeerAwareness::Limits limits;
    std::vector<Step> steps;
  };
  const std::string k4(4, 'x');
  auto sized = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };  // a JSON string of n bytes
  const std::vector<Case> cases = {
      {"a state not renewed for 30 s goes; a renewed one stays",
       {},
       {{0s, awareness_payload({{1, 1, "{}"}, {2, 1, "{}"}}), {{1, 1}, {2, 1}}, 4},
        {20s, awareness_payload({{2, 2, "{}"}}), {{1, 1}, {2, 2}}, 4},
        {29s, std::nullopt, {{1, 1}, {2, 2}}, 4},
        {30s, std::nullopt, {{2, 2}}, 2},
        {49s, std::nullopt, {{2, 2}}, 2},
        {50s, std::nullopt, {}, 0}}},
      {"a skipped entry renews nothing",
       {},
       {{0s, awareness_payload({{1, 5, "{}"}}), {{1, 5}}, 2},
        {20s, awareness_payload({{1, 4, "{}"}}), {{1, 5}}, 2},
        {30s, std::nullopt, {}, 0}}},
      {"an expired client comes back with its next state",
       {},
       {{0s, awareness_payload({{1, 1, "{}"}}), {{1, 1}}, 2},
        {31s, std::nullopt, {}, 0},
        {32s, awareness_payload({{1, 2, "{}"}}), {{1, 2}}, 2}}},
      {"new clients past the count are skipped; known ones are renewed",
       {3, 1024, 30s},
       {{0s, awareness_payload({{1, 1, "{}"}, {2, 1, "{}"}, {3, 1, "{}"}, {4, 1, "{}"}}),
         {{1, 1}, {2, 1}, {3, 1}},
         6},
        {1s, awareness_payload({{4, 2, "{}"}, {3, 2, "{}"}}), {{1, 1}, {2, 1}, {3, 2}}, 6},
        {2s, awareness_payload({{2, 2, "null"}, {4, 3, "{}"}}), {{1, 1}, {3, 2}, {4, 3}}, 6}}},
      {"at the count a newcomer takes the place of the state unchanged the longest, once it has been so for 30 s",
       {3, 1024, 30s},
       {{0s, awareness_payload({{1, 1, "{}"}, {2, 1, "{}"}, {3, 1, "{}"}}), {{1, 1}, {2, 1}, {3, 1}}, 6},
        // Renewals with the same state keep 1 and 3 unchanged since 0 s; 2
        // changes.
        {10s, awareness_payload({{1, 2, "{}"}, {2, 2, "[]"}, {3, 2, "{}"}}), {{1, 2}, {2, 2}, {3, 2}}, 6},
        {29s, awareness_payload({{1, 3, "{}"}, {2, 3, "[]"}, {3, 3, "{}"}, {4, 1, "{}"}}),
         {{1, 3}, {2, 3}, {3, 3}},
         6},
        {30s, awareness_payload({{4, 2, "{}"}}), {{2, 3}, {3, 3}, {4, 2}}, 6},
        {31s, awareness_payload({{5, 1, "{}"}}), {{2, 3}, {4, 2}, {5, 1}}, 6},
        // 2 changed at 10 s, 4 and 5 just came: nobody gives way.
        {39s, awareness_payload({{2, 4, "[]"}, {6, 1, "{}"}}), {{2, 4}, {4, 2}, {5, 1}}, 6},
        {40s, awareness_payload({{6, 2, "{}"}}), {{4, 2}, {5, 1}, {6, 2}}, 6}}},
      {"states past the bytes are skipped, a grown renewal too; a removal makes room",
       {1024, 10, 30s},
       {{0s, awareness_payload({{1, 1, sized(4)}, {2, 1, sized(4)}, {3, 1, sized(4)}}), {{1, 1}, {2, 1}}, 8},
        {1s, awareness_payload({{1, 2, sized(7)}, {2, 2, sized(6)}}), {{1, 1}, {2, 2}}, 10},
        {2s, awareness_payload({{2, 3, "null"}, {3, 2, sized(6)}}), {{1, 1}, {3, 2}}, 10},
        {3s, awareness_payload({{9, 1, std::string(11, ' ')}}), {{1, 1}, {3, 2}}, 10}}},
      {"one state filling the bytes gives way to a smaller newcomer and cannot come back while it stays",
       {1024, 10, 30s},
       {{0s, awareness_payload({{1, 1, sized(10)}}), {{1, 1}}, 10},
        {1s, awareness_payload({{2, 1, sized(3)}}), {{2, 1}}, 3},
        {2s, awareness_payload({{1, 2, sized(10)}}), {{2, 1}}, 3},
        {3s, awareness_payload({{1, 3, sized(7)}}), {{1, 3}, {2, 1}}, 10},
        {4s, awareness_payload({{3, 1, sized(7)}}), {{1, 3}, {2, 1}}, 10}}},
      {"the largest give way first, only as many as make room, never one of the newcomer's size",
       {1024, 20, 30s},
       {{0s, awareness_payload({{1, 1, sized(4)}, {2, 1, sized(9)}, {3, 1, sized(7)}}), {{1, 1}, {2, 1}, {3, 1}}, 20},
        {1s, awareness_payload({{4, 1, sized(5)}}), {{1, 1}, {3, 1}, {4, 1}}, 16},
        {2s, awareness_payload({{5, 1, sized(7)}}), {{1, 1}, {3, 1}, {4, 1}}, 16},
        {3s, awareness_payload({{5, 2, sized(4)}}), {{1, 1}, {3, 1}, {4, 1}, {5, 2}}, 20},
        {4s, awareness_payload({{6, 1, sized(6)}}), {{1, 1}, {4, 1}, {5, 2}, {6, 1}}, 19}}},
      {"a grown renewal pushes out larger states, not itself; one past the whole bound pushes out nothing",
       {1024, 10, 30s},
       {{0s, awareness_payload({{1, 1, sized(3)}, {2, 1, sized(7)}}), {{1, 1}, {2, 1}}, 10},
        {1s, awareness_payload({{1, 2, sized(6)}}), {{1, 2}}, 6},
        {2s, awareness_payload({{2, 2, sized(4)}}), {{1, 2}, {2, 2}}, 10},
        {3s, awareness_payload({{3, 1, sized(11)}}), {{1, 2}, {2, 2}}, 10}}},
      {"a state that does not parse pushes out nobody; a removal needs no room",
       {1024, 10, 30s},
       {{0s, awareness_payload({{1, 1, sized(8)}, {2, 1, "{}"}}), {{1, 1}, {2, 1}}, 10},
        {1s, awareness_payload({{3, 1, "{\"a\""}}), {{1, 1}, {2, 1}}, 10},
        {2s, awareness_payload({{2, 2, "null"}}), {{1, 1}}, 8}}},
  };
  for (const Case& c : cases) {
    PeerAwareness m(c.limits);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.update) m.merge(*step.update, t0 + step.at);
      m.expire(t0 + step.at);
      std::map<std::uint64_t, std::uint64_t> held;
      for (const auto& [client, e] : m.states()) held[client] = e.clock;
      EXPECT_EQ(held, step.held) << c.what << ", step " << i;
      EXPECT_EQ(m.bytes(), step.bytes) << c.what << ", step " << i;
    }
  }
}

// The session's view of the peers: a state past its time is not listed
// even before the tick drops it, and the end of the link drops them all.
TEST(WarmSession, PeersListedAreCurrentAndForgottenWithTheLink) {
  using namespace std::chrono_literals;
  auto s = make();
  const runtime::TimePoint t0 = runtime::Clock::now();
  s->merge_service_awareness(awareness_payload({{1, 1, R"({"user":{"name":"one"}})"}}), t0);
  s->merge_service_awareness(awareness_payload({{2, 1, R"({"user":{"name":"two"}})"}}), t0 + 10s);
  EXPECT_EQ(s->list_peers(t0 + 29s).size(), 2u);
  ASSERT_EQ(s->list_peers(t0 + 30s).size(), 1u);
  EXPECT_EQ(json::write(s->list_peers(t0 + 30s)[0]), R"({"name":"two"})");
  EXPECT_EQ(s->awareness_snapshot().size(), 2u);
  EXPECT_EQ(s->expire_service_awareness(t0 + 30s), 1u);
  EXPECT_EQ(s->awareness_snapshot().size(), 1u);
  s->forget_service_awareness();
  EXPECT_TRUE(s->list_peers(t0 + 11s).empty());
  EXPECT_TRUE(s->awareness_snapshot().empty());
}

TEST(WarmSession, ReadSurfaceTextByKind) {
  auto board = make("board");
  auto r = board->read_surface_text();
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code, ErrorCode::invalid_op);
  EXPECT_EQ(r.error().message, "cannot read text on the board document: it holds structured data, not text");

  auto page = make("html-0a1b2c3d");
  ASSERT_TRUE(page->apply_update(root_text_update(5, "html", "<p>hi</p>")));
  ASSERT_TRUE(page->apply_update(root_text_update(6, "markdown", "other root")));
  EXPECT_EQ(page->read_surface_text().value(), "<p>hi</p>");

  auto md = make("readme");
  EXPECT_EQ(md->read_surface_text().value(), "");  // root missing
  ASSERT_TRUE(md->apply_update(root_text_update(5, "markdown", "# title")));
  EXPECT_EQ(md->read_surface_text().value(), "# title");
}

// Work that comes while a long apply waits for or holds the document counts
// as long (it waits on the offload pool, not on a worker thread that other
// rooms' connections share); a short apply does not make it so.
TEST(WarmSession, WorkBehindALongApplyCountsAsLong) {
  auto s = make();
  ASSERT_TRUE(s->apply_update(root_text_update(5, "markdown", "small")));
  EXPECT_FALSE(s->is_large());
  const Bytes big = root_text_update(6, "markdown", std::string(LARGE_DOCUMENT_BYTES, 'a'));
  std::thread applier;
  {
    DocReadLock held = s->read_doc();  // the apply waits for this reader
    applier = std::thread([&] { EXPECT_TRUE(s->apply_update(big)); });
    EXPECT_TRUE(runtime::testing::wait_until([&] { return s->is_large(); })) << "while the apply waits";
  }
  applier.join();
  EXPECT_TRUE(s->is_large()) << "by the document's size once applied";
}

// Short work claims the document on its worker; long work that starts
// meanwhile (a request counted as long work, a long apply) waits for the
// claim to end before it takes the document, and while long work goes on
// no claim is given (that work is long too). In the order of the log: the
// short work is done before either long work runs, though both were
// counted while it held its claim.
TEST(WarmSession, LongWorkWaitsForTheShortWorkThatClaimedTheDocumentBeforeIt) {
  auto s = make();
  std::mutex mu;
  std::vector<std::string> log;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  };
  const auto wait_for = [&](auto done, const char* what) { EXPECT_TRUE(runtime::testing::wait_until(done)) << what; };
  std::optional<WarmSession::ShortClaim> claim = s->claim_short();
  ASSERT_TRUE(claim.has_value());
  EXPECT_TRUE(s->claim_short().has_value()) << "short work beside short work";
  std::thread request([&] {
    WarmSession::LongWork busy(*s);
    s->wait_for_short_work();
    note("long request");
  });
  wait_for([&] { return s->has_long_work(); }, "the request counted");
  EXPECT_FALSE(s->claim_short().has_value()) << "a claim while long work goes on";
  const Bytes big = root_text_update(6, "markdown", std::string(LARGE_DOCUMENT_BYTES, 'a'));
  std::thread apply([&] {
    EXPECT_TRUE(s->apply_update(big));
    note("long apply");
  });
  wait_for([&] { return s->is_large(); }, "the apply counted");
  note("short work");
  claim.reset();
  request.join();
  apply.join();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "short work");
  EXPECT_FALSE(s->has_long_work());
  EXPECT_TRUE(s->claim_short().has_value());
}

TEST(Fingerprint, IsTheFirstEightDigestBytesInLowerHex) {
  EXPECT_EQ(protocol::fingerprint_of("T"), "e632b7095b0bf32c");
  EXPECT_EQ(protocol::fingerprint_of("tok"), "1a7674eb4ee78df7");
  // A token differing only after its first character gives another print.
  EXPECT_NE(protocol::fingerprint_of("tok"), protocol::fingerprint_of("tol"));
  // Bytes and text of the same content give the same print.
  EXPECT_EQ(protocol::fingerprint_of(Bytes{'t', 'o', 'k'}), "1a7674eb4ee78df7");
}

TEST(WarmSession, FingerprintFollowsTheStateVector) {
  auto s = make();
  const std::string empty = s->document_fingerprint();
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(empty, s->document_fingerprint());
  EXPECT_EQ(empty, "6e340b9cffb37a98");  // SHA-256 of the one byte 0 (an empty state vector)

  ASSERT_TRUE(s->apply_update(root_text_update(5, "markdown", "abc")));
  const std::string after_insert = s->document_fingerprint();
  EXPECT_NE(after_insert, empty);

  // A delete-only update leaves the state vector, and so the fingerprint.
  Bytes del;
  {
    ycrdt::Doc d(doc_client(9));
    ASSERT_TRUE(d.apply_update(root_text_update(5, "markdown", "abc")));
    auto t = d.get_text("markdown").value();
    auto txn = d.write_txn();
    t.remove_range(txn, 0, 1);
    del = txn.commit().update;
  }
  ASSERT_TRUE(s->apply_update(del));
  EXPECT_EQ(s->read_surface_text().value(), "bc");
  EXPECT_EQ(s->document_fingerprint(), after_insert);

  // The fingerprint is kept between reads: it must still be the print of
  // the state vector after each later change, of this client or another.
  for (std::uint64_t client : {5u, 6u, 5u}) {
    const std::string before = s->document_fingerprint();
    ycrdt::Doc d(doc_client(client));
    ASSERT_TRUE(d.apply_update(s->encode_diff({})));
    auto t = d.get_text("markdown").value();
    Bytes update;
    {
      auto txn = d.write_txn();
      t.insert(txn, 0, "x");
      update = txn.commit().update;
    }
    ASSERT_TRUE(s->apply_update(update));
    EXPECT_NE(s->document_fingerprint(), before) << client;
    EXPECT_EQ(s->document_fingerprint(), protocol::fingerprint_of(s->encode_state_vector())) << client;
  }
}

// One update from `clients` clients, each setting a key of its own in the
// map root "m" (no two items compete for a place).
Bytes many_clients_update(std::uint32_t clients) {
  Bytes out;
  auto uint = [&out](std::uint64_t v) {
    for (; v > 0x7f; v >>= 7) out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto string = [&](std::string_view text) {
    uint(text.size());
    out.insert(out.end(), text.begin(), text.end());
  };
  uint(clients);
  for (std::uint32_t c = clients; c >= 1; --c) {
    uint(1);        // one struct
    uint(1000 + c);  // its client
    uint(0);        // from clock 0
    out.push_back(0x24);  // an item of string content with a parent key, no origins
    uint(1);
    string("m");
    string("k" + std::to_string(c));
    string("x");
  }
  uint(0);  // no deletions
  return out;
}

// On a document of many clients the fingerprint is not worked out at once
// for a worker, until it is kept; the bytes are those of every other way.
TEST(WarmSession, FingerprintOfManyClientsIsLeftToThePoolWhenLongWork) {
  auto s = make();  // its own client: 1
  EXPECT_TRUE(s->fingerprint_stays_short(true));
  ASSERT_TRUE(s->apply_update(many_clients_update(LONG_FINGERPRINT_CLIENTS)));
  EXPECT_FALSE(s->fingerprint_stays_short(true));
  EXPECT_FALSE(s->fingerprint_stays_short(false));
  EXPECT_FALSE(s->try_document_fingerprint());
  const std::string print = s->document_fingerprint();
  EXPECT_EQ(print, protocol::fingerprint_of(s->encode_state_vector()));
  // Kept: a read may answer it on the worker; a write may not, as its
  // client is new to the document (the count that opens the encoding
  // changes, and all of it is hashed again).
  EXPECT_EQ(s->try_document_fingerprint(), std::optional<std::string>(print));
  EXPECT_TRUE(s->fingerprint_stays_short(false));
  EXPECT_FALSE(s->fingerprint_stays_short(true));
  // So does a change of a client new to the document.
  ASSERT_TRUE(s->apply_update(root_text_update(5, "markdown", "abc")));
  EXPECT_FALSE(s->try_document_fingerprint());
  EXPECT_NE(s->document_fingerprint(), print);

  // A client's one-character edit, as a peer that has the whole document
  // sends it.
  const auto edit_of = [&s](std::uint64_t client) {
    ycrdt::Doc peer(doc_client(client));
    EXPECT_TRUE(peer.apply_update(s->encode_diff({})));
    // A document takes another id when an update names its own.
    peer.set_client_id(client);
    auto text = peer.get_text("markdown").value();
    auto txn = peer.write_txn();
    text.insert(txn, 0, "x");
    return txn.commit().update;
  };
  // The encoding ends with the smallest clients: the change of one of them
  // is short work, and so is a write of the document's own client (1) once
  // the document knows it.
  ASSERT_TRUE(s->apply_update(edit_of(5)));
  EXPECT_TRUE(s->fingerprint_stays_short(false));
  EXPECT_EQ(s->try_document_fingerprint(), std::optional<std::string>(protocol::fingerprint_of(s->encode_state_vector())));
  {
    auto held = s->write_doc();
    auto text = held.doc().get_text("markdown").value();
    auto txn = held.doc().write_txn();
    text.insert(txn, 0, "y");
  }
  EXPECT_EQ(s->document_fingerprint(), protocol::fingerprint_of(s->encode_state_vector()));
  EXPECT_TRUE(s->fingerprint_stays_short(true));
  // The largest client comes first: all of the encoding is hashed again.
  ASSERT_TRUE(s->apply_update(edit_of(1000 + LONG_FINGERPRINT_CLIENTS)));
  EXPECT_FALSE(s->fingerprint_stays_short(false));
  EXPECT_FALSE(s->try_document_fingerprint());
  EXPECT_EQ(s->document_fingerprint(), protocol::fingerprint_of(s->encode_state_vector()));
  // And what a peer lacks is read against the clients the document knows.
  ycrdt::Doc peer(doc_client(9));
  ASSERT_TRUE(peer.apply_update(s->encode_diff({})));
  EXPECT_EQ(peer.encode_state_vector(), s->encode_state_vector());
  EXPECT_EQ(s->encode_diff(peer.encode_state_vector()), (Bytes{0, 0}));
}

TEST(WarmSession, CloseEndsSubscribersAndPublishesReleased) {
  auto s = make();
  auto a = s->subscribe();
  s->attach_holder();
  s->close_session();
  auto e = s->ended_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ErrorCode::unavailable);
  EXPECT_TRUE(e->retryable);
  EXPECT_EQ(e->message, "the surface was released");
  EXPECT_TRUE(a.receiver().finished());
  EXPECT_EQ(s->holders(), 1u);  // holders are not touched
  auto rx = s->status_receiver();
  s->close_session();
  EXPECT_TRUE(rx.has_changed());  // published again
  EXPECT_EQ(s->ended_error(), e);
}

class WarmAsync : public RuntimeTest {};

TEST_F(WarmAsync, WaitEndedAnswersTheEndBody) {
  auto s = make();
  run([&]() -> Awaitable<void> {
    auto waiter = runtime::spawn(rt.executor(), [](std::shared_ptr<WarmSession> s) -> Awaitable<void> {
      ErrorBody e = co_await s->wait_ended();
      EXPECT_EQ(e.message, "the surface was released");
    }(s));
    s->publish_status(SessionStatus::live());
    s->publish_status(SessionStatus::down());
    s->close_session();
    {
      auto awaited = co_await waiter.join();
      EXPECT_EQ(awaited, runtime::TaskEnd::completed);
    }
  });
}

// Holders and subscribers taken by a task come back when the task is
// aborted at any await.
TEST_F(WarmAsync, AbortedTaskGivesItsHolderAndSubscriberBack) {
  auto s = make();
  s->mark_connected(false);
  auto other = s->subscribe();
  run([&]() -> Awaitable<void> {
    auto task = runtime::spawn(rt.executor(), [](std::shared_ptr<WarmSession> s) -> Awaitable<void> {
      Holder h = s->hold();
      SubscriberGuard sub = s->subscribe();
      s->record_announced(sub.id(), {{42, 1}});
      co_await sub.receiver().recv();  // never comes
    }(s));
    {
      auto awaited = co_await until([&] { return s->holders() == 1 && s->subscriber_count() == 2; });
      EXPECT_TRUE(awaited);
    }
    task.abort();
    {
      auto awaited = co_await task.join();
      EXPECT_EQ(awaited, runtime::TaskEnd::aborted);
    }
  });
  EXPECT_EQ(s->holders(), 0u);
  EXPECT_EQ(s->subscriber_count(), 1u);
  // Its announced client was withdrawn on the way out.
  auto got = drain(other.receiver());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], protocol::encode_awareness_offline(42, 1));
}

}  // namespace
}  // namespace qm::session::testing
