// Texts of operating-system errors; see os_error.hpp.
#include "qm/platform/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <boost/throw_exception.hpp>

namespace qm::platform {

namespace {
// strerror_r comes in two shapes (GNU returns a pointer, XSI fills the buffer
// and returns an int); these overloads pick the text out of either.
[[maybe_unused]] const char* pick_text(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* pick_text(int returned, const char* buffer) {
  return returned == 0 ? buffer : nullptr;
}
}  // namespace

std::string os_error_text(int errnum) {
  char buffer[256] = {};
  const char* text = pick_text(strerror_r(errnum, buffer, sizeof buffer), buffer);
  std::string out = text != nullptr && *text != '\0' ? std::string(text)
                                                     : "Unknown error " + std::to_string(errnum);
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

OsError OsError::last() { return OsError::from(errno); }

void throw_exception_from_error(const OsError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::system_error(e.code, std::generic_category(), e.text()), loc);
}

}  // namespace qm::platform
