// The tests' own X requests.
#include "tray_helpers.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <cerrno>
#include <functional>

#include <poll.h>

namespace qm::emberdot::testing {
namespace {

using desktop_testing::Clock;
using desktop_testing::Deadline;

// Each helper opens its own connection to the server DISPLAY names, and closing it also ends its
// event selections. d is null when the display cannot be opened, so callers check it before any
// request.
struct Connection {
  Display* d = XOpenDisplay(nullptr);
  ~Connection() {
    if (d) XCloseDisplay(d);
  }
};

// A window can vanish between being listed and being queried. Xlib's default handler would end the
// test process on that error; with this one the failed call just returns a failure status. Xlib
// keeps one handler for the whole process, so it stays in force after the helper returns.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Drains events, then waits for the next one or the deadline; false at it.
bool wait_any_event(Display* d, Deadline deadline) {
  // XPending also sends buffered requests and moves arrived events into Xlib's own queue, where
  // poll would not see them, so this has to come before the poll.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  // A timeout or an interrupting signal also returns true: the caller looks once more, and the
  // next call tests the deadline again.
  if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  return true;
}

std::string utf8_property(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  // The length is in 32-bit units, so at most 4096 bytes are read. A missing property, or one not
  // made of bytes, yields an empty string.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType, &type, &format, &n,
                         &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<const char*>(data), n);
  if (data) XFree(data);
  return out;
}

bool has_class(Display* d, Window w, const char* res_name) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  // Compares the instance name, the first part of WM_CLASS, not the class name.
  const bool match = hint.res_name && std::string(hint.res_name) == res_name;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

// Every window below `w`, depth first; each also watched for its children's
// changes, so a wait wakes when the tree changes.
void walk(Display* d, Window w, const std::function<void(Window, Window)>& visit) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    // Selected before the recursion lists this window's children, so a child added after that
    // listing still raises an event.
    XSelectInput(d, children[i], SubstructureNotifyMask);
    visit(children[i], w);
    walk(d, children[i], visit);
  }
  if (children) XFree(children);
}

}  // namespace

bool wait_for_tray(Deadline deadline) {
  Connection c;
  if (!c.d) return false;
  // The selection is named per screen: _NET_SYSTEM_TRAY_S0 for screen 0.
  const Atom selection = XInternAtom(c.d, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(c.d))).c_str(), False);
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(c.d, &event_base, &error_base)) return false;
  // The core protocol tells only the losing owner about a selection change; XFixes lets this
  // client, which never owns it, hear of a new one.
  XFixesSelectSelectionInput(c.d, DefaultRootWindow(c.d), selection, XFixesSetSelectionOwnerNotifyMask);
  do {
    if (XGetSelectionOwner(c.d, selection) != None) return true;
  } while (wait_any_event(c.d, deadline));
  return false;
}

bool overlap(const Rect& a, const Rect& b) {
  // Strict comparisons let rectangles touch: one at x 0 with width 24 and one at x 24 do not
  // overlap.
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::vector<Rect> wait_for_marks(const std::string& title, std::size_t count, Deadline deadline, int* top_level) {
  Connection c;
  std::vector<Rect> found;
  if (!c.d) return found;
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(c.d);
  XSelectInput(c.d, root, SubstructureNotifyMask);
  // Every round scans the whole tree afresh. At the deadline the last scan is returned even if it
  // does not fit, so callers must check the size of the result.
  do {
    found.clear();
    int tops = 0;
    walk(c.d, root, [&](Window w, Window parent) {
      XWindowAttributes a;
      // IsViewable requires all ancestors to be mapped too, so a mark inside a hidden tray is not
      // counted.
      if (!XGetWindowAttributes(c.d, w, &a) || a.map_state != IsViewable) return;
      if (!has_class(c.d, w, "emberdot") || utf8_property(c.d, w, "_NET_WM_NAME") != title) return;
      int x = 0, y = 0;
      Window child;
      // The attributes give a position relative to the parent, here a tray window, so it is
      // translated to root coordinates to match a screenshot.
      XTranslateCoordinates(c.d, w, root, 0, 0, &x, &y, &child);
      found.push_back({x, y, a.width, a.height});
      tops += parent == root;
    });
    if (top_level) *top_level = tops;
    bool separate = true;
    for (std::size_t i = 0; i < found.size(); ++i)
      for (std::size_t j = i + 1; j < found.size(); ++j) separate = separate && !overlap(found[i], found[j]);
    // The right number is not enough: marks still sitting directly on the root, or lying over one
    // another, keep the wait going.
    if (found.size() == count && separate && tops == 0) return found;
  } while (wait_any_event(c.d, deadline));
  return found;
}

ToolTip hover_for_tool_tip(int x, int y, Deadline deadline) {
  Connection c;
  ToolTip tip;
  if (!c.d) return tip;
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(c.d);
  // Selected before the pointer moves, so the tip's mapping cannot go unreported.
  XSelectInput(c.d, root, SubstructureNotifyMask);
  XSync(c.d, False);
  XTestFakeMotionEvent(c.d, DefaultScreen(c.d), x, y, CurrentTime);
  XFlush(c.d);
  const Atom type_atom = XInternAtom(c.d, "_NET_WM_WINDOW_TYPE", False);
  const Atom tooltip = XInternAtom(c.d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  for (;;) {
    XEvent ev;
    while (XPending(c.d) > 0) {
      XNextEvent(c.d, &ev);
      if (ev.type != MapNotify || ev.xmap.event != root) continue;
      const Window w = ev.xmap.window;
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      // Xlib returns 32-bit items as longs, hence the read through Atom. Only the first listed
      // type is fetched and compared.
      bool is_tip = XGetWindowProperty(c.d, w, type_atom, 0, 1, False, XA_ATOM, &type, &format, &n, &after, &data) ==
                        Success &&
                    data && n == 1 && *reinterpret_cast<Atom*>(data) == tooltip;
      if (data) XFree(data);
      if (!is_tip) continue;
      XWindowAttributes a;
      if (!XGetWindowAttributes(c.d, w, &a)) continue;
      tip.name = utf8_property(c.d, w, "_NET_WM_NAME");
      // No translation is needed here: the map event came from the root, so the tip is its direct
      // child.
      tip.where = {a.x, a.y, a.width, a.height};
      return tip;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // At the deadline the tip comes back with an empty name, which is how a caller can tell none
    // was found.
    if (left <= 0) return tip;
    pollfd p{ConnectionNumber(c.d), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return tip;
  }
}

}  // namespace qm::emberdot::testing
