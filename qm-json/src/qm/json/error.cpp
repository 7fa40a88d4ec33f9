// Out-of-line thrower for Result<T>::value() on an error.
#include "qm/json/error.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace qm::json {

void throw_exception_from_error(Error const& e, boost::source_location const& loc) {
  boost::throw_with_location(std::runtime_error(e.message), loc);
}

}  // namespace qm::json
