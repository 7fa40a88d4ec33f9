// Shared pieces of the transport's network tests: a fixture that runs test
// bodies as tasks on a two-thread runtime, TLS contexts over a throwaway CA,
// and small waiting helpers.
#pragma once

#include "qm/runtime/runtime.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/testing/until.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/watch.hpp"
#include "qm/transport/tls.hpp"
#include "qm/transport/transport.hpp"
#include "test_pki.hpp"
#include "ws_test_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <ostream>

namespace qm::transport {

inline void PrintTo(LinkError const& e, std::ostream* os) {
  *os << "{detail=\"" << e.detail << "\", message=\"" << e.message << "\", status="
      << (e.status ? std::to_string(*e.status) : "none") << ", close=" << (e.close ? std::to_string(*e.close) : "none")
      << ", transient=" << e.transient << "}";
}

inline namespace test_support {

using namespace std::chrono_literals;
using runtime::Awaitable;
using testing::Plan;
using testing::Step;
using testing::WsTestServer;

// gtest's assertion macros cannot hold a co_await under g++ 12.
#define CO_EXPECT(expr)              \
  do {                               \
    bool co_expect_ok_ = (expr);     \
    EXPECT_TRUE(co_expect_ok_) << #expr; \
  } while (0)

inline constexpr char const* kAgent = "quillmered/0.1.0";

inline std::string text_of(LinkFrame const& f) { return std::string(f.begin(), f.end()); }

using runtime::testing::until;

// Every event up to the end of the queue (the limit only stops a hang).
inline Awaitable<std::vector<LinkEvent>> drain(IncomingQueue::Receiver& rx) {
  std::vector<LinkEvent> out;
  for (;;) {
    auto ev = co_await runtime::with_timeout(1min, rx.recv());
    if (!ev) {
      ADD_FAILURE() << "incoming queue did not end";
      co_return out;
    }
    if (!*ev) co_return out;
    out.push_back(std::move(**ev));
  }
}

// A link clock the test steps: a sleeper wakes once the clock has been
// moved to its time, and the test sees who sleeps until when, so that it
// knows a link's timer has taken a step before it takes the next.
class SteppedLinkClock final : public LinkClock {
 public:
  static constexpr runtime::TimePoint START = runtime::TimePoint(std::chrono::hours(1));

  runtime::TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Awaitable<void> sleep_until(runtime::TimePoint t) override {
    runtime::Watch<int>::Receiver moved = moved_.subscribe();
    Asleep asleep(*this, t);
    while (now() < t) co_await moved.changed();
  }
  void advance(runtime::Nanos d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    moved_.publish(0);
  }
  // How many sleep until `t`.
  std::size_t asleep_until(runtime::TimePoint t) const {
    std::lock_guard lock(mu_);
    auto it = sleepers_.find(t);
    return it == sleepers_.end() ? 0 : it->second;
  }

 private:
  // Counts a sleeper for as long as it sleeps, an abort included.
  class Asleep {
   public:
    Asleep(SteppedLinkClock& clock, runtime::TimePoint t) : clock_(clock), t_(t) {
      std::lock_guard lock(clock_.mu_);
      ++clock_.sleepers_[t_];
    }
    ~Asleep() {
      std::lock_guard lock(clock_.mu_);
      if (--clock_.sleepers_[t_] == 0) clock_.sleepers_.erase(t_);
    }
    Asleep(Asleep const&) = delete;
    Asleep& operator=(Asleep const&) = delete;

   private:
    SteppedLinkClock& clock_;
    runtime::TimePoint t_;
  };

  mutable std::mutex mu_;
  runtime::TimePoint now_ = START;
  std::map<runtime::TimePoint, std::size_t> sleepers_;
  runtime::Watch<int>::Sender moved_ = runtime::Watch<int>::create(0).first;
};

inline Awaitable<void> join_task(runtime::Executor ex, Awaitable<void> body) {
  auto h = runtime::spawn(ex, std::move(body), "test");
  co_await h.join();
}

class NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::Pki(testing::make_test_pki({"service.test", "rt.example.test"}, {}));
    std::string extra[] = {pki_->ca_cert_pem};
    trusting_ = new std::shared_ptr<boost::asio::ssl::context>(make_tls_client_context(extra));
    builtin_ = new std::shared_ptr<boost::asio::ssl::context>(make_tls_client_context());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete trusting_;
    delete builtin_;
  }

  // Runs `body` as a task on the worker threads, with an overall limit.
  void run(std::function<Awaitable<void>()> body) {
    auto limited = [](std::function<Awaitable<void>()> b) -> Awaitable<void> {
      // A limit against a hang only, long enough for a sanitized build on a
      // loaded machine.
      bool in_time = co_await runtime::with_timeout(2min, b());
      if (!in_time) ADD_FAILURE() << "test body timed out";
    };
    rt_.block_on(join_task(rt_.executor(), limited(std::move(body))));
  }

  std::shared_ptr<Transport> transport(TransportOptions options = {}, std::string token = "tok",
                                       bool trust_test_root = true, std::string api_root = "http://127.0.0.1:1",
                                       RealtimeHosts hosts = {}) {
    return std::make_shared<Transport>(std::move(api_root), std::move(token), kAgent, std::move(hosts),
                                       trust_test_root ? *trusting_ : *builtin_, std::move(options));
  }

  static std::string ws_url(std::uint16_t port, std::string path = "/api/v1/loomwell/r/ws?kind=html") {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
  }

  static inline testing::Pki* pki_ = nullptr;
  static inline std::shared_ptr<boost::asio::ssl::context>* trusting_ = nullptr;
  static inline std::shared_ptr<boost::asio::ssl::context>* builtin_ = nullptr;
  runtime::Runtime rt_{2};
};

}  // namespace test_support
}  // namespace qm::transport
