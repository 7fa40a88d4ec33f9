// Test support: a fixture owning a Runtime with two worker threads, and
// helpers that run a coroutine on it under a safety time limit so that a
// broken wait fails the test instead of hanging it.
#pragma once

#include "qm/runtime/runtime.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace qm::runtime::testing {

using namespace std::chrono_literals;

inline constexpr Nanos kSafety = std::chrono::minutes(1);

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{2};

  // Runs `op` to its end on the main context; fails loudly after kSafety.
  template <class T>
  T run(Awaitable<T> op) {
    auto r = rt.block_on(with_timeout(kSafety, std::move(op)));
    if (!r) throw std::runtime_error("test coroutine did not finish in time");
    return std::move(*r);
  }
  void run(Awaitable<void> op) {
    if (!rt.block_on(with_timeout(kSafety, std::move(op))))
      throw std::runtime_error("test coroutine did not finish in time");
  }
  Executor ex() const { return rt.executor(); }
};

inline Awaitable<Executor> this_executor() { co_return co_await boost::asio::this_coro::executor; }

// Returns once what was queued on `strand` before the call has run there: a
// task started on it with spawn_on has run up to its first wait.
inline Awaitable<void> behind(Executor strand) { co_await boost::asio::post(strand, boost::asio::use_awaitable); }

// Counts live instances: a task that holds one shows whether its frame was
// unwound.
struct LiveCounter {
  explicit LiveCounter(std::atomic<int>& c) : c(&c) { ++*this->c; }
  LiveCounter(const LiveCounter& o) : c(o.c) { ++*c; }
  LiveCounter& operator=(const LiveCounter&) = delete;
  ~LiveCounter() { --*c; }
  std::atomic<int>* c;
};

}  // namespace qm::runtime::testing
