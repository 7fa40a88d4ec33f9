// The pacing of failed accepts stepped by hand: no listener, no clock.
#include "qm/ipc/conn/accept_failures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;

TEST(AcceptFailures, OneLinePerWindowCountingTheFailuresItStandsFor) {
  struct Step {
    int at_ms;          // when the accept failed; -1: an accept worked
    const char* line;   // what to log, nullptr for nothing
  };
  const Step steps[] = {
      {0, "ipc: accept failed: Too many open files"},
      {50, nullptr},
      {100, nullptr},
      {9'999, nullptr},
      // The window has passed: this failure and the three unreported ones.
      {10'000, "ipc: accept failed: Too many open files (4 times)"},
      {10'050, nullptr},
      // A working accept makes the next failure news at once.
      {-1, nullptr},
      {10'100, "ipc: accept failed: Too many open files"},
  };
  AcceptFailures failures;
  const runtime::TimePoint t0{};
  for (const Step& s : steps) {
    if (s.at_ms < 0) {
      failures.succeeded();
      continue;
    }
    const runtime::TimePoint now = t0 + std::chrono::milliseconds(s.at_ms);
    const std::optional<std::string> line = failures.failed("Too many open files", now);
    EXPECT_EQ(line, s.line ? std::optional<std::string>(s.line) : std::nullopt) << "at " << s.at_ms;
    // Whether logged or not, the loop pauses before the next accept.
    EXPECT_EQ(failures.next(), now + ACCEPT_PAUSE) << "at " << s.at_ms;
  }
}

}  // namespace
}  // namespace qm::ipc
