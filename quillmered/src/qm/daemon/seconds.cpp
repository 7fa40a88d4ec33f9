// Seconds as a `Duration`; see seconds.hpp.
#include "qm/daemon/seconds.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace qm::daemon {

std::optional<Duration> duration_from_seconds(double seconds) {
  constexpr double two_to_64 = 18446744073709551616.0;
  if (std::isnan(seconds) || seconds < 0 || seconds >= two_to_64) return std::nullopt;  // inf >= 2^64
  const double whole = std::floor(seconds);
  const double fraction = seconds - whole;  // exact
  std::uint64_t secs = static_cast<std::uint64_t>(whole);
  // fraction = m * 2^e exactly, with m below 2^53; nanos = m * 1e9 / 2^-e,
  // rounded to nearest, ties to even.
  std::uint64_t nanos = 0;
  if (fraction > 0) {
    int e = 0;
    double m = std::frexp(fraction, &e);  // fraction = m * 2^e, 0.5 <= m < 1
    auto mantissa = static_cast<unsigned __int128>(std::ldexp(m, 53));
    int shift = 53 - e;  // fraction = mantissa / 2^shift, shift >= 54
    if (shift < 120) {
      unsigned __int128 scaled = mantissa * 1'000'000'000u;
      unsigned __int128 quotient = scaled >> shift;
      unsigned __int128 remainder = scaled - (quotient << shift);
      unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
      nanos = static_cast<std::uint64_t>(quotient);
    }
  }
  if (nanos >= 1'000'000'000) {
    if (secs == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++secs;
    nanos -= 1'000'000'000;
  }
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

}  // namespace qm::daemon
