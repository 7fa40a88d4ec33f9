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
// - `thread_nice()`, `thread_slice()`: what the calling thread has now,
//   for tests and diagnostics; `thread_slice()` is zero where the kernel
//   keeps no slice per thread.
//
// Failures are values; none is fatal to a caller, which runs on with the
// scheduling it had.
#pragma once

#include <chrono>

#include "qm/platform/os_error.hpp"

namespace qm::platform {

OsResult<void> lower_thread_priority(int steps);
OsResult<int> thread_nice();

OsResult<void> request_short_slice(std::chrono::nanoseconds slice);
OsResult<std::chrono::nanoseconds> thread_slice();

std::chrono::nanoseconds thread_cpu_time();
void yield_cpu();

}  // namespace qm::platform
