// Warm sessions against the real test collaboration service (a Yjs peer in
// Node.js started as a child process), through the daemon's own transport:
// the first sync, edits from both sides converging, a write made during an
// outage (service killed, restarted on the same port with its state) reaching
// the service exactly once and in order, refusals ending the session with
// the right error body, cap, eviction, sweep and release of everything, and a
// second Yjs replica relayed through handle_client_sync.
#include "service_process.hpp"

#include "qm/json/write.hpp"
#include "qm/protocol/sync.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/testing/until.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/session/manager.hpp"
#include "qm/session/relay.hpp"
#include "qm/session/warm.hpp"
#include "qm/transport/tls.hpp"
#include "qm/transport/transport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <mutex>

namespace qm::session::e2e {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::ErrorCode;
using runtime::Awaitable;

const std::string kToken = "e2e-token";

const json::Value* field(const json::Value& v, std::string_view key) {
  const json::Object* o = v.as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// What an edit batch does with one text insert: one transaction, then the
// update to the subscribers, the change broadcast and the upstream queue.
EditAck daemon_insert(WarmSession& s, std::uint32_t at, std::string_view text) {
  Bytes update;
  {
    DocWriteLock w = s.write_doc();
    auto t = w.doc().get_text("markdown").value();
    auto txn = w.doc().write_txn();
    t.insert(txn, at, text);
    update = txn.commit().update;
  }
  Bytes msg = protocol::encode_sync_update(update);
  s.fan_out(msg);
  s.announce_change(ChangeOrigin::local);
  return s.queue_upstream(std::move(msg), true);
}

class ServiceE2E : public ::testing::Test {
 protected:
  std::string state_path;
  std::unique_ptr<ServiceProcess> service;
  runtime::Runtime rt{2};
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<SessionManager> manager;
  std::mutex log_mu;
  std::vector<std::string> log_lines;

  void SetUp() override {
    std::string why;
    if (!ServiceProcess::available(&why)) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/qm-session-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    state_path = std::string(tmpl) + "/state";
    service = std::make_unique<ServiceProcess>(kToken, state_path);
    ASSERT_TRUE(service->start()) << service->error();
    transport_ = std::make_shared<transport::Transport>(service->url(), kToken, "quillmered/0.1.0",
                                                        transport::RealtimeHosts{},
                                                        transport::make_tls_client_context());
  }

  void TearDown() override {
    if (manager) manager->release_all_surfaces("stopping");
    rt.shutdown();
    manager.reset();
    if (service) service->kill();
    if (!state_path.empty()) std::filesystem::remove_all(std::filesystem::path(state_path).parent_path());
  }

  void make_manager(SessionSettings s = {}) {
    if (s.warm_timeout == runtime::LongDuration::from_seconds(10)) s.warm_timeout = runtime::LongDuration::from_seconds(8);
    s.backoff_base = 20ms;
    s.backoff_max = 200ms;
    manager = SessionManager::create(rt.executor(), transport::make_connector(transport_),
                                     [this](std::string_view line) {
                                       std::lock_guard lk(log_mu);
                                       log_lines.emplace_back(line);
                                     },
                                     s);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(log_mu);
    return log_lines;
  }

  protocol::Result<AcquiredSurface> acquire(const std::string& room, const std::string& kind = "markdown") {
    std::optional<protocol::Result<AcquiredSurface>> out;
    rt.block_on([&]() -> Awaitable<void> { out.emplace(co_await manager->acquire_warm_surface(room, kind)); }());
    return std::move(*out);
  }

  std::string service_text(const std::string& room, const std::string& kind = "markdown") {
    HttpAnswer a = service->get("doc/text", {{"room", room}, {"kind", kind}});
    const json::Value* t = field(a.body, "text");
    return t && t->as_string() ? *t->as_string() : "<no text>";
  }
  json::Value stats(const std::string& room, const std::string& kind = "markdown") {
    return service->get("stats", {{"room", room}, {"kind", kind}}).body;
  }
  std::uint64_t stat(const json::Value& st, std::string_view group, std::string_view key) {
    const json::Value* g = field(st, group);
    const json::Value* v = g ? field(*g, key) : nullptr;
    return v && v->as_u64() ? *v->as_u64() : 0;
  }
  void service_insert(const std::string& room, std::uint32_t index, const std::string& text) {
    json::Object op{{"op", "insert"}, {"root", "markdown"}, {"index", index}, {"text", text}};
    HttpAnswer a = service->post("doc/edit", json::Object{{"room", room}, {"kind", "markdown"}, {"ops", json::Array{op}}});
    ASSERT_EQ(a.status, 200) << json::write(a.body);
  }
  bool wait_for(std::function<bool()> pred, std::chrono::milliseconds limit = 1min) {
    return runtime::testing::wait_until(pred, limit);
  }
};

TEST_F(ServiceE2E, FirstSyncBringsTheServiceDocumentWithinTheWarmTimeout) {
  make_manager();
  service_insert("!sync:e2e", 0, "from the service");
  auto r = acquire("!sync:e2e");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->reused);
  EXPECT_TRUE(r->session->status().is_live());
  EXPECT_EQ(r->session->read_surface_text().value(), "from the service");
  // The same state vector on both sides.
  HttpAnswer sv_answer = service->get("doc/state-vector", {{"room", "!sync:e2e"}, {"kind", "markdown"}});
  const json::Value* clients = field(sv_answer.body, "clients");
  ASSERT_TRUE(clients && clients->as_object());
  ycrdt::StateVector sv;
  {
    DocReadLock d = r->session->read_doc();
    sv = d.doc().state_vector();
  }
  ASSERT_EQ(sv.size(), clients->as_object()->size());
  for (const auto& [id, clock] : *clients->as_object())
    EXPECT_EQ(sv.get(std::stoull(id)), clock.as_u64().value_or(0)) << id;
  EXPECT_EQ(lines().at(0), "session: holding !sync:e2e (markdown)");
  // The handshake carried the bearer sub-protocol and the user agent.
  json::Value st = stats("!sync:e2e");
  EXPECT_EQ(stat(st, "received", "syncStep1"), 1u);
}

TEST_F(ServiceE2E, EditsFromBothSidesConverge) {
  make_manager();
  auto r = acquire("!both:e2e");
  ASSERT_TRUE(r) << r.error().message;
  auto& s = *r->session;
  auto changes = s.subscribe_changes();
  EXPECT_EQ(daemon_insert(s, 0, "daemon "), EditAck::sent);
  service_insert("!both:e2e", 0, "service ");
  ASSERT_TRUE(wait_for([&] { return service_text("!both:e2e").size() == 15 && s.read_surface_text().value().size() == 15; }));
  EXPECT_EQ(service_text("!both:e2e"), s.read_surface_text().value());
  // The service's edit arrived as a remote change.
  bool remote = false;
  for (auto c = changes.try_recv(); c.status == runtime::BroadcastStatus::item; c = changes.try_recv())
    remote = remote || *c.item == ChangeOrigin::remote;
  EXPECT_TRUE(remote);
}

TEST_F(ServiceE2E, AWriteMadeWhileTheServiceIsDownArrivesOnceAndInOrderAfterRestart) {
  SessionSettings settings;
  settings.outage_queue = 2;
  make_manager(settings);
  const std::string room = "!outage:e2e";
  auto r = acquire(room);
  ASSERT_TRUE(r) << r.error().message;
  auto session = r->session;
  auto& s = *session;
  EXPECT_EQ(daemon_insert(s, 0, "A"), EditAck::sent);
  ASSERT_TRUE(wait_for([&] { return service_text(room) == "A"; }));

  const std::uint16_t port = service->port();
  service->kill();
  ASSERT_TRUE(wait_for([&] { return s.status().kind == SessionStatus::Kind::down && !s.connected(); }));

  EXPECT_EQ(daemon_insert(s, 1, "B"), EditAck::queued);
  EXPECT_TRUE(s.can_take_write());
  EXPECT_EQ(daemon_insert(s, 2, "C"), EditAck::queued);
  EXPECT_EQ(s.queued_writes(), 2u);
  EXPECT_FALSE(s.can_take_write());
  // A relayed client write is refused now.
  SubscriberGuard client = s.subscribe();
  ClientSyncOutcome refused = handle_client_sync(s, client.id(), protocol::encode_sync_update(Bytes{0, 0}));
  ASSERT_EQ(refused.kind, ClientSyncOutcome::Kind::refusal);
  EXPECT_EQ(refused.refusal.message, "the upstream is down and 2 writes are queued");
  EXPECT_EQ(refused.refusal.retry_after_ms, 1000u);
  EXPECT_EQ(s.read_surface_text().value(), "ABC");

  ASSERT_TRUE(service->start(port)) << service->error();
  ASSERT_TRUE(wait_for([&] { return s.status().is_live() && s.queued_writes() == 0; }));
  ASSERT_TRUE(wait_for([&] { return service_text(room) == "ABC"; }));
  EXPECT_TRUE(s.can_take_write());
  // Each queued write went out once, after the new link's sync step 1.
  json::Value st = stats(room);
  EXPECT_EQ(stat(st, "received", "update"), 2u) << json::write(st);
  EXPECT_EQ(stat(st, "received", "syncStep1"), 1u);
  bool lost_logged = false;
  for (const auto& l : lines()) lost_logged = lost_logged || l.rfind("session: !outage:e2e (markdown) lost: ", 0) == 0;
  EXPECT_TRUE(lost_logged);
}

TEST_F(ServiceE2E, RefusalsEndTheSessionWithTheirErrorBody) {
  make_manager();
  // 404 at the handshake (twice: the daemon repeats a refused handshake to
  // read its body).
  ASSERT_EQ(service->post("refuse", json::Object{{"room", "!gone:e2e"}, {"kind", "markdown"}, {"status", 404}, {"times", 2}}).status, 200);
  auto r = acquire("!gone:e2e");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code, ErrorCode::refused);
  EXPECT_FALSE(r.error().retryable);
  EXPECT_EQ(r.error().status, 404);
  EXPECT_FALSE(r.error().close);
  const std::string address = "ws://127.0.0.1:" + std::to_string(service->port()) + "/api/v1/loomwell/%21gone%3Ae2e/ws";
  EXPECT_EQ(r.error().message.rfind("not found (404) at " + address + "\n", 0), 0u) << r.error().message;

