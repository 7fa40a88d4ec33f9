// The silence watch of a link as a state machine that owns no clock: stepped
// with the time and what the reader shows (whether it is reading, and when it
// last heard from the service), it says whether to keep listening or to give
// the link up, and when it wants to look again. Time spent not reading (the
// upstream task has not taken the last message yet) is not silence: the
// reader restarts its clock when it reads again.
#pragma once

#include "qm/runtime/duration.hpp"

namespace qm::transport {

class SilenceWatch {
 public:
  enum class Verdict {
    listen,   // heard recently enough, or not reading
    give_up,  // nothing heard for the limit while reading: close the link
  };

  SilenceWatch(runtime::Nanos limit, runtime::TimePoint now) : limit_(limit), next_(runtime::saturating_add(now, limit)) {}

  // The look at `now`: `heard` is when the reader last heard from the
  // service (only read while `reading`).
  Verdict step(runtime::TimePoint now, bool reading, runtime::TimePoint heard);

  // When to look again.
  runtime::TimePoint next() const { return next_; }

 private:
  runtime::Nanos limit_;
  runtime::TimePoint next_;
};

}  // namespace qm::transport
