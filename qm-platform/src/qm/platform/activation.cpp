// Socket-activation environment; see activation.hpp.
#include "qm/platform/activation.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qm::platform {

namespace {
// Decimal text with the sign rules of the two variables; nothing but digits
// after the sign, no spaces, no empty digit run.
bool parse_decimal(const char* text, bool allow_minus, std::int64_t max_magnitude_pos,
                   std::int64_t max_magnitude_neg, std::int64_t* out) {
  if (text == nullptr) return false;
  bool negative = false;
  if (*text == '+') {
    ++text;
  } else if (*text == '-' && allow_minus) {
    negative = true;
    ++text;
  }
  if (*text == '\0') return false;
  // The magnitude is checked against its own sign's limit before negation, so "-2147483648" fits a
  // signed 32-bit range while "2147483648" does not.
  std::int64_t limit = negative ? max_magnitude_neg : max_magnitude_pos;
  std::int64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + (*text - '0');
    // Checking after every digit keeps the arithmetic in range: with limits near 2^32 at most,
    // value * 10 + 9 stays far below the 64-bit maximum however long the text is.
    if (value > limit) return false;
  }
  *out = negative ? -value : value;
  return true;
}
}  // namespace

std::optional<int> parse_listen_environment(const char* listen_pid, const char* listen_fds, pid_t self) {
  std::int64_t pid = 0, fds = 0;
  if (!parse_decimal(listen_pid, false, UINT32_MAX, 0, &pid)) return std::nullopt;
  if (!parse_decimal(listen_fds, true, INT32_MAX, std::int64_t{INT32_MAX} + 1, &fds)) return std::nullopt;
  // A negative count such as "-1" parses successfully and is turned away here, together with zero.
  if (fds < 1) return std::nullopt;
  // The comparison is done in 64 bits, so a LISTEN_PID of 4294967295 cannot wrap to -1 and match a
  // negative `self`.
  if (self < 0 || pid != static_cast<std::int64_t>(self)) return std::nullopt;
  return static_cast<int>(fds);
}

std::optional<int> listen_fds_for_this_process() {
  return parse_listen_environment(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
}

OsResult<std::vector<int>> launch_activate_socket(std::string_view) { return OsError::from(ESRCH); }

}  // namespace qm::platform
