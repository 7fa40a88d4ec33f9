// Points, rectangles and screens as the overlay's logic sees them. Points in
// the window (the pointer's position, its path) grow upwards from the
// window's bottom-left corner; the drawing layer flips them once, where it
// draws. Screen frames are in the desktop's own coordinates, since they only
// place the window and appear in the log.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qm::glimmark {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One screen (a monitor) of the desktop. `frame` is in logical units;
// `scale` turns them into device pixels. `id` tells monitors apart when two
// have the same frame.
struct Screen {
  std::uintptr_t id = 0;
  Rect frame;
  double scale = 1;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// The desktop's screens in the system's order, and which of them is the main
// one (none when the system names none).
struct Screens {
  std::vector<Screen> list;
  std::optional<std::size_t> main;

  // The main screen, else the first, else none.
  const Screen* main_or_first() const;
};

// The screen whose size in device pixels is within 1 pixel of
// `pixel_w` x `pixel_h` in both directions, the first such in the list; when
// either size is not positive or none matches, the main screen, else the
// first, else none.
const Screen* screen_for(const Screens& screens, double pixel_w, double pixel_h);

// Where the label box goes, in the window's upward coordinates: `size` is
// its width and height, `pos` the pointer's point, `window` the window's
// size. Right of and above the pointer (18 and 8 units off); on the
// pointer's left when it would cross the right edge there, below it when it
// would cross the top; then moved inside the window as far as it fits, so
// that a label near an edge stays whole on the screen (a box wider or taller
// than the window keeps its start on it).
inline constexpr double label_dx = 18;
inline constexpr double label_dy = 8;
Rect label_box(Point pos, Point size, Point window);

}  // namespace qm::glimmark
