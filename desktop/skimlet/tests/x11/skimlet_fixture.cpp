// Stand-ins for the applications skimlet looks at, for its X11 tests. Every
// line it writes goes to stderr, which the tests read.
//
//   skimlet-fixture window CLASS TITLE [--primary TEXT] [--copy TEXT] [--no-pid]
//                   [--wm-name TYPE TEXT] [--pty]
//     A normal window of WM_CLASS class CLASS and title TITLE (its bytes as
//     given, in _NET_WM_NAME of type UTF8_STRING; "-" sets none) that says
//     "fixture ready window=<id>" once the window manager made it the active
//     window. WM_NAME holds "legacy name" as STRING, or with --wm-name TEXT
//     of type TYPE: converted from UTF-8 for COMPOUND_TEXT, else as given. With
//     --primary it owns PRIMARY holding TEXT; with --copy, Ctrl+Insert makes
//     it own CLIPBOARD holding TEXT ("fixture copied shift=0|1"). Every
//     key and focus change it gets is reported, for failure messages. With --pty it holds a
//     pseudo-terminal's master side open, as a terminal emulator does.
//   skimlet-fixture clipboard
//     Owns CLIPBOARD with several targets, text and binary, small and large,
//     and says "fixture ready window=<id>".
#include "fixture_targets.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

Display* d;
Window win;

Atom atom(const char* name) { return XInternAtom(d, name, False); }

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

struct Offer {
  Atom selection;
  std::vector<qm::skimlet::testing::FixtureTarget> targets;
};
std::vector<Offer> offers;

void answer(const XSelectionRequestEvent& r) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  reply.property = None;
  const Atom property = r.property == None ? r.target : r.property;
  for (const Offer& o : offers) {
    if (o.selection != r.selection) continue;
    if (r.target == atom("TARGETS")) {
      std::vector<long> list = {static_cast<long>(atom("TARGETS")), static_cast<long>(atom("TIMESTAMP"))};
      for (const auto& t : o.targets) list.push_back(static_cast<long>(atom(t.name.c_str())));
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    }
    for (const auto& t : o.targets) {
      if (r.target != atom(t.name.c_str())) continue;
      XChangeProperty(d, r.requestor, property, atom(t.type.c_str()), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(t.bytes.data()), static_cast<int>(t.bytes.size()));
      reply.property = property;
    }
  }
  XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

Window active_window() {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  Window w = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format,
                         &n, &after, &data) == Success &&
      data && n == 1)
    w = *reinterpret_cast<Window*>(data);
  if (data) XFree(data);
  return w;
}

std::string window_id() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", win);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  d = XOpenDisplay(nullptr);
  if (!d || argc < 2) return 2;
  const Window root = DefaultRootWindow(d);
  const std::string mode = argv[1];

  if (mode == "clipboard") {
    win = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    offers.push_back({atom("CLIPBOARD"), qm::skimlet::testing::clipboard_before()});
    XSetSelectionOwner(d, atom("CLIPBOARD"), win, CurrentTime);
    if (XGetSelectionOwner(d, atom("CLIPBOARD")) != win) return 1;
    say("fixture ready window=" + window_id());
  } else if (mode == "window" && argc >= 4) {
    std::string primary, copy, wm_name_type = "STRING", wm_name = "legacy name";
    bool with_pid = true;
    for (int i = 4; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--primary") && i + 1 < argc) primary = argv[++i];
      else if (!std::strcmp(argv[i], "--copy") && i + 1 < argc) copy = argv[++i];
      else if (!std::strcmp(argv[i], "--no-pid")) with_pid = false;
      else if (!std::strcmp(argv[i], "--pty") && ::posix_openpt(O_RDWR | O_NOCTTY) < 0) return 1;
      else if (!std::strcmp(argv[i], "--wm-name") && i + 2 < argc) {
        wm_name_type = argv[++i];
        wm_name = argv[++i];
      }
    }
    win = XCreateSimpleWindow(d, root, 100, 100, 400, 300, 0, 0, 0xffffff);
    XClassHint hint{const_cast<char*>("skimlet-fixture"), argv[2]};
    XSetClassHint(d, win, &hint);
    const std::string title = argv[3];
    if (title != "-")
      XChangeProperty(d, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    if (wm_name_type == "COMPOUND_TEXT") {
      XTextProperty prop{};
      char* list[] = {wm_name.data()};
      if (Xutf8TextListToTextProperty(d, list, 1, XCompoundTextStyle, &prop) != Success) return 1;
      XSetWMName(d, win, &prop);
      XFree(prop.value);
    } else {
      XChangeProperty(d, win, XA_WM_NAME, atom(wm_name_type.c_str()), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(wm_name.data()), static_cast<int>(wm_name.size()));
    }
    if (with_pid) {
      const long pid = ::getpid();
      XChangeProperty(d, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d, win, &hints);
    XSelectInput(d, win, KeyPressMask | FocusChangeMask);
    XSelectInput(d, root, PropertyChangeMask);
    XMapWindow(d, win);
    XFlush(d);
    // Ready once the window manager made this the active window.
    while (active_window() != win) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    if (!primary.empty()) {
      offers.push_back({XA_PRIMARY, {{"UTF8_STRING", "UTF8_STRING", primary}}});
      XSetSelectionOwner(d, XA_PRIMARY, win, CurrentTime);
    }
    if (!copy.empty()) offers.push_back({atom("CLIPBOARD"), {{"UTF8_STRING", "UTF8_STRING", copy}}});
    say("fixture ready window=" + window_id());
  } else {
    return 2;
  }

  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
    if (ev.type == SelectionClear) say("fixture lost selection");
    if (ev.type == FocusIn || ev.type == FocusOut)
      say(std::string("fixture focus ") + (ev.type == FocusIn ? "in" : "out") + " mode=" +
          std::to_string(ev.xfocus.mode) + " detail=" + std::to_string(ev.xfocus.detail));
    if (ev.type == KeyPress) {
      const char* name = XKeysymToString(XLookupKeysym(&ev.xkey, 0));
      say(std::string("fixture key ") + (name ? name : "?") + " state=" + std::to_string(ev.xkey.state));
    }
    if (ev.type == KeyPress && XLookupKeysym(&ev.xkey, 0) == XK_Insert && (ev.xkey.state & ControlMask)) {
      for (const Offer& o : offers) {
        if (o.selection != atom("CLIPBOARD") || mode != "window") continue;
        XSetSelectionOwner(d, o.selection, win, ev.xkey.time);
        XFlush(d);
        say(std::string("fixture copied shift=") + ((ev.xkey.state & ShiftMask) ? "1" : "0"));
      }
    }
  }
}
