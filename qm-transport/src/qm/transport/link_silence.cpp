/*
 * Sleeps from look to look on the link's clock while the verdict is to listen, then marks the link
 * expired and closes its connection.
 */
#include "qm/transport/link_silence.hpp"

#include "qm/transport/silence_watch.hpp"

namespace qm::transport::detail {

Awaitable<void> watch_silence(std::shared_ptr<AnyStream> stream, std::shared_ptr<Hearing> hearing,
                              std::chrono::nanoseconds limit) {
  LinkClock& clock = *hearing->clock;
  SilenceWatch watch(limit, clock.now());
  // The first look comes at once: a link may start out reading.
  SilenceWatch::Verdict verdict = watch.step(clock.now(), hearing->reading.load(), hearing->last());
  while (verdict == SilenceWatch::Verdict::listen) {
    co_await clock.sleep_until(watch.next());
    verdict = watch.step(clock.now(), hearing->reading.load(), hearing->last());
  }
  // Set before the close, so that the pump, woken by the read or write this breaks, reports the
  // silence and not the I/O error.
  hearing->expired.store(true);
  error_code ignored;
  stream->close(ignored);
}

}  // namespace qm::transport::detail
