// Long work off the worker threads.
//
// Each worker thread of a Runtime drives an io_context of its own, so a
// handler that runs for milliseconds (a read of a 10 M-character document,
// a large apply, a blocking log write) would stall every connection and task
// placed on that worker. Such work runs on the runtime's offload pool
// instead, and the awaiting task resumes on its own strand afterwards:
//
//   std::string text = co_await runtime::offload([&] { return read_all(doc); });
//
// - `offload(work)` runs `work` on a thread of the pool of the runtime the
//   caller's executor belongs to; `offload(serial, work)` on `serial`, a
//   strand of that pool (`offload_strand`), so that the work items sent
//   there run one after another in the order they were sent;
//   `offload_if(long_work, work)` only when `long_work`, else in place.
// - The caller resumes on its own executor with what `work` returned, or
//   with the exception it threw rethrown.
// - Outside a Runtime's workers (a test's own io_context, the main thread's
//   context) there is no pool: `work` runs in place, before the call returns
//   to the caller's await.
// - `work` runs to its end even when the awaiting task is aborted meanwhile
//   (work that holds a lock cannot be cut in half); the abort takes effect at
//   the task's next await. The awaiting frame stays suspended until then, so
//   `work` may refer to the caller's locals. A runtime's shutdown waits, for
//   a bounded time, for the work in flight, so that its tasks end normally.
//
// Thread safety: `work` runs on another thread than the caller; it must touch
// only what is safe from any thread (the document behind its lock, atomics,
// the queues of this module).
#pragma once

#include "qm/runtime/wait.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qm::runtime {

// The offload pool of the runtime whose worker runs `ex` (a worker's
// executor or a strand on it); none elsewhere.
std::optional<Executor> offload_pool(const Executor& ex);

// A new strand on the offload pool of `ex`'s runtime, for work items that
// must run in order; none where there is no pool.
std::optional<Executor> offload_strand(const Executor& ex);

namespace detail {

// Counts one piece of work sent to a runtime's pool for as long as it lives
// (until its awaiting task has run again after it): a runtime's
// shutdown lets the tasks awaiting counted work have it back and end, rather
// than stopping the workers under them (Runtime::shutdown). Counts nothing
// on an executor that is not a runtime's pool.
class OffloadCount {
 public:
  explicit OffloadCount(const Executor& pool);
  OffloadCount(OffloadCount&& o) noexcept = default;
  OffloadCount& operator=(OffloadCount&&) = delete;
  ~OffloadCount();

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Runs `work` on `where` and completes the caller's wait on its own
// executor. The caller's frame stays suspended until then. (A plain
// function returning the operation, not a coroutine of its own.)
template <class Work>
Awaitable<void> run_elsewhere(const Executor& where, Work& work) {
  auto initiation = [&work](auto handler, Executor on) {
    auto resume = boost::asio::get_associated_executor(handler);
    boost::asio::post(on, [&work, resume, handler = std::move(handler), count = OffloadCount(on)]() mutable {
      work();
      // The count ends once the awaiting task has run again.
      boost::asio::post(resume, [handler = std::move(handler), count = std::move(count)]() mutable {
        std::move(handler)();
      });
    });
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable, where);
}

template <class F>
Awaitable<std::invoke_result_t<F&>> offload_on(std::optional<Executor> where, F f) {
  using R = std::invoke_result_t<F&>;
  if (!where) co_return f();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    auto work = [&] {
      try {
        f();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await run_elsewhere(*where, work);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    auto work = [&] {
      try {
        out.emplace(f());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await run_elsewhere(*where, work);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

}  // namespace detail

template <class F>
  requires std::is_invocable_v<F&>
Awaitable<std::invoke_result_t<F&>> offload(F f) {
  const Executor here = co_await boost::asio::this_coro::executor;
  co_return co_await detail::offload_on(offload_pool(here), std::move(f));
}

template <class F>
  requires std::is_invocable_v<F&>
Awaitable<std::invoke_result_t<F&>> offload(std::optional<Executor> serial, F f) {
  co_return co_await detail::offload_on(std::move(serial), std::move(f));
}

// `work` on the pool when it is `long_work`, else in place: for work whose
// length is known beforehand (the size of a document or an update), so that
// short work pays no hop between threads.
template <class F>
  requires std::is_invocable_v<F&>
Awaitable<std::invoke_result_t<F&>> offload_if(bool long_work, F f) {
  if (!long_work) co_return f();
  co_return co_await offload(std::move(f));
}

// Lets go of `value` (a buffer of megabytes, or what holds one) on the
// offload pool of `here`'s runtime, without waiting: unmapping a large
// block costs milliseconds, which a worker would take from its other
// connections. Outside a Runtime's workers it is let go here, at once.
template <class T>
void release_on_pool(const Executor& here, T value) {
  std::optional<Executor> pool = offload_pool(here);
  if (!pool) return;
  boost::asio::post(*pool, [held = std::move(value)]() mutable { T gone = std::move(held); });
}

}  // namespace qm::runtime
