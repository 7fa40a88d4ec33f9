// The bounded modifier wait.
#include "qm/skimlet/modifiers.hpp"

namespace qm::skimlet {

void wait_for_modifier_release(const std::function<unsigned()>& held, Clock& clock) {
  const Duration start = clock.now();
  while (clock.now() - start < modifier_wait_max && held() != 0) clock.wait(modifier_poll);
}

}  // namespace qm::skimlet
