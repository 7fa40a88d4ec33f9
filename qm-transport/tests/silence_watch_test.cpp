// The link's silence watch stepped by hand: no socket, no clock.
#include "qm/transport/silence_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using Verdict = SilenceWatch::Verdict;

TEST(SilenceWatch, GivesUpAfterALimitOfSilenceWhileReading) {
  struct Step {
    int at_ms;      // the look
    bool reading;   // what the reader shows
    int heard_ms;   // when it last heard from the service
    Verdict verdict;
    int next_ms;    // when the watch looks again (after listen)
  };
  const Step steps[] = {
      // Not reading: silence does not count, the next look a limit later.
      {0, false, 0, Verdict::listen, 100},
      {100, false, 0, Verdict::listen, 200},
      // Reading, heard 30 ms ago: looks again when the limit would be up.
      {200, true, 170, Verdict::listen, 270},
      // Heard again meanwhile.
      {270, true, 250, Verdict::listen, 350},
      {349, true, 250, Verdict::listen, 350},
      // A full limit without a word.
      {350, true, 250, Verdict::give_up, 350},
  };
  const runtime::TimePoint t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  SilenceWatch watch(100ms, t0);
  EXPECT_EQ(watch.next(), at(100));
  for (const Step& s : steps) {
    EXPECT_EQ(watch.step(at(s.at_ms), s.reading, at(s.heard_ms)), s.verdict) << "at " << s.at_ms;
    EXPECT_EQ(watch.next(), at(s.next_ms)) << "at " << s.at_ms;
  }
}

TEST(SilenceWatch, ALinkThatStartsSilentWhileReadingIsGivenUpAtOnce) {
  const runtime::TimePoint t0{};
  SilenceWatch watch(50ms, t0 + 200ms);
  EXPECT_EQ(watch.step(t0 + 200ms, true, t0), Verdict::give_up);
}

}  // namespace
}  // namespace qm::transport
