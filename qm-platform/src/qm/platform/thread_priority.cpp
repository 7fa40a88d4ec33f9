// The calling thread's scheduling against the process's other threads; see
// thread_priority.hpp.
#include "qm/platform/thread_priority.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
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

namespace {

timespec to_timespec(std::chrono::nanoseconds d) {
  return timespec{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
}

// The armed YieldTimer of this thread, as its signal handler sees it. The
// thread writes it only with the handler kept out (`armed` cleared first,
// set last); the handler runs on this thread alone.
struct ArmedTurn {
  volatile std::sig_atomic_t armed = 0;
  timer_t id{};
  std::chrono::nanoseconds every{0}, interval{0}, cpu_at{0};
};
thread_local ArmedTurn armed_turn;
thread_local std::uint64_t turns_by_timer = 0;
thread_local std::uint64_t yields_by_timer = 0;

void start_turn(ArmedTurn& t, std::chrono::nanoseconds interval) {
  t.interval = interval;
  t.cpu_at = thread_cpu_time();
  const itimerspec once{timespec{0, 0}, to_timespec(interval)};
  ::timer_settime(t.id, 0, &once, nullptr);
}

// Everything here is async-signal-safe: clock_gettime, sched_yield and
// timer_settime, on this thread's own variables.
void on_turn_signal(int) {
  const int saved = errno;
  ArmedTurn& t = armed_turn;
  if (t.armed) {
    ++turns_by_timer;
    const TurnStep step = turn_step(t.every, t.interval, thread_cpu_time() - t.cpu_at);
    if (step.yield) {
      ::sched_yield();
      ++yields_by_timer;
    }
    start_turn(t, step.next);
  }
  errno = saved;
}

// The signal of every YieldTimer: one of the real-time signals past those
// the C library keeps for itself, handled once for the process.
int yield_signal() {
  static const int signo = [] {
    const int n = SIGRTMIN + 2;
    struct sigaction action{};
    action.sa_handler = on_turn_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(n, &action, nullptr);
    return n;
  }();
  return signo;
}

}  // namespace

OsResult<YieldTimer> YieldTimer::for_this_thread(std::chrono::nanoseconds every) {
  const int signo = yield_signal();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  if (const int e = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr); e != 0) return OsError::from(e);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signo;
  event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, not named by this C library
  timer_t id{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &id) != 0) return OsError::last();
  return YieldTimer(id, every);
}

YieldTimer::YieldTimer(YieldTimer&& other) noexcept : id_(other.id_), every_(other.every_) { other.owned_ = false; }

YieldTimer::~YieldTimer() {
  if (!owned_) return;
  disarm();
  ::timer_delete(static_cast<timer_t>(id_));
}

void YieldTimer::arm() {
  if (!owned_) return;
  ArmedTurn& t = armed_turn;
  t.armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t.id = static_cast<timer_t>(id_);
  t.every = every_;
  start_turn(t, every_);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t.armed = 1;
}

void YieldTimer::disarm() {
  if (!owned_) return;
  ArmedTurn& t = armed_turn;
  if (t.id != static_cast<timer_t>(id_)) return;
  t.armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const itimerspec off{};
  ::timer_settime(static_cast<timer_t>(id_), 0, &off, nullptr);
}

bool YieldTimer::armed() const { return owned_ && armed_turn.armed != 0 && armed_turn.id == static_cast<timer_t>(id_); }

std::uint64_t timer_turns() { return turns_by_timer; }
std::uint64_t timer_yields() { return yields_by_timer; }

}  // namespace qm::platform
