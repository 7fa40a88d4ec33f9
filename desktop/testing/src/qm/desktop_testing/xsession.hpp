// An X client for the desktop tests: a backdrop window of one flat colour
// under the program being tested, screenshots of the whole screen, synthetic
// clicks (XTEST), the bell, and waits on X events with a deadline.
#pragma once

#include "qm/desktop_testing/process.hpp"

#include <cstdint>
#include <string>
#include <vector>

// Xlib's own type, without its header: its macros (None, Status, Bool...)
// clash with GoogleTest's names.
struct _XDisplay;

namespace qm::desktop_testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Whether two colours differ by at most `tolerance` in each channel.
bool near(Rgb a, Rgb b, int tolerance);

// A screenshot: the screen's pixels, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  // Writes a PNG, for a person looking at what a test saw.
  bool save_png(const std::string& path) const;
};

class XSession {
 public:
  using Window = unsigned long;  // Xlib's XID

  // Connects to $DISPLAY; check `ok()`.
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ok() const { return display_ != nullptr; }
  Window root() const;
  int width() const;
  int height() const;

  // Maps a window of colour `colour` over the whole screen, below whatever
  // comes later, that records button presses; returns once it is visible.
  bool map_backdrop(Rgb colour, Deadline deadline);
  Window backdrop() const { return backdrop_; }

  // Asks for bell notifications (XKB); `wait_bell` then waits for the next.
  bool watch_bell();
  bool wait_bell(Deadline deadline);

  // Moves the pointer to (x, y) and presses and releases button 1 there, as
  // a person would; `wait_click` waits for the backdrop to get the press and
  // says where it landed.
  void click(int x, int y);
  bool wait_backdrop_press(Deadline deadline, int& x_root, int& y_root);

  Image screenshot() const;

  // Whether a viewable window stacked above the backdrop covers (x, y).
  bool covered_above_backdrop(int x, int y) const;

 private:
  struct Waiter;
  _XDisplay* display_ = nullptr;
  Window backdrop_ = 0;
  int xkb_event_ = -1;
};

}  // namespace qm::desktop_testing
