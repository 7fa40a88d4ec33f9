// The pump's silence watch: the record of when the service was last heard
// from, and the task that closes a link once the service has gone quiet.
#pragma once

#include "qm/transport/any_stream.hpp"
#include "qm/transport/link_clock.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace qm::transport::detail {

// When the service was last heard from, as the reader sees it. Time spent
// not reading (while the upstream task has not taken the last message) does
// not count as silence: reading restarts the clock.
//
// Thread safety: atomics; written by the reader task and the control
// callback, read by the silence watch, all on the pump's strand today.
struct Hearing {
  explicit Hearing(std::shared_ptr<LinkClock> clock_) : clock(std::move(clock_)) { now(); }

  const std::shared_ptr<LinkClock> clock;
  std::atomic<bool> reading{false};
  std::atomic<runtime::TimePoint::rep> heard{0};
  // The watch gave up on the link and closed its socket.
  std::atomic<bool> expired{false};

  void now() { heard.store(clock->now().time_since_epoch().count()); }
  runtime::TimePoint last() const { return runtime::TimePoint(runtime::TimePoint::duration(heard.load())); }
};


// Ends a link whose service has gone quiet: once the reader has heard
// nothing for `limit` while reading, closes the connection, which ends a
// pending read and a write stuck on a service that no longer reads.
// `stream` is the link's connection, kept alive by the WebSocket it lies under.
// Goes by the hearing's clock.
Awaitable<void> watch_silence(std::shared_ptr<AnyStream> stream, std::shared_ptr<Hearing> hearing,
                              std::chrono::nanoseconds limit);

}  // namespace qm::transport::detail
