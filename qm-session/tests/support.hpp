// Test support for the session module: a runtime fixture, polling helpers, a
// log capture, and a scriptable in-memory Connector whose links the test
// plays the service on.
#pragma once

#include "qm/protocol/sync.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/testing/until.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/watch.hpp"
#include "qm/session/manager.hpp"
#include "qm/session/warm.hpp"
#include "qm/transport/link.hpp"
#include "qm/transport/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::session::testing {

using namespace std::chrono_literals;
using runtime::Awaitable;
using transport::LinkError;
using transport::RoomConnectError;

inline ycrdt::DocOptions doc_client(std::uint64_t id) {
  ycrdt::DocOptions o;
  o.client_id = id;
  return o;
}
// The update of a fresh document of `client` that inserts `text` at `at` into
// its text `root` ("markdown" unless named).
inline Bytes root_text_update(std::uint64_t client, std::string_view root, std::string_view text,
                              std::uint32_t at = 0) {
  ycrdt::Doc d(doc_client(client));
  auto t = d.get_text(root).value();
  auto txn = d.write_txn();
  t.insert(txn, at, text);
  return txn.commit().update;
}
inline Bytes text_update(std::uint64_t client, std::string_view text, std::uint32_t at = 0) {
  return root_text_update(client, "markdown", text, at);
}

inline WarmOptions warm_options(std::size_t outage_cap, std::size_t subscriber_queue = SUBSCRIBER_QUEUE) {
  WarmOptions o;
  o.outage_cap = outage_cap;
  o.subscriber_queue = subscriber_queue;
  o.client_id = 1;
  return o;
}

using runtime::testing::until;

// Log lines written through a LogSink.
class LogCapture {
 public:
  runtime::LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::size_t count_prefix(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The service's side of one fake link.
struct FakePeer {
  transport::OutgoingQueue::Receiver from_daemon;
  transport::IncomingQueue::Sender to_daemon;
  // Lowered for each message taken, as a pump does once it has written it.
  std::shared_ptr<transport::LinkBacklog> backlog;

  // The next message the daemon wrote, or none (link dropped, or nothing
  // within the limit).
  Awaitable<std::optional<protocol::Bytes>> next(std::chrono::milliseconds limit = 1min) {
    auto r = co_await runtime::with_timeout(limit, from_daemon.recv());
    if (!r) co_return std::nullopt;
    if (*r && backlog) backlog->remove((*r)->size());
    co_return std::move(*r);
  }
  bool send(protocol::Bytes frame) { return to_daemon.try_send(transport::LinkEvent(std::move(frame))) == runtime::SendStatus::sent; }
  bool fail(LinkError e) {
    bool ok = to_daemon.try_send(transport::LinkEvent(std::move(e))) == runtime::SendStatus::sent;
    to_daemon.reset();
    return ok;
  }
};

// A Connector whose connects the test answers. Each connect takes the next
// scripted outcome (waiting for one); with `auto_live` an empty script gives
// a link on which a sync step 2 is already waiting, so the session turns
// live at once.
class FakeConnector : public transport::Connector {
 public:
  using Outcome = std::variant<std::shared_ptr<FakePeer>, RoomConnectError>;

  explicit FakeConnector(bool auto_live = false) : auto_live_(auto_live) {
    bump_ = runtime::Watch<int>::create(0).first;
  }

  // The next connect succeeds; the returned peer plays the service.
  std::shared_ptr<FakePeer> accept_next() {
    auto [link, ends] = transport::make_link_channels();
    auto peer = std::make_shared<FakePeer>(FakePeer{std::move(ends.outgoing), std::move(ends.incoming), ends.backlog});
    {
      std::lock_guard lk(mu_);
      links_.push_back(std::move(link));
      script_.push_back(peer);
    }
    bump_.publish(0);
    return peer;
  }
  void refuse_next(RoomConnectError e) {
    {
      std::lock_guard lk(mu_);
      script_.push_back(std::move(e));
    }
    bump_.publish(0);
  }
  std::size_t connects() const {
    std::lock_guard lk(mu_);
    return connects_;
  }
  std::vector<std::string> rooms() const {
    std::lock_guard lk(mu_);
    return rooms_;
  }
  // Peers made by auto_live connects, in order.
  std::vector<std::shared_ptr<FakePeer>> auto_peers() const {
    std::lock_guard lk(mu_);
    return auto_peers_;
  }

  Awaitable<transport::ConnectResult> connect(std::string room, std::string kind) override {
    auto rx = bump_.subscribe();
    {
      std::lock_guard lk(mu_);
      ++connects_;
      rooms_.push_back(room + " " + kind);
    }
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!script_.empty()) {
          Outcome o = std::move(script_.front());
          script_.pop_front();
          if (auto* e = std::get_if<RoomConnectError>(&o)) co_return transport::ConnectResult(boost::system::in_place_error, *e);
          transport::UpstreamLink link = std::move(links_.front());
          links_.pop_front();
          co_return transport::ConnectResult(std::move(link));
        }
        if (auto_live_) {
          auto [link, ends] = transport::make_link_channels();
          auto peer = std::make_shared<FakePeer>(FakePeer{std::move(ends.outgoing), std::move(ends.incoming), ends.backlog});
          peer->send(protocol::encode_sync_step2(protocol::Bytes{0, 0}));
          auto_peers_.push_back(peer);
          co_return transport::ConnectResult(std::move(link));
        }
      }
      co_await rx.changed();
    }
  }

 private:
  bool auto_live_;
  mutable std::mutex mu_;
  std::deque<Outcome> script_;
  std::deque<transport::UpstreamLink> links_;
  std::vector<std::shared_ptr<FakePeer>> auto_peers_;
  std::size_t connects_ = 0;
  std::vector<std::string> rooms_;
  runtime::Watch<int>::Sender bump_;
};

