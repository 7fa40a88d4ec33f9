// Screen choice.
#include "qm/glimmark/geometry.hpp"

#include <cmath>

namespace qm::glimmark {

const Screen* Screens::main_or_first() const {
  if (main && *main < list.size()) return &list[*main];
  if (!list.empty()) return &list.front();
  return nullptr;
}

const Screen* screen_for(const Screens& screens, double pixel_w, double pixel_h) {
  if (pixel_w > 0 && pixel_h > 0) {
    for (const Screen& s : screens.list) {
      if (std::fabs(s.frame.width * s.scale - pixel_w) < 1 &&
          std::fabs(s.frame.height * s.scale - pixel_h) < 1)
        return &s;
    }
  }
  return screens.main_or_first();
}

}  // namespace qm::glimmark
