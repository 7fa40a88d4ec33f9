// The time limit of one incoming message as a state machine that owns no
// clock: a message must be whole within the limit once its first bytes have
// arrived. Stepped with the time, it says whether to keep reading or to
// refuse the message as too slow, and when it wants to look again; the
// socket's timer only sleeps until `next()`. Before the message begins there
// is nothing to watch: a connection may stay idle between messages as long
// as it likes.
#pragma once

#include <optional>

#include "qm/runtime/duration.hpp"

namespace qm::ipc {

class ArrivalWatch {
 public:
  enum class Verdict {
    wait,      // not begun, or still within the limit
    too_slow,  // the message has taken the whole limit: refuse it
  };

  explicit ArrivalWatch(runtime::Nanos limit) : limit_(limit) {}

  // The message's first bytes arrived at `now`; later calls keep the first
  // instant (the limit covers the whole message).
  void began(runtime::TimePoint now);
  bool begun() const { return end_.has_value(); }

  // The look at `now`.
  Verdict step(runtime::TimePoint now) const;

  // When the limit is up (TimePoint::max() before the message begins).
  runtime::TimePoint next() const { return end_.value_or(runtime::TimePoint::max()); }

 private:
  runtime::Nanos limit_;
  std::optional<runtime::TimePoint> end_;
};

}  // namespace qm::ipc
