// The link's silence watch; see silence_watch.hpp.
#include "qm/transport/silence_watch.hpp"

namespace qm::transport {

SilenceWatch::Verdict SilenceWatch::step(runtime::TimePoint now, bool reading, runtime::TimePoint heard) {
  if (!reading) {
    next_ = runtime::saturating_add(now, limit_);
    return Verdict::listen;
  }
  const runtime::Nanos quiet = now - heard;
  if (quiet >= limit_) return Verdict::give_up;
  next_ = now + (limit_ - quiet);
  return Verdict::listen;
}

}  // namespace qm::transport
