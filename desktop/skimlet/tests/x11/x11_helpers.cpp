// The tests' own X requests.
#include "x11_helpers.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cerrno>
#include <cstdio>

#include <poll.h>

namespace qm::skimlet::testing {
namespace {

struct Connection {
  Display* d = XOpenDisplay(nullptr);
  ~Connection() {
    if (d) XCloseDisplay(d);
  }
};

bool root_has(Display* d, const char* name) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  const bool has = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1, False,
                                      AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
                   type != None;
  if (data) XFree(data);
  return has;
}

}  // namespace

bool wait_for_window_manager(desktop_testing::Deadline deadline) {
  Connection c;
  if (!c.d) return false;
  XSelectInput(c.d, DefaultRootWindow(c.d), PropertyChangeMask);
  XSync(c.d, False);
  for (;;) {
    if (root_has(c.d, "_NET_SUPPORTING_WM_CHECK") && root_has(c.d, "_NET_CLIENT_LIST_STACKING")) return true;
    while (XPending(c.d) > 0) {
      XEvent ev;
      XNextEvent(c.d, &ev);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - desktop_testing::Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(c.d), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

std::string selection_owner(const char* selection) {
  Connection c;
  if (!c.d) return "no display";
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", XGetSelectionOwner(c.d, XInternAtom(c.d, selection, False)));
  return buf;
}

void press_shift(bool down) {
  Connection c;
  if (!c.d) return;
  XTestFakeKeyEvent(c.d, XKeysymToKeycode(c.d, XK_Shift_L), down ? True : False, CurrentTime);
  XSync(c.d, False);
}

}  // namespace qm::skimlet::testing
