// The writer's stall watch; see stall_watch.hpp.
#include "qm/ipc/conn/stall_watch.hpp"

#include <algorithm>

namespace qm::ipc {

// A 10 s limit gives looks 2.5 s apart. The floor on the period keeps next() moving for limits
// under 4 ns.
StallWatch::StallWatch(runtime::Nanos limit, runtime::TimePoint now, Sample first)
    : limit_(std::max(limit, runtime::Nanos(1))),
      period_(std::max(limit_ / 4, runtime::Nanos(1))),
      seen_written_(first.bytes_written),
      seen_unread_(first.unread_bytes),
      since_(now),
      last_(now) {}

StallWatch::Verdict StallWatch::step(runtime::TimePoint now, Sample sample) {
  last_ = now;
  const bool moved = sample.bytes_written != seen_written_ || sample.unread_bytes != seen_unread_;
  // Movement restarts the wait but never clears `stalled_`, so `close` is returned at most once.
  // With a 10 s limit and nothing moving, close comes at 10 s and drop at 20 s.
  if (moved || !(stalled_ || sample.queue_full)) {
    seen_written_ = sample.bytes_written;
    seen_unread_ = sample.unread_bytes;
    since_ = now;
    return Verdict::keep;
  }
  if (now - since_ < limit_) return Verdict::keep;
  if (stalled_) return Verdict::drop;
  stalled_ = true;
  since_ = now;
  return Verdict::close;
}

}  // namespace qm::ipc
