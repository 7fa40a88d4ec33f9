// The throwing hook of SurfaceResult (reached only through value() on a failure).
#include "qm/surfaces/outcome.hpp"

#include <stdexcept>

namespace qm::surfaces {

void throw_exception_from_error(SurfaceError const& e, boost::source_location const&) {
  throw std::runtime_error(e.message);
}

}  // namespace qm::surfaces