  // A close with 4403 "no longer a member" after the sync: live first, then
  // ended, which a handle's watcher learns through wait_ended.
  ASSERT_EQ(service->post("close", json::Object{{"room", "!left:e2e"}, {"kind", "html"}, {"code", 4403},
                                                {"reason", "no longer a member"}, {"when", "sync"}, {"times", 1}})
                .status,
            200);
  auto left = acquire("!left:e2e", "html");
  if (left) {
    std::optional<ErrorBody> body;
    rt.block_on([&]() -> Awaitable<void> { body = co_await left->session->wait_ended(); }());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->code, ErrorCode::refused);
    EXPECT_EQ(body->close, 4403);
    EXPECT_EQ(body->message.rfind("access withdrawn (4403, no longer a member): ", 0), 0u) << body->message;
  } else {
    // The close may beat the step 2 to the daemon; then the wait fails the same way.
    EXPECT_EQ(left.error().close, 4403);
  }

  // Two 4403s with another reason: refused once, then final.
  ASSERT_EQ(service->post("close", json::Object{{"room", "!twice:e2e"}, {"kind", "markdown"}, {"code", 4403},
                                                {"reason", "nope"}, {"when", "open"}, {"times", 2}})
                .status,
            200);
  auto twice = acquire("!twice:e2e");
  ASSERT_TRUE(twice.has_error()) << [&] {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(twice.error().code, ErrorCode::refused);
  EXPECT_EQ(twice.error().close, 4403);
  std::size_t once = 0;
  for (const auto& l : lines()) once += l.rfind("session: !twice:e2e (markdown) refused once, retrying: ", 0) == 0;
  EXPECT_EQ(once, 1u);
  // Ended sessions stay registered until the sweep.
  EXPECT_EQ(manager->session_count(), 3u);
  manager->sweep_surfaces(runtime::Clock::now());
  EXPECT_EQ(manager->session_count(), 0u);
}

