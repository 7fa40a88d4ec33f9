// The daemon's runtime: worker threads (two in production), each driving an
// io_context of its own; an offload pool of as many threads for long work
// (offload.hpp); and a further context that only the main thread drives,
// inside `block_on`.
//
//   Runtime rt(2);
//   int code = rt.block_on(run_daemon(rt, config));
//
// - The workers run in short scheduler slices and the pool's threads at a
//   lower priority (WORKER_SLICE, POOL_NICE_STEPS): a worker that wakes for
//   a small request gets a CPU at once, not once the long work beside it
//   has ended its slice. A worker that has run handlers without a break
//   for a WORKER_TURN yields its CPU to any thread waiting for it (the
//   other worker, put on the same CPU by the scheduler, or a client).
// - `executor()` is where tasks run (`spawn(rt.executor(), ...)`). It is the
//   first worker's context, but every task or strand made from it (`spawn`,
//   `new_strand`) goes to the next worker in turn, so that the daemon's own
//   tasks spread over the threads; a task started from a strand on a worker
//   stays on that worker. Connections go to the worker serving the fewest
//   (`least_placed_strand`, `hold_place` in task.hpp). `live_task_count` and
//   `abort_all_tasks` cover every worker.
// - `main_executor()` belongs to the main thread's context: a task or stream
//   created there (the signal streams, the main task's timers) runs only
//   while the main thread is inside `block_on`.
// - `block_on` starts its awaitable on a strand of the main context, drives
//   that context until the awaitable has finished, and returns its result or
//   rethrows its exception. It may be called several times, one after the
//   other, from the thread that owns the Runtime.
// - `shutdown()` (also run by the destructor) aborts every task still alive
//   on either context, lets them unwind for at most `grace`, then stops the
//   workers and joins them. A task awaiting work on the offload pool only
//   sees its abort once the work is done (offload.hpp): while such work is
//   in flight, the wait goes on past `grace`, up to `offload_limit`. Work
//   still running after that is left to end with the process: its threads
//   are not joined, and the contexts it reports back to are never freed.
#pragma once

#include "qm/runtime/duration.hpp"
#include "qm/runtime/wait.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace qm::runtime {

// The scheduling of the Runtime's threads (thread_priority.hpp): the slice
// each worker asks for, and how many steps of nice value the offload pool's
// threads run below the thread that made the Runtime.
inline constexpr std::chrono::microseconds WORKER_SLICE{200};
inline constexpr int POOL_NICE_STEPS = 10;
// How long a worker keeps its CPU, running handlers without a break, before
// it lets a thread waiting for that CPU run (worker_turn.hpp).
inline constexpr std::chrono::microseconds WORKER_TURN{500};

// How long a shutdown waits, at most, for offloaded work in flight.
inline constexpr std::chrono::seconds OFFLOAD_SHUTDOWN_LIMIT{2};

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  Executor main_executor() const;

  void block_on(Awaitable<void> main);

  template <class T>
  T block_on(Awaitable<T> main) {
    std::optional<T> out;
    block_on(store(std::move(main), out));
    return std::move(*out);
  }

  void shutdown(Nanos grace = std::chrono::seconds(2), Nanos offload_limit = OFFLOAD_SHUTDOWN_LIMIT);

  struct Impl;

 private:
  template <class T>
  static Awaitable<void> store(Awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
  }
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::runtime
