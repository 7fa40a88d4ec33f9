// The tests' own X requests.
#include "x11_helpers.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <poll.h>

namespace qm::skimlet::testing {
namespace {

// A window asked about may be gone already (a stopped fixture's); its
// request then just fails.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Each helper opens a connection of its own and closes it on every return path. The handler goes
// in before the display opens, since Xlib's default one ends the process on an error such as
// BadWindow.
struct Connection {
  Display* d = (XSetErrorHandler(ignore_errors), XOpenDisplay(nullptr));
  ~Connection() {
    if (d) XCloseDisplay(d);
  }
};

bool root_has(Display* d, const char* name) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // With AnyPropertyType the returned type is None just when the property does not exist, so an
  // empty property still counts as present.
  const bool has = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1, False,
                                      AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
                   type != None;
  if (data) XFree(data);
  return has;
}

// Waits for `done` to hold, looking again at every change of a root window
// property.
template <class Done>
bool wait_on_root(Display* d, desktop_testing::Deadline deadline, Done done) {
  // Without this selection the server would send no PropertyNotify here. Event masks are kept per
  // client, so the window manager's own selection on the root stays as it is.
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  XSync(d, False);
  for (;;) {
    if (done()) return true;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - desktop_testing::Clock::now());
    // The condition is tested before the deadline, so a deadline already past still gets one look.
    // The cast drops fractions: 0.9 ms left counts as 0 and ends the wait.
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // A timeout (0) or an interrupted call goes round again, which gives the condition a last look
    // before the deadline test ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

Window root_window_property(Display* d, const char* name) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  Window w = None;
  // A property of another type than WINDOW comes back with no items, so the result stays None.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1, False, XA_WINDOW, &type,
                         &format, &n, &after, &data) == Success &&
      data && n == 1)
    w = *reinterpret_cast<Window*>(data);
  if (data) XFree(data);
  return w;
}

// Gives an empty string for None, for a window that is gone and for one without a class. Xlib
// allocates the two strings separately, so each is freed.
std::string class_of(Display* d, Window w) {
  XClassHint hint{};
  if (w == None || !XGetClassHint(d, w, &hint)) return {};
  std::string name = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name;
}

// The managed window of class `class_name`, newest first; None if none.
Window listed_window(Display* d, const std::string& class_name) {
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  Window found = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False,
                         XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data) {
    const auto* list = reinterpret_cast<const Window*>(data);
    // The list runs from oldest to newest, hence the walk from its end. With n = 3 it visits 2, 1,
    // 0; with n = 0 the test fails before the body runs.
    for (unsigned long i = n; i-- > 0 && found == None;)
      if (class_of(d, list[i]) == class_name) found = list[i];
  }
  if (data) XFree(data);
  return found;
}

}  // namespace

bool wait_for_window_manager(desktop_testing::Deadline deadline) {
  Connection c;
  if (!c.d) return false;
  return wait_on_root(c.d, deadline, [&] {
    return root_has(c.d, "_NET_SUPPORTING_WM_CHECK") && root_has(c.d, "_NET_CLIENT_LIST_STACKING");
  });
}

