// How the kernel's scheduler weighs the calling thread against the
// process's other threads: the worker threads, which answer small requests,
// must get a CPU back within a fraction of a millisecond of waking, while the
// offload pool's threads run long work (hundreds of milliseconds at a time)
// that can yield the CPU to a waking worker at no cost but its own
// lateness.
//
// - `lower_thread_priority(steps)`: raises the calling thread's nice value
//   by `steps` (at most to 19), for that thread alone (Linux applies
//   setpriority to one thread when given a thread id). A thread's weight
//   then counts for less against the workers' whenever both want a CPU;
//   the process's standing against other processes is its own workers'.
// - `request_short_slice(slice)`: asks that the calling thread run in
//   slices of `slice` (sched_setattr's runtime for a normal thread, Linux
//   6.12 and later). The scheduler lets a waking thread with a shorter
//   slice preempt the running one at once instead of letting that one end
//   its slice (about 3 ms by default on a machine of eight cores). A
//   thread with a short slice gets no more CPU than another, only sooner.
//   Kernels without custom slices accept the call and ignore it.
// - `thread_cpu_time()`: CPU time the calling thread has used so far.
//   `yield_cpu()`: lets another thread that is waiting for this CPU run
//   first (sched_yield); returns at once when none is.
// - `YieldTimer`: for long work with no point of its own to yield at. Made
//   on a thread, and while armed, it makes that thread yield its CPU every
//   `every` of wall time that it spent on the CPU: a timer signals that
//   thread alone and the signal's handler decides (`turn_step`) and calls
//   sched_yield. The signal interrupts what the thread waits for in the
//   kernel: system calls are restarted where the kernel allows, and the
//   daemon's own loops retry the rest on EINTR. A thread that got little
//   of the CPU between two signals is signalled less and less often (up
//   to YIELD_TIMER_LONGEST apart), so that one starved by a busy machine
//   still finishes a system call that each signal would start over.
//   `timer_turns()` counts the signals the calling thread has taken,
//   `timer_yields()` the yields among them. One armed timer per thread.
// - `thread_nice()`, `thread_slice()`: what the calling thread has now,
//   for tests and diagnostics; `thread_slice()` is zero where the kernel
//   keeps no slice per thread.
//
// Failures are values; none is fatal to a caller, which runs on with the
// scheduling it had.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "qm/platform/os_error.hpp"

namespace qm::platform {

OsResult<void> lower_thread_priority(int steps);
OsResult<int> thread_nice();

OsResult<void> request_short_slice(std::chrono::nanoseconds slice);
OsResult<std::chrono::nanoseconds> thread_slice();

std::chrono::nanoseconds thread_cpu_time();
void yield_cpu();

// The longest a YieldTimer's signals come apart.
inline constexpr std::chrono::nanoseconds YIELD_TIMER_LONGEST = std::chrono::milliseconds(64);

// What a YieldTimer's signal does: `used` is the CPU time the thread had
// since the last signal (or the arming), `interval` the wall time between
// them. A thread on the CPU for at least 7/8 of it yields, and its next
// signal comes `every` later; one that was on it less had let others run
// already and does not, and its next signal comes twice as late, up to
// YIELD_TIMER_LONGEST.
struct TurnStep {
  bool yield;
  std::chrono::nanoseconds next;
};
constexpr TurnStep turn_step(std::chrono::nanoseconds every, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds used) {
  if (used * 8 >= interval * 7) return {true, every};
  return {false, std::min(interval * 2, std::max(every, YIELD_TIMER_LONGEST))};
}

class YieldTimer {
 public:
  static OsResult<YieldTimer> for_this_thread(std::chrono::nanoseconds every);
  YieldTimer(YieldTimer&& other) noexcept;
  YieldTimer& operator=(YieldTimer&&) = delete;
  ~YieldTimer();

  void arm();
  void disarm();
  bool armed() const;

 private:
  YieldTimer(void* id, std::chrono::nanoseconds every) : id_(id), every_(every) {}
  void* id_;  // the timer_t (the first one made is 0)
  bool owned_ = true;  // false once moved from
  std::chrono::nanoseconds every_;
};

std::uint64_t timer_turns();
std::uint64_t timer_yields();

}  // namespace qm::platform
