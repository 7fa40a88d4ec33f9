// The one error text a configuration step gives, shown by `main` as
// "quillmered: <text>" above the usage text (exit code 2).
#pragma once

#include <string>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace qm::daemon {

struct ConfigError {
  ConfigError() = default;
  explicit ConfigError(std::string text_) : text(std::move(text_)) {}
  std::string text;
};

template <class T>
using ConfigResult = boost::system::result<T, ConfigError>;

[[noreturn]] void throw_exception_from_error(const ConfigError& e, const boost::source_location& loc);

}  // namespace qm::daemon
