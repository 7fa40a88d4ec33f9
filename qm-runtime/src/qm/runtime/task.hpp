// Abortable tasks: coroutines started on a strand, with a handle that can
// abort them from any thread and wait for their end.
//
//   TaskHandle h = spawn(ex, run_writer(std::move(rx), sock), "writer");
//   ...
//   h.abort();                    // from any thread
//   co_await h.join();            // optional: wait until it has unwound
//
// Guarantees:
// - `spawn` runs the coroutine on a new strand of the executor's context;
//   `spawn_on` on the given executor, which must be a strand (or a context
//   run by one thread) so that the task never runs on two threads at once.
// - `abort()` posts a terminal cancellation to the task's strand. The await
//   the task is suspended in (any wait of this module, timers, sockets, any
//   Asio operation that supports per-operation cancellation) completes with
//   `operation_aborted`, which is thrown, and every later co_await throws
//   the same: the task unwinds through its destructors (RAII releases
//   permits, guards, queue handles, subscriptions). An abort that arrives
//   before the task first runs stops it at its first await. Aborting an
//   ended task does nothing.
// - Dropping or `detach()`ing every handle does not stop the task: it runs
//   on to its end. Use `ScopedTask` to abort on scope exit instead.
// - Every task has a completion handler: an exception escaping the task is
//   written to the task log (see `set_task_log`) with the task's name and
//   ends only that task; an abort's own `operation_aborted` is not logged.
// - The handle is `Selectable` (`ready()`: the task has ended).
// - Spawned coroutines must own what they use (take arguments by value, or
//   shared_ptr): the caller's frame may be gone by the time they run. A
//   coroutine lambda's captures live in the lambda object, not in its
//   frame: spawn such a lambda itself (`spawn(ex, [x] () -> Awaitable<void>
//   {...})`, the callable overloads below keep it alive for the whole task),
//   never the awaitable it returned.
//
// Thread safety: handles may be copied and used from any thread.
#pragma once

#include "qm/runtime/wait.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <utility>

namespace qm::runtime {

enum class TaskEnd {
  completed,  // the coroutine returned
  aborted,    // it unwound after abort()
  failed,     // an exception escaped (logged)
};

class TaskHandle final : public Selectable {
 public:
  struct State;

  TaskHandle() = default;  // refers to no task: finished, abort does nothing

  // Requests the task's abort; safe from any thread, any number of times.
  void abort() const;
  // True once the task has ended (its completion handler has run).
  bool finished() const;
  // Waits until the task has ended and tells how. Cancelling the join does
  // not abort the task. An empty handle answers `completed` at once.
  Awaitable<TaskEnd> join() const;
  // Drops this handle; the task runs on.
  void detach() { st_.reset(); }
  explicit operator bool() const { return st_ != nullptr; }

  bool ready() const override { return finished(); }

 private:
  friend TaskHandle spawn_on(Executor, Awaitable<void>, std::string_view);
  explicit TaskHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void attach(const std::shared_ptr<detail::Waiter>& w) override;
  void detach(const detail::Waiter* w) noexcept override;
  std::shared_ptr<State> st_;
};

// Starts `task` on a new strand of `ex`'s execution context (an io_context).
TaskHandle spawn(Executor ex, Awaitable<void> task, std::string_view name = "task");
// Starts `task` on `strand` itself (for tasks that must share a strand).
TaskHandle spawn_on(Executor strand, Awaitable<void> task, std::string_view name = "task");

namespace detail {
template <class F>
Awaitable<void> call_owned(F f) {
  co_await f();
}
}  // namespace detail

// The same for a callable returning Awaitable<void> (a coroutine lambda,
// possibly with captures): the callable is kept alive until the task ends.
template <class F>
  requires std::is_invocable_r_v<Awaitable<void>, F&>
TaskHandle spawn(Executor ex, F f, std::string_view name = "task") {
  return spawn(std::move(ex), detail::call_owned(std::move(f)), name);
}
template <class F>
  requires std::is_invocable_r_v<Awaitable<void>, F&>
TaskHandle spawn_on(Executor strand, F f, std::string_view name = "task") {
  return spawn_on(std::move(strand), detail::call_owned(std::move(f)), name);
}

// A new strand on `ex`'s io_context (not nested in `ex` when `ex` is itself
// a strand): for tasks that must share one strand, e.g. everything touching
// one Beast stream. For the executor of a Runtime's worker (not a strand on
// it), the next worker's context in turn (runtime.hpp).
Executor new_strand(const Executor& ex);

// Where connections go: each holds a place on its worker for its life
// (`hold_place` on its strand), and a new one gets a strand on the worker
// holding the fewest places (`least_placed_strand`; the first of them on a
// tie). Connections thus spread over the workers by how many are alive on
// each, however they arrive and whatever other tasks are started
// meanwhile; the tasks a connection starts from its strand stay on its
// worker. Outside a Runtime's workers: a new strand, counted nowhere.
class Placement {
 public:
  Placement(Placement&&) noexcept = default;
  Placement& operator=(Placement&&) = delete;
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement();

 private:
  friend Placement hold_place(const Executor& strand);
  Placement(std::shared_ptr<void> group, std::size_t worker);
  std::shared_ptr<void> group_;  // none: counted nowhere (or moved from)
  std::size_t worker_ = 0;
};

// A new strand on the worker of `ex`'s runtime holding the fewest places.
Executor least_placed_strand(const Executor& ex);
// Counts one place on the worker `strand` runs on, until dropped.
Placement hold_place(const Executor& strand);
// The live places on each worker of `ex`'s runtime, in worker order; empty
// outside a Runtime.
std::vector<std::size_t> placements(const Executor& ex);

// A task handle that aborts its task when destroyed or reassigned.
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(TaskHandle h) : h_(std::move(h)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  ~ScopedTask() { h_.abort(); }

  const TaskHandle& handle() const { return h_; }
  // Gives up ownership: the task is no longer aborted by this object.
  TaskHandle release() { return std::exchange(h_, TaskHandle()); }

 private:
  TaskHandle h_;
};

// Where the lines about failed tasks go (one line per call, no newline).
// The default writes the line and a newline to standard error. Set it once
// at start-up, before spawning.
void set_task_log(std::function<void(std::string_view)> sink);

// The number of tasks spawned on `ex`'s context that have not ended yet.
std::size_t live_task_count(const Executor& ex);

// Aborts every task spawned on `ex`'s context that has not ended yet.
void abort_all_tasks(const Executor& ex);

}  // namespace qm::runtime
