// Stand-ins for the applications skimlet looks at, for its X11 tests. Every
// line it writes goes to stderr, which the tests read.
//
//   skimlet-fixture window CLASS TITLE [--primary TEXT] [--copy TEXT] [--no-pid]
//                   [--wm-name TYPE TEXT] [--pty] [--types NAME,...] [--above]
//                   [--no-focus] [--title-repeat N]
//     A normal window of WM_CLASS class CLASS and title TITLE (its bytes as
//     given, in _NET_WM_NAME of type UTF8_STRING; "-" sets none) that says
//     "fixture ready window=<id>" once the window manager made it the active
//     window. WM_NAME holds "legacy name" as STRING, or with --wm-name TEXT
//     of type TYPE: converted from UTF-8 for COMPOUND_TEXT, else as given. With
//     --primary it owns PRIMARY holding TEXT; with --copy, Ctrl+Insert makes
//     it own CLIPBOARD holding TEXT ("fixture copied shift=0|1"). Every
//     key and focus change it gets is reported, for failure messages. With --pty it holds a
//     pseudo-terminal's master side open, as a terminal emulator does.
//     --types sets _NET_WM_WINDOW_TYPE to the names given, in order; --above
//     asks to be kept above the other windows (_NET_WM_STATE_ABOVE);
//     --no-focus takes no keyboard focus (as a clock does) and is ready once
//     it is the topmost window instead; --title-repeat makes the title TITLE
//     N times over. --pid N gives N as its _NET_WM_PID (a process other than
//     its own, as a forwarded or sandboxed window does); --copy-delay-ms N
//     makes the copy N milliseconds after the keystroke, as an application
//     busy or copying a large selection does.
//   skimlet-fixture grab
//     Holds an active grab of the keyboard (as a terminal's secure keyboard
//     mode does), says "fixture ready window=<id>" once it has it, and
//     reports every key it gets.
//   skimlet-fixture clipboard [--delay-ms N | --incr-pause-ms N]
//     Owns CLIPBOARD with several targets, text and binary, small and large,
//     and says "fixture ready window=<id>"; "fixture answered TARGET" after
//     each answer. With --delay-ms it answers every request N milliseconds
//     after it came. With --incr-pause-ms it sends a value larger than 32 KiB
//     by INCR, in pieces of 32 KiB each N milliseconds after the requestor
//     asked for it: a large value that takes its time but keeps coming.
#include "fixture_targets.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

Display* d;
Window win;

Atom atom(const char* name) { return XInternAtom(d, name, False); }

// A requestor may be gone by the time it is answered (a slow owner's are).
int ignore_errors(Display*, XErrorEvent*) { return 0; }

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

struct Offer {
  Atom selection;
  std::vector<qm::skimlet::testing::FixtureTarget> targets;
};
std::vector<Offer> offers;

long delay_ms = 0;
long copy_delay_ms = 0;
long incr_pause_ms = 0;
constexpr std::size_t incr_piece = 32768;

// An INCR transfer under way: the next piece goes out when the requestor has
// deleted the property.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  const std::string* bytes;
  std::size_t sent = 0;
};
std::vector<Transfer> transfers;

void pause_ms(long ms) {
  const timespec t{ms / 1000, (ms % 1000) * 1000000};
  if (ms > 0) ::nanosleep(&t, nullptr);
}

