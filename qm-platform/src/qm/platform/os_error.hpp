// Operating-system error values and their texts.
//
// Every failure of a system call that reaches a user or a log line is shown
// as "<description> (os error <number>)": the C library's description of the
// error number, then the number itself. `OsError` carries just the number so
// it can travel inside a result and be turned into text where it is shown.
#pragma once

#include <string>
#include <system_error>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace qm::platform {

// "<strerror text> (os error <n>)".
std::string os_error_text(int errnum);

// Built only through `from` and `last`, never implicitly from a number, so
// that an `OsResult<std::uint64_t>` can take its value without ambiguity.
struct OsError {
  int code = 0;

  OsError() = default;
  static OsError from(int errnum) { return OsError(errnum); }
  // The current value of errno, captured right after a failed call.
  static OsError last();

  std::string text() const { return os_error_text(code); }
  friend bool operator==(const OsError&, const OsError&) = default;

 private:
  explicit OsError(int errnum) : code(errnum) {}
};

// A value or the errno of the call that failed.
template <class T>
using OsResult = boost::system::result<T, OsError>;

// Lets `OsResult<T>::value()` throw when it holds an error, as results of
// other error types do; callers normally test `has_value()` first.
[[noreturn]] void throw_exception_from_error(const OsError& e, const boost::source_location& loc);

}  // namespace qm::platform
