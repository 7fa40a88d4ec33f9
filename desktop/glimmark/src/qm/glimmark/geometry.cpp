// Screen choice.
#include "qm/glimmark/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace qm::glimmark {

const Screen* Screens::main_or_first() const {
  // An index beyond the list counts as no main screen. The pointer returned is into list and lasts
  // only as long as it is unchanged.
  if (main && *main < list.size()) return &list[*main];
  if (!list.empty()) return &list.front();
  return nullptr;
}

const Screen* screen_for(const Screens& screens, double pixel_w, double pixel_h) {
  if (pixel_w > 0 && pixel_h > 0) {
    for (const Screen& s : screens.list) {
      // A frame 1440 wide at scale 2 matches 2880, or 2879.5 after rounding elsewhere.
      if (std::fabs(s.frame.width * s.scale - pixel_w) < 1 &&
          std::fabs(s.frame.height * s.scale - pixel_h) < 1)
        return &s;
    }
  }
  return screens.main_or_first();
}

Rect label_box(Point pos, Point size, Point window) {
  Rect box{pos.x + label_dx, pos.y + label_dy, size.x, size.y};
  // With pos.x 780, width 100 and window 800, 898 crosses the edge, so x becomes 662.
  if (box.x + box.width > window.x) box.x = pos.x - label_dx - size.x;
  if (box.y + box.height > window.y) box.y = pos.y - label_dy - size.y;
  // A box larger than the window keeps its left and top part on it.
  box.x = box.width >= window.x ? 0 : std::clamp(box.x, 0.0, window.x - box.width);
  // As y grows upwards, a negative y keeps an overtall box's top visible.
  box.y = box.height >= window.y ? window.y - box.height : std::clamp(box.y, 0.0, window.y - box.height);
  return box;
}

}  // namespace qm::glimmark