TEST_F(ServiceE2E, CapEvictionSweepAndReleaseAll) {
  SessionSettings settings;
  settings.cap = 2;
  settings.idle = runtime::LongDuration::from_seconds(60);
  make_manager(settings);
  auto a = acquire("!a:e2e");
  auto b = acquire("!b:e2e");
  ASSERT_TRUE(a && b);
  // Each is held by its acquisition until its caller lets go: nothing to
  // evict yet.
  auto early = acquire("!c:e2e");
  ASSERT_TRUE(early.has_error());
  EXPECT_EQ(early.error().code, ErrorCode::capped);
  a->holder.reset();
  b->holder.reset();
  Holder held = a->session->hold();
  auto c = acquire("!c:e2e");
  ASSERT_TRUE(c);
  c->holder.reset();
  EXPECT_TRUE(b->session->ended_error());
  // The evicted session's link is closed on the service's side too.
  EXPECT_TRUE(wait_for([&] {
    const json::Value st = stats("!b:e2e");  // kept: `open` points into it
    const json::Value* open = field(st, "open");
    return open && open->as_u64() == std::optional<std::uint64_t>(0);
  }));
  // Full of sessions in use: capped.
  Holder held_c = c->session->hold();
  auto d = acquire("!d:e2e");
  ASSERT_TRUE(d.has_error());
  EXPECT_EQ(d.error().code, ErrorCode::capped);
  held_c.reset();
  // Sweep: c is not in use, idle once 60 s have passed.
  manager->sweep_surfaces(c->session->last_used() + 60s);
  EXPECT_TRUE(c->session->ended_error());
  EXPECT_EQ(manager->session_count(), 1u);
  // Stop: a is still held and released anyway.
  manager->release_all_surfaces("stopping");
  EXPECT_EQ(manager->session_count(), 0u);
  EXPECT_TRUE(a->session->ended_error());
  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "session: dropped !b:e2e (markdown): capped"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "session: dropped !c:e2e (markdown): idle"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "session: dropped !a:e2e (markdown): stopping"), l.end());
  EXPECT_TRUE(wait_for([&] {
    const json::Value st = stats("!a:e2e");  // kept: `open` points into it
    const json::Value* open = field(st, "open");
    return open && open->as_u64() == std::optional<std::uint64_t>(0);
  }));
}

