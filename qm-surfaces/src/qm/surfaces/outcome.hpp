// The failure value of the surfaces: a plain-English message that the caller
// wraps in its own error (an edit operation's index and code, a view's
// error body). Every expected failure of this module travels as a value.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace qm::surfaces {

// Built with `fail(message)`. Not constructible from a lone string, so that
// SurfaceResult<std::string> can be built from a plain string value without
// ambiguity.
struct SurfaceError {
  struct FromMessage {};
  SurfaceError() = default;
  SurfaceError(FromMessage, std::string m) : message(std::move(m)) {}
  std::string message;
  friend bool operator==(const SurfaceError&, const SurfaceError&) = default;
};

inline SurfaceError fail(std::string message) { return SurfaceError(SurfaceError::FromMessage{}, std::move(message)); }

template <class T>
using SurfaceResult = boost::system::result<T, SurfaceError>;

// Called by result::value() on a failure; throws std::runtime_error with the message.
[[noreturn]] void throw_exception_from_error(SurfaceError const& e, boost::source_location const& loc);

}  // namespace qm::surfaces
