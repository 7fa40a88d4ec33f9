// emberdot: while it runs, a record mark ("⏺ REC") sits in the desktop's
// system tray with the tool tip "Ostrel screen recording", telling a person
// that the screen is being recorded. It has no window of its own, no menu,
// reads nothing and writes nothing; whoever started it ends it to remove the
// mark. Started twice, it shows two marks.
#include "tray_item.hpp"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The tray may destroy the item's window, or vanish, at any moment.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

constexpr const char* usage =
    "usage: emberdot [--help]\n"
    "Shows a record mark in the system tray for as long as it runs; end it to remove the mark.\n"
    "It needs an X display (DISPLAY) with a freedesktop system tray.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "emberdot: unknown argument %s\n%s", argv[1], usage);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    // Whoever started it would otherwise see a mark that never came and no
    // reason.
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "emberdot: cannot open the X display %s\n",
                 name && *name ? name : "(DISPLAY is not set)");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  qm::emberdot::x11::TrayItem item(d);
  item.run();
}