bool activate_class(const std::string& class_name, desktop_testing::Deadline deadline) {
  Connection c;
  if (!c.d) return false;
  Window w = None;
  // The condition also stores the window it found in `w`, which the message and the second wait
  // use. Both waits share the one deadline.
  if (!wait_on_root(c.d, deadline, [&] { return (w = listed_window(c.d, class_name)) != None; })) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(c.d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager: the user's own choice
  e.xclient.data.l[1] = CurrentTime;
  // The message goes to the root window with the substructure masks, which is how it reaches the
  // window manager; `e.xclient.window` names the window meant.
  XSendEvent(c.d, DefaultRootWindow(c.d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  return wait_on_root(c.d, deadline, [&] { return root_window_property(c.d, "_NET_ACTIVE_WINDOW") == w; });
}

namespace {

// The class of `w` or of the nearest window above it that has one.
std::string class_at_or_above(Display* d, Window w) {
  // None and PointerRoot are special focus values, not windows that could be queried. The climb is
  // needed because the focus may sit on an inner window without a class.
  while (w != None && w != PointerRoot && w != DefaultRootWindow(d)) {
    if (std::string name = class_of(d, w); !name.empty()) return name;
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  return {};
}

}  // namespace

std::string describe_focus() {
  Connection c;
  if (!c.d) return "no display";
  Window focus = None;
  int revert = 0;
  XGetInputFocus(c.d, &focus, &revert);
  char buf[64];
  std::snprintf(buf, sizeof buf, "focus=0x%lx", focus);
  std::string out = buf;
  if (std::string cls = class_at_or_above(c.d, focus); !cls.empty()) out += " class=" + cls;
  return out;
}

std::string focused_class() {
  Connection c;
  if (!c.d) return {};
  Window focus = None;
  int revert = 0;
  XGetInputFocus(c.d, &focus, &revert);
  return class_at_or_above(c.d, focus);
}

void type_line(const std::string& text) {
  Connection c;
  if (!c.d) return;
  auto tap = [&](KeySym k) {
    const KeyCode code = XKeysymToKeycode(c.d, k);
    XTestFakeKeyEvent(c.d, code, True, CurrentTime);
    XTestFakeKeyEvent(c.d, code, False, CurrentTime);
  };
  // The keysyms for a to z are consecutive, like the characters: 'c' gives XK_a + 2, which is
  // XK_c. No Shift is pressed, hence lower-case letters.
  for (char ch : text) tap(XK_a + (ch - 'a'));
  tap(XK_Return);
  XSync(c.d, False);
}

std::string selection_owner(const char* selection) {
  Connection c;
  if (!c.d) return "no display";
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", XGetSelectionOwner(c.d, XInternAtom(c.d, selection, False)));
  return buf;
}

// Sends one half of a keystroke: after a call with `down` true, the caller has to call again with
// false to let the key go.
void press_key(const char* keysym, bool down) {
  Connection c;
  if (!c.d) return;
  XTestFakeKeyEvent(c.d, XKeysymToKeycode(c.d, XStringToKeysym(keysym)), down ? True : False, CurrentTime);
  XSync(c.d, False);
}

bool key_is_down(const char* keysym) {
  Connection c;
  if (!c.d) return false;
  const KeyCode k = XKeysymToKeycode(c.d, XStringToKeysym(keysym));
  char keys[32] = {};
  XQueryKeymap(c.d, keys);
  // The server reports 256 keys as one bit each: keycode 50 is byte 6, bit 2. Keycode 0 means that
  // no key has this keysym.
  return k != 0 && (keys[k / 8] & (1 << (k % 8))) != 0;
}

void press_shift(bool down) { press_key("Shift_L", down); }

bool focus_embedded(const std::string& container, desktop_testing::Deadline deadline) {
  Connection c;
  if (!c.d) return false;
  const Window box = std::strtoul(container.c_str(), nullptr, 16);
  // Reports children of the container being created, reparented, mapped or restacked, which are
  // the changes the loop below waits for.
  XSelectInput(c.d, box, SubstructureNotifyMask);
  XSync(c.d, False);
  for (;;) {
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    Window child = None;
    // XQueryTree lists children from bottom to top, so the last one is the topmost.
    if (XQueryTree(c.d, box, &root, &parent, &children, &n) && n > 0) child = children[n - 1];
    if (children) XFree(children);
    XWindowAttributes a;
    // The server refuses the focus to a window that is not viewable, and a child can exist before
    // it is mapped.
    if (child != None && XGetWindowAttributes(c.d, child, &a) && a.map_state == IsViewable) {
      XSetInputFocus(c.d, child, RevertToParent, CurrentTime);
      XSync(c.d, False);
      Window focus = None;
      int revert = 0;
      XGetInputFocus(c.d, &focus, &revert);
      // Errors are ignored on this connection, so reading the focus back is what shows whether the
      // request worked.
      return focus == child;
    }
    // Waits for the next change below the container.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - desktop_testing::Clock::now());
    if (left.count() <= 0) return false;
    // Events that Xlib has already read from the socket would not wake poll, so it sleeps only
    // when none are queued.
    if (XPending(c.d) == 0) {
      pollfd p{ConnectionNumber(c.d), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    while (XPending(c.d) > 0) {
      XEvent ev;
      XNextEvent(c.d, &ev);
    }
  }
}

bool allow_local_user(const std::string& name) {
  Connection c;
  if (!c.d) return false;
  // A server-interpreted address of type "localuser".
  XHostAddress host{};
  host.family = FamilyServerInterpreted;
  XServerInterpretedAddress si{};
  si.type = const_cast<char*>("localuser");
  // The length of "localuser" without its closing zero.
  si.typelength = 9;
  si.value = const_cast<char*>(name.c_str());
  si.valuelength = static_cast<int>(name.size());
  // For this family the address is the structure itself, not a run of address bytes. `si` and
  // `name` need to last only until XAddHost returns, as it copies both strings into the request.
  host.address = reinterpret_cast<char*>(&si);
  host.length = sizeof si;
  XAddHost(c.d, &host);
  XSync(c.d, False);
  return true;
}

}  // namespace qm::skimlet::testing
