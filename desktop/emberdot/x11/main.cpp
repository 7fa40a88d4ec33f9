// emberdot: while it runs, a record mark ("⏺ REC") sits in the desktop's
// system tray with the tool tip "Ostrel screen recording", telling a person
// that the screen is being recorded. It has no window of its own, no menu,
// reads nothing and writes nothing; whoever started it ends it to remove the
// mark. Started twice, it shows two marks.
#include "tray_item.hpp"

#include <X11/Xlib.h>

namespace {
// The tray may destroy the item's window, or vanish, at any moment.
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  XSetErrorHandler(ignore_errors);
  qm::emberdot::x11::TrayItem item(d);
  item.run();
}
