// The calling thread's scheduling against the process's other threads; see
// thread_priority.hpp.
#include "qm/platform/thread_priority.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// sched_setattr's argument (linux/sched/types.h, not in glibc's headers);
// the kernel reads as much of it as `size` says.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

OsResult<SchedAttr> own_attr() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return OsError::last();
  return attr;
}

constexpr int NICEST = 19;

}  // namespace

OsResult<int> thread_nice() {
  // -1 is a valid answer: only errno tells a failure.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (nice == -1 && errno != 0) return OsError::last();
  return nice;
}

OsResult<void> lower_thread_priority(int steps) {
  auto now = thread_nice();
  if (!now) return now.error();
  const int target = std::min(NICEST, *now + std::max(0, steps));
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), target) != 0) return OsError::last();
  return {};
}

OsResult<void> request_short_slice(std::chrono::nanoseconds slice) {
  auto attr = own_attr();
  if (!attr) return attr.error();
  // Only a normal thread's slice is asked for; the policy and nice value
  // are the thread's own, passed back unchanged.
  if (attr->sched_policy != SCHED_OTHER) return {};
  attr->size = sizeof(SchedAttr);
  attr->sched_flags = 0;
  attr->sched_runtime = static_cast<std::uint64_t>(std::max<std::int64_t>(0, slice.count()));
  if (::syscall(SYS_sched_setattr, 0, &*attr, 0) != 0) return OsError::last();
  return {};
}

OsResult<std::chrono::nanoseconds> thread_slice() {
  auto attr = own_attr();
  if (!attr) return attr.error();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(attr->sched_runtime));
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  // The calling thread's own clock cannot fail.
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void yield_cpu() { ::sched_yield(); }

}  // namespace qm::platform
