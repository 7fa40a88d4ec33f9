// The time limit of one incoming message; see arrival_watch.hpp.
#include "qm/ipc/conn/arrival_watch.hpp"

namespace qm::ipc {

void ArrivalWatch::began(runtime::TimePoint now) {
  if (!end_) end_ = runtime::saturating_add(now, limit_);
}

ArrivalWatch::Verdict ArrivalWatch::step(runtime::TimePoint now) const {
  return end_ && now >= *end_ ? Verdict::too_slow : Verdict::wait;
}

}  // namespace qm::ipc
