// Shared pieces of the transport's network tests: a fixture that runs test
// bodies as tasks on a two-thread runtime, TLS contexts over a throwaway CA,
// and small waiting helpers.
#pragma once

#include <boost/asio/this_coro.hpp>

#include "qm/runtime/runtime.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/testing/stepped_clock.hpp"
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

using runtime::testing::SteppedClock;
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