void next_piece(const XPropertyEvent& p) {
  for (auto it = transfers.begin(); it != transfers.end(); ++it) {
    if (it->requestor != p.window || it->property != p.atom) continue;
    pause_ms(incr_pause_ms);
    const std::size_t len = std::min(incr_piece, it->bytes->size() - it->sent);
    XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->bytes->data() + it->sent), static_cast<int>(len));
    XFlush(d);
    it->sent += len;
    if (len == 0) transfers.erase(it);  // the closing empty piece is out
    return;
  }
}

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
      reply.property = property;
      if (incr_pause_ms > 0 && t.bytes.size() > incr_piece) {
        XSelectInput(d, r.requestor, PropertyChangeMask);
        const long size = static_cast<long>(t.bytes.size());
        XChangeProperty(d, r.requestor, property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back({r.requestor, property, atom(t.type.c_str()), &t.bytes});
        continue;
      }
      XChangeProperty(d, r.requestor, property, atom(t.type.c_str()), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(t.bytes.data()), static_cast<int>(t.bytes.size()));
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

// The topmost managed window.
Window top_window() {
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  Window w = None;
  if (XGetWindowProperty(d, DefaultRootWindow(d), atom("_NET_CLIENT_LIST_STACKING"), 0, 4096, False, XA_WINDOW,
                         &type, &format, &n, &after, &data) == Success &&
      data && n > 0)
    w = reinterpret_cast<Window*>(data)[n - 1];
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
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(d);
  const std::string mode = argv[1];

  if (mode == "clipboard") {
    if (argc >= 4 && !std::strcmp(argv[2], "--delay-ms")) delay_ms = std::atol(argv[3]);
    if (argc >= 4 && !std::strcmp(argv[2], "--incr-pause-ms")) incr_pause_ms = std::atol(argv[3]);
    win = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    offers.push_back({atom("CLIPBOARD"), qm::skimlet::testing::clipboard_before()});
    XSetSelectionOwner(d, atom("CLIPBOARD"), win, CurrentTime);
    if (XGetSelectionOwner(d, atom("CLIPBOARD")) != win) return 1;
    say("fixture ready window=" + window_id());
  } else if (mode == "window" && argc >= 4) {
    std::string primary, copy, wm_name_type = "STRING", wm_name = "legacy name", types;
    bool with_pid = true, above = false, takes_focus = true;
    long declared_pid = ::getpid();
    long title_repeat = 1;
    for (int i = 4; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--primary") && i + 1 < argc) primary = argv[++i];
      else if (!std::strcmp(argv[i], "--types") && i + 1 < argc) types = argv[++i];
      else if (!std::strcmp(argv[i], "--above")) above = true;
      else if (!std::strcmp(argv[i], "--no-focus")) takes_focus = false;
      else if (!std::strcmp(argv[i], "--title-repeat") && i + 1 < argc) title_repeat = std::atol(argv[++i]);
      else if (!std::strcmp(argv[i], "--copy") && i + 1 < argc) copy = argv[++i];
      else if (!std::strcmp(argv[i], "--no-pid")) with_pid = false;
      else if (!std::strcmp(argv[i], "--pid") && i + 1 < argc) declared_pid = std::atol(argv[++i]);
      else if (!std::strcmp(argv[i], "--copy-delay-ms") && i + 1 < argc) copy_delay_ms = std::atol(argv[++i]);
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
    if (title != "-") {
      XChangeProperty(d, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace, nullptr, 0);
      // A long title goes in pieces, each well within a request.
      std::string piece;
      for (long i = 0; i < title_repeat; ++i) {
        piece += title;
        if (piece.size() < (1u << 20) && i + 1 < title_repeat) continue;
        XChangeProperty(d, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeAppend,
                        reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
        piece.clear();
      }
    }
    if (!types.empty()) {
      std::vector<Atom> list;
      for (std::size_t start = 0; start <= types.size();) {
        const std::size_t comma = std::min(types.find(',', start), types.size());
        list.push_back(atom(types.substr(start, comma - start).c_str()));
        start = comma + 1;
      }
      XChangeProperty(d, win, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    }
    if (above) {
      const Atom state = atom("_NET_WM_STATE_ABOVE");
      XChangeProperty(d, win, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&state), 1);
    }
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
      XChangeProperty(d, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&declared_pid), 1);
    }
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = takes_focus ? True : False;
    XSetWMHints(d, win, &hints);
    XSelectInput(d, win, KeyPressMask | FocusChangeMask);
    XSelectInput(d, root, PropertyChangeMask);
    XMapWindow(d, win);
    XFlush(d);
    // Ready once the window manager made this the active window and the
    // keyboard focus is in it (the window manager may announce the one
    // before the other), or, for a window that takes no focus, once it is
    // the topmost one.
    auto focus_is_here = [] {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      return focus == win;
    };
    while (takes_focus ? active_window() != win || !focus_is_here() : top_window() != win) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == FocusIn || ev.type == FocusOut)
        say(std::string("fixture focus ") + (ev.type == FocusIn ? "in" : "out") + " mode=" +
            std::to_string(ev.xfocus.mode) + " detail=" + std::to_string(ev.xfocus.detail));
    }
    if (!primary.empty()) {
      offers.push_back({XA_PRIMARY, {{"UTF8_STRING", "UTF8_STRING", primary}}});
      XSetSelectionOwner(d, XA_PRIMARY, win, CurrentTime);
    }
    if (!copy.empty()) offers.push_back({atom("CLIPBOARD"), {{"UTF8_STRING", "UTF8_STRING", copy}}});
    say("fixture ready window=" + window_id());
  } else if (mode == "grab") {
    win = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, win, KeyPressMask);
    if (XGrabKeyboard(d, win, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess &&
        XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess)
      return 1;
    say("fixture ready window=" + window_id());
  } else {
    return 2;
  }

  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == SelectionRequest) {
      // A slow owner: the time passes in the answer, as in an owner busy
      // making its data.
      pause_ms(delay_ms);
      answer(ev.xselectionrequest);
      char* target = XGetAtomName(d, ev.xselectionrequest.target);
      say(std::string("fixture answered ") + (target ? target : "?"));
      if (target) XFree(target);
    }
    if (ev.type == SelectionClear) say("fixture lost selection");
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) next_piece(ev.xproperty);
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
        pause_ms(copy_delay_ms);
        XSetSelectionOwner(d, o.selection, win, copy_delay_ms > 0 ? CurrentTime : ev.xkey.time);
        XFlush(d);
        say(std::string("fixture copied shift=") + ((ev.xkey.state & ShiftMask) ? "1" : "0"));
      }
    }
  }
}