TEST_F(ServiceE2E, AClientReplicaRelayedThroughTheSessionConvergesWithTheService) {
  make_manager();
  const std::string room = "!relay:e2e";
  service_insert(room, 0, "base ");
  auto r = acquire(room);
  ASSERT_TRUE(r) << r.error().message;
  auto& s = *r->session;
  SubscriberGuard sub = s.subscribe();

  // The client's own replica.
  ycrdt::Doc client;
  auto client_text = [&] { return client.get_text("markdown").value().to_string(client.read_txn()); };
  auto apply_message = [&](const Bytes& m) {
    auto decoded = protocol::decode_sync_message(m);
    if (!decoded) return;
    if (auto* st2 = std::get_if<protocol::SyncStep2>(&*decoded)) (void)client.apply_update(st2->payload);
    if (auto* up = std::get_if<protocol::SyncUpdate>(&*decoded)) (void)client.apply_update(up->payload);
  };
  // Sync: the client's step 1 is answered from the session's document.
  ClientSyncOutcome hello = handle_client_sync(s, sub.id(), protocol::encode_sync_step1(client.encode_state_vector()));
  ASSERT_EQ(hello.kind, ClientSyncOutcome::Kind::reply);
  apply_message(hello.reply);
  EXPECT_EQ(client_text(), "base ");

  // The client writes; the relay applies it and sends it on.
  Bytes update;
  {
    auto t = client.get_text("markdown").value();
    auto txn = client.write_txn();
    t.insert(txn, 5, "client");
    update = txn.commit().update;
  }
  EXPECT_EQ(handle_client_sync(s, sub.id(), protocol::encode_sync_update(update)).kind, ClientSyncOutcome::Kind::nothing);
  ASSERT_TRUE(wait_for([&] { return service_text(room) == "base client"; }));

  // The service writes; the session forwards it to the client.
  service_insert(room, 0, ">");
  ASSERT_TRUE(wait_for([&] {
    while (auto m = sub.receiver().try_recv()) apply_message(**m);
    return client_text() == ">base client";
  }));
  EXPECT_EQ(s.read_surface_text().value(), ">base client");
  EXPECT_EQ(service_text(room), ">base client");
}

}  // namespace
}  // namespace qm::session::e2e
