// The Runtime: its worker threads, each with an io_context of its own, the
// offload pool and the main thread's context; see runtime.hpp.
#include "qm/runtime/runtime.hpp"

#include "qm/platform/thread_priority.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/worker_group.hpp"
#include "qm/runtime/worker_turn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace qm::runtime {

using detail::log_line;
using detail::OffloadCounter;
using detail::WorkerContexts;
using detail::WorkerGroup;

// One io_context per worker thread rather than one context shared by all:
// in a shared context Asio hands the reactor from thread to thread, and a
// request-reply exchange on one connection then wakes both threads (a futex
// and a reactor interrupt for every message). A context of its own per
// thread runs each connection's reads, requests and replies on one thread.
// What would hold a worker for long goes to the offload pool (offload.hpp),
// a context shared by threads of its own.
struct Runtime::Impl {
  explicit Impl(unsigned n) : group(std::make_shared<WorkerContexts>()), pool(static_cast<int>(n)), main(1) {
    for (unsigned i = 0; i < n; ++i) {
      workers.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*workers.back()));
      group->contexts.push_back(workers.back().get());
    }
    group->pool = &pool;
    offloaded = asio::use_service<OffloadCounter>(pool).count;
    group->placed = std::make_unique<std::atomic<std::size_t>[]>(n);
    guards.push_back(asio::make_work_guard(pool));
    for (auto& ctx : workers) {
      asio::use_service<WorkerGroup>(*ctx).group = group;
      // A context makes its reactor (an epoll and an eventfd descriptor) on
      // first use; a first connection on a worker must not need descriptors
      // the process may be out of by then. A timer makes it now.
      asio::steady_timer make_reactor(*ctx);
    }
  }

  std::shared_ptr<WorkerContexts> group;
  std::vector<std::unique_ptr<asio::io_context>> workers;
  asio::io_context pool;
  asio::io_context main;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::shared_ptr<std::atomic<std::size_t>> offloaded;
  bool stopped = false;
};

namespace {

// A worker that wakes for a small request takes the CPU from long work at
// once, rather than at the end of the running thread's slice (up to about
// 3 ms): the workers ask for short slices, and the pool's threads run at a
// lower weight, so that a worker waking beside them is the one the
// scheduler owes time to. Long work then takes longer only while the CPUs
// are all busy. Where the kernel refuses either, the thread runs on as it
// was.
void prepare_worker_thread() { (void)platform::request_short_slice(WORKER_SLICE); }
void prepare_pool_thread() { (void)platform::lower_thread_priority(POOL_NICE_STEPS); }

// Runs `body` (which runs the context) until it returns; a handler that
// throws is logged and the context runs on.
template <class Body>
void run_logging_throws(Body body) {
  for (;;) {
    try {
      body();
      return;
    } catch (const std::exception& e) {
      log_line(std::string("runtime: a handler threw: ") + e.what());
    } catch (...) {
      log_line("runtime: a handler threw");
    }
  }
}

void run_context(asio::io_context& ctx) {
  run_logging_throws([&] { ctx.run(); });
}

// A worker runs its handlers one at a time and, between two, gives its CPU
// away once it has kept it through a whole WORKER_TURN (worker_turn.hpp).
void run_worker_context(asio::io_context& ctx) {
  auto wall = [] { return Clock::now().time_since_epoch(); };
  WorkerTurn turn(WORKER_TURN, wall(), platform::thread_cpu_time());
  run_logging_throws([&] {
    while (ctx.run_one() != 0) {
      const Nanos now = wall();
      if (!turn.due(now) || !turn.ran_through(now, platform::thread_cpu_time())) continue;
      platform::yield_cpu();
      turn.restart(wall(), platform::thread_cpu_time());
    }
  });
}
}  // namespace

Runtime::Runtime(unsigned worker_threads) : impl_(std::make_unique<Impl>(worker_threads == 0 ? 1 : worker_threads)) {
  for (auto& ctx : impl_->workers) {
    impl_->threads.emplace_back([ctx = ctx.get()] {
      prepare_worker_thread();
      run_worker_context(*ctx);
    });
  }
  for (std::size_t i = 0; i < impl_->workers.size(); ++i) {
    impl_->threads.emplace_back([pool = &impl_->pool] {
      prepare_pool_thread();
      run_context(*pool);
    });
  }
}

Runtime::~Runtime() {
  if (impl_) shutdown();
}

Executor Runtime::executor() const { return impl_->workers.front()->get_executor(); }
Executor Runtime::main_executor() const { return impl_->main.get_executor(); }

void Runtime::block_on(Awaitable<void> main) {
  auto& ctx = impl_->main;
  std::exception_ptr err;
  bool done = false;
  ctx.restart();
  auto guard = asio::make_work_guard(ctx);
  asio::co_spawn(asio::make_strand(ctx), std::move(main), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  while (!done) ctx.run_one();
  if (err) std::rethrow_exception(err);
}

void Runtime::shutdown(Nanos grace, Nanos offload_limit) {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  abort_all_tasks(executor());
  abort_all_tasks(main_executor());
  const TimePoint start = Clock::now();
  const TimePoint deadline = saturating_add(start, grace);
  const TimePoint offload_deadline = std::max(deadline, saturating_add(start, offload_limit));
  auto offload_busy = [&] { return impl_->offloaded->load(std::memory_order_acquire) > 0; };
  impl_->main.restart();
  while (live_task_count(executor()) + live_task_count(main_executor()) > 0) {
    // A task awaiting offloaded work ends once it has the work back: wait
    // for that past the grace, within the limit.
    const TimePoint now = Clock::now();
    if (now >= deadline && (!offload_busy() || now >= offload_deadline)) break;
    impl_->main.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The pool finishes the work it was given (nothing waits for it any more);
  // the workers stop where they are.
  impl_->guards.clear();
  for (auto& ctx : impl_->workers) ctx->stop();
  impl_->main.stop();
  const std::size_t worker_threads = impl_->workers.size();
  for (std::size_t i = 0; i < worker_threads; ++i) impl_->threads[i].join();
  // Work given to the pool just before the tasks ended (a large reply
  // being framed, say) may still run, the more so as the pool's threads run
  // below everything else: it gets until the limit to end.
  while (offload_busy() && Clock::now() < offload_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (offload_busy()) {
    // Work that outlasted the limit holds a pool thread: the stop does not
    // wait for it. Its threads run on, and the contexts it uses (the pool,
    // and the workers it posts its results to) stay allocated for them.
    for (std::size_t i = worker_threads; i < impl_->threads.size(); ++i) impl_->threads[i].detach();
    impl_->threads.clear();
    (void)impl_.release();
    return;
  }
  for (std::size_t i = worker_threads; i < impl_->threads.size(); ++i) impl_->threads[i].join();
  impl_->threads.clear();
}

}  // namespace qm::runtime
