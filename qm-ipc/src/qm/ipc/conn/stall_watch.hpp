// The stall watch of a connection's writer as a state machine that owns no
// clock: stepped with the time and what the socket and the queue show, it
// says whether to keep going, to close the client (1008) or to drop its
// socket, and when it wants to look again. The writer's watch task only
// sleeps until `next()`.
//
// Progress is a piece of a message written, or the client taking some of
// what the socket holds: the stream wakes a writer only once most of its
// buffer is read, so a client reading slowly may see no piece written for a
// while, but never an unchanged socket. A client is stalled when nothing has
// moved for `limit` with its queue full all along; once stalled, it is
// dropped when nothing moves for another `limit`, whatever its queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qm/runtime/duration.hpp"

namespace qm::ipc {

class StallWatch {
 public:
  // What the writer's socket and queue show at one look.
  struct Sample {
    std::uint64_t bytes_written = 0;
    std::size_t unread_bytes = 0;
    bool queue_full = false;
    friend bool operator==(const Sample&, const Sample&) = default;
  };

  enum class Verdict {
    keep,   // nothing to do
    close,  // stalled: close the client with 1008 (counted and logged once)
    drop,   // stalled and still nothing moved: drop the socket
  };

  // `limit` below 1 ns counts as 1 ns. Looks four times per limit, so a
  // stall is seen within 1.25 limits.
  StallWatch(runtime::Nanos limit, runtime::TimePoint now, Sample first);

  // The look at `now` (no earlier than next()).
  Verdict step(runtime::TimePoint now, Sample sample);

  // When to look again.
  runtime::TimePoint next() const { return last_ + period_; }
  runtime::Nanos limit() const { return limit_; }
  bool stalled() const { return stalled_; }

 private:
  runtime::Nanos limit_;
  runtime::Nanos period_;
  std::uint64_t seen_written_;
  std::size_t seen_unread_;
  runtime::TimePoint since_;
  runtime::TimePoint last_;
  bool stalled_ = false;
};

}  // namespace qm::ipc