// Records the delays the upstream tasks asked for, without waiting.
class SleepRecorder {
 public:
  SleepFn fn() {
    return [this](runtime::Nanos d) -> Awaitable<void> {
      {
        std::lock_guard lk(mu_);
        delays_.push_back(d);
      }
      co_return;
    };
  }
  std::vector<runtime::Nanos> delays() const {
    std::lock_guard lk(mu_);
    return delays_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<runtime::Nanos> delays_;
};

// A runtime with two workers; `run` drives one coroutine to its end.
// Tasks may outlive `run`; TearDown stops the runtime (aborting and joining
// every task) before the fixture's members go.
class RuntimeTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  void TearDown() override { rt.shutdown(); }
  template <class F>
  void run(F&& body) {
    rt.block_on(body());
  }
};

// A manager whose sessions' upstream tasks talk to a fake service, with
// the sleeps and the log recorded and document client id 77; `session`, the
// one under test, is closed at the end.
class UpstreamFixture : public RuntimeTest {
 protected:
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  SleepRecorder sleeps;
  LogCapture log;
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<WarmSession> session;

  // What a fixture adds to the manager's settings.
  virtual void adjust(SessionSettings&) {}
  void SetUp() override {
    SessionSettings settings;
    settings.sleep = sleeps.fn();
    settings.client_ids = [] { return std::uint64_t{77}; };
    adjust(settings);
    manager = SessionManager::create(rt.executor(), connector, log.sink(), settings);
  }
  void TearDown() override {
    if (session) session->close_session();
    RuntimeTest::TearDown();
  }
};

inline LinkError close_error(std::uint16_t code, std::string detail = {}) {
  return LinkError(std::move(detail), "", std::nullopt, code, false);
}
inline RoomConnectError status_error(std::uint16_t status, std::string detail = {}) {
  return RoomConnectError(LinkError(std::move(detail), "", status, std::nullopt, false), "ws://svc/r/ws");
}
inline RoomConnectError network_error(std::string message = "connection refused") {
  return RoomConnectError(LinkError("", std::move(message), std::nullopt, std::nullopt, true), "ws://svc/r/ws");
}

}  // namespace qm::session::testing
