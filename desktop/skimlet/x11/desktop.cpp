// The X11 desktop.
#include "desktop.hpp"

#include "qm/skimlet/modifiers.hpp"
#include "qm/skimlet/terminal.hpp"
#include "qm/skimlet/text.hpp"
#include "qm/skimlet/window.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <vector>

namespace qm::skimlet::x11 {
namespace {

using std::chrono::steady_clock;

// The longest wait for an owner's answer (and for each piece of a large
// value after it), and for the whole clipboard snapshot: an owner that does
// not answer costs a run at most this much.
constexpr auto target_wait = std::chrono::milliseconds(500);
constexpr auto snapshot_wait = std::chrono::seconds(2);
// The longest wait for another run on the display to finish with the
// clipboard.
constexpr auto lock_wait = std::chrono::seconds(1);

// A property's items, when it has the type and format asked for.
template <class T>
std::vector<T> list_property(Display* d, Window w, Atom property, Atom type) {
  std::optional<SelectionValue> v = read_property(d, w, property, false);
  std::vector<T> out;
  if (!v || v->type != type || v->format != 32) return out;
  const auto* items = reinterpret_cast<const long*>(v->bytes.data());
  for (std::size_t i = 0; i < v->bytes.size() / sizeof(long); ++i) out.push_back(static_cast<T>(items[i]));
  return out;
}

// The names of `atoms`, in one request; an atom without a name gives the
// empty text.
std::vector<std::string> atom_names(Display* d, std::vector<Atom> atoms) {
  std::vector<std::string> names(atoms.size());
  if (atoms.empty()) return names;
  std::vector<char*> raw(atoms.size(), nullptr);
  XGetAtomNames(d, atoms.data(), static_cast<int>(atoms.size()), raw.data());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!raw[i]) continue;
    names[i] = raw[i];
    XFree(raw[i]);
  }
  return names;
}

// A name that was cut ends in the mark.
std::optional<std::string> marked(std::optional<std::string> text, bool cut) {
  if (text && cut) *text += cut_mark;
  return text;
}

}  // namespace

X11Desktop::X11Desktop(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
  requestor_ = XCreateSimpleWindow(d, root_, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, requestor_, PropertyChangeMask);
  int error_base = 0;
  if (!XFixesQueryExtension(d, &xfixes_event_, &error_base)) xfixes_event_ = -1;
  // Client ids (and with them process ids) came with version 1.2.
  int xres_event = 0, major = 0, minor = 0;
  xres_ = XResQueryExtension(d, &xres_event, &error_base) && XResQueryVersion(d, &major, &minor) &&
          (major > 1 || (major == 1 && minor >= 2));
}

X11Desktop::~X11Desktop() { XDestroyWindow(d_, requestor_); }

std::optional<std::string> X11Desktop::class_name(Window w) const {
  // WM_CLASS is the instance name and the class, each ending in a NUL, of
  // type STRING: Latin-1.
  std::optional<PropertyPrefix> p = read_property_prefix(d_, w, XA_WM_CLASS, max_name_bytes);
  if (!p || p->value.type != XA_STRING || p->value.format != 8) return std::nullopt;
  const std::string_view bytes = p->value.bytes;
  const std::size_t start = bytes.find('\0');
  if (start == std::string_view::npos) return p->cut ? std::nullopt : std::optional<std::string>("");
  std::string_view cls = bytes.substr(start + 1);
  const std::size_t end = cls.find('\0');
  const bool cut = p->cut && end == std::string_view::npos;
  return marked(latin1_to_utf8(cls.substr(0, end)), cut);
}

std::optional<std::int32_t> X11Desktop::declared_pid(Window w) const {
  const std::vector<long> pid = list_property<long>(d_, w, atom("_NET_WM_PID"), XA_CARDINAL);
  if (pid.size() == 1 && pid[0] > 0 && pid[0] <= INT32_MAX) return static_cast<std::int32_t>(pid[0]);
  return std::nullopt;
}

// The server knows the process at the other end of the connection that made
// the window (a local client's).
std::optional<std::int32_t> X11Desktop::connection_pid(Window w) const {
  if (!xres_) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(d_, 1, &spec, &count, &ids) != Success) return std::nullopt;
  std::optional<std::int32_t> found;
  for (long i = 0; i < count && !found; ++i)
    if (const pid_t p = XResGetClientPid(&ids[i]); p > 0) found = static_cast<std::int32_t>(p);
  XResClientIdsDestroy(count, ids);
  return found;
}

std::optional<std::int32_t> X11Desktop::pid_of(Window w) const {
  if (std::optional<std::int32_t> pid = declared_pid(w)) return pid;
  return connection_pid(w);
}

// Windows made by one X connection share the client part of their ids.
bool X11Desktop::same_client(Window a, Window b) const {
  const std::uint32_t mask = xcb_get_setup(XGetXCBConnection(d_))->resource_id_mask;
  return (a & ~static_cast<Window>(mask)) == (b & ~static_cast<Window>(mask));
}

std::optional<FrontmostInfo> X11Desktop::frontmost_from_window_list() {
  // The stacking list runs bottom to top.
  std::vector<Window> stacking = list_property<Window>(d_, root_, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  const Atom type_atom = atom("_NET_WM_WINDOW_TYPE");
  const Atom hidden = atom("_NET_WM_STATE_HIDDEN");
  const Atom above = atom("_NET_WM_STATE_ABOVE");
  std::vector<WindowEntry> entries;
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    const Window w = *it;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a)) continue;  // gone meanwhile
    WindowEntry e;
    e.window = w;
    const std::vector<Atom> state = list_property<Atom>(d_, w, atom("_NET_WM_STATE"), XA_ATOM);
    const WindowState s{
        .viewable = a.map_state == IsViewable,
        .hidden = std::find(state.begin(), state.end(), hidden) != state.end(),
        .above = std::find(state.begin(), state.end(), above) != state.end(),
        .type = window_type(atom_names(d_, list_property<Atom>(d_, w, type_atom, XA_ATOM))),
    };
    e.normal_layer = in_normal_layer(s);
    if (!e.normal_layer) continue;
    e.owner_name = class_name(w);
    e.owner_pid = pid_of(w);
    entries.push_back(std::move(e));
    break;  // the frontmost one is the answer, whatever it lacks
  }
  return skimlet::frontmost_from_window_list(entries);
}

std::optional<FrontmostInfo> X11Desktop::active_application() {
  const std::vector<Window> active = list_property<Window>(d_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (active.empty() || active[0] == None) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d_, active[0], &a)) return std::nullopt;
  return FrontmostInfo{class_name(active[0]).value_or(""), pid_of(active[0]).value_or(-1), active[0]};
}

std::optional<std::string> X11Desktop::focused_window_title(const FrontmostInfo& app) {
  const Window w = app.window;
  if (w == None) return std::nullopt;
  // The window manager's name, else the ICCCM name, whichever decodes first.
  for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
    std::optional<PropertyPrefix> p = read_property_prefix(d_, w, atom(name), max_name_bytes);
    if (!p) continue;
    if (p->cut && p->value.type == atom("UTF8_STRING"))
      p->value.bytes.resize(whole_characters(p->value.bytes).size());
    if (std::optional<std::string> title = decode_text(d_, p->value)) return marked(std::move(title), p->cut);
  }
  return std::nullopt;
}

std::optional<std::string> X11Desktop::published_selection(const FrontmostInfo& app) {
  // PRIMARY is what X11 applications publish as the selected text. It is
  // the frontmost application's selection only when one of its windows owns
  // it; a selection left behind in another application is not.
  const Atom primary = XA_PRIMARY;
  const Window owner = XGetSelectionOwner(d_, primary);
  if (owner == None || app.window == None || !same_client(owner, app.window)) return std::nullopt;
  const Conversion v =
      convert_selection(d_, requestor_, primary, atom("UTF8_STRING"), {target_wait, steady_clock::now() + target_wait});
  if (v.answer != Answer::value) return std::nullopt;
  return decode_text(d_, v.value);
}

std::optional<std::vector<WindowFacts>> X11Desktop::focus_path() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d_, &focus, &revert);
  // With the focus following the pointer the keystroke's window is not
  // known beforehand.
  if (focus == None || focus == PointerRoot) return std::nullopt;
  const std::vector<Window> clients =
      list_property<Window>(d_, root_, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  // The focus may be on a window inside an application's (a toolkit's
  // focus window, or another program's window embedded in it); a window
  // manager's frame or its own windows hold none.
  std::vector<WindowFacts> path;
  for (Window w = focus; w != None && w != root_;) {
    path.push_back({w, class_name(w), declared_pid(w), connection_pid(w)});
    if (std::find(clients.begin(), clients.end(), w) != clients.end()) return path;
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    w = parent;
  }
  return std::nullopt;
}

PseudoTerminal X11Desktop::pseudo_terminal_state(std::int32_t pid) { return skimlet::pseudo_terminal_state(pid); }

bool X11Desktop::keyboard_grabbed_elsewhere() {
  // X tells of another client's keyboard grab only by refusing one: a
  // grab of ours that succeeds is let go at once.
  const int r = XGrabKeyboard(d_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (r != GrabSuccess) return true;
  XUngrabKeyboard(d_, CurrentTime);
  XSync(d_, False);
  return false;
}

bool X11Desktop::lock_clipboard() {
  // A selection's owner is the server's own record, one per display, and
  // it is let go when the run's window goes, however the run ends.
  const Atom lock = atom("_QM_SKIMLET_RUN");
  if (xfixes_event_ >= 0)
    XFixesSelectSelectionInput(d_, requestor_, lock,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  const int notify = xfixes_event_ + XFixesSelectionNotify;
  const auto deadline = steady_clock::now() + lock_wait;
  for (;;) {
    // Looking and taking in one step no other client's request comes between.
    XGrabServer(d_);
    const bool free = XGetSelectionOwner(d_, lock) == None;
    if (free) XSetSelectionOwner(d_, lock, requestor_, CurrentTime);
    XUngrabServer(d_);
    XSync(d_, False);
    if (free) return XGetSelectionOwner(d_, lock) == requestor_;
    if (xfixes_event_ < 0) return false;
    if (!wait_event(d_, deadline, [&](const XEvent& e) {
          return e.type == notify && reinterpret_cast<const XFixesSelectionNotifyEvent&>(e).selection == lock;
        }))
      return false;
  }
}

bool X11Desktop::snapshot_clipboard() {
  const Atom clipboard = atom("CLIPBOARD");
  snapshot_ = {};
  // Changes from the end of the snapshot on count, as a change counter read
  // with the snapshot would. (Selected afterwards, so the waits of the
  // snapshot's own conversions drop no notification.)
  struct WatchAfter {
    X11Desktop& self;
    Atom clipboard;
    ~WatchAfter() {
      if (self.xfixes_event_ >= 0)
        XFixesSelectSelectionInput(self.d_, self.requestor_, clipboard, XFixesSetSelectionOwnerNotifyMask);
    }
  } watch{*this, clipboard};
  if (XGetSelectionOwner(d_, clipboard) == None) return true;
  snapshot_.had_owner = true;
  const Waits waits{target_wait, steady_clock::now() + snapshot_wait};

  // A target the owner refuses it would give nobody; one it does not give
  // in time is lost if the clipboard is taken, so then nothing is.
  const Atom targets_atom = atom("TARGETS");
  std::vector<Atom> wanted;
  const Conversion t = convert_selection(d_, requestor_, clipboard, targets_atom, waits);
  if (t.answer == Answer::no_answer) return false;
  if (t.answer == Answer::value && t.value.format == 32) {
    const auto* items = reinterpret_cast<const long*>(t.value.bytes.data());
    snapshot_.targets.emplace();
    for (std::size_t i = 0; i < t.value.bytes.size() / sizeof(long); ++i) snapshot_.targets->push_back(items[i]);
    wanted = *snapshot_.targets;
  } else {
    wanted = {atom("UTF8_STRING"), XA_STRING};
  }
  // Targets that are requests rather than data are answered by the owner
  // process itself or not at all.
  const std::array<Atom, 7> not_data = {targets_atom,        atom("TIMESTAMP"),        atom("MULTIPLE"),
                                        atom("SAVE_TARGETS"), atom("DELETE"),           atom("INSERT_SELECTION"),
                                        atom("INSERT_PROPERTY")};
  for (Atom target : wanted) {
    if (target == None || std::find(not_data.begin(), not_data.end(), target) != not_data.end()) continue;
    Conversion v = convert_selection(d_, requestor_, clipboard, target, waits);
    if (v.answer == Answer::no_answer) return false;
    if (v.answer == Answer::value) snapshot_.values.push_back({target, std::move(v.value)});
  }
  return true;
}

unsigned X11Desktop::held_modifiers() {
  XkbStateRec state{};
  if (XkbGetState(d_, XkbUseCoreKbd, &state) != Success) return Modifier::other_modifier;
  // Held down or latched (the next key gets it), not locked.
  const unsigned mods = state.base_mods | state.latched_mods;
  unsigned held = 0;
  if (mods & ShiftMask) held |= Modifier::shift;
  if (mods & ControlMask) held |= Modifier::control;
  if (mods & Mod1Mask) held |= Modifier::alt;
  if (mods & Mod4Mask) held |= Modifier::super;
  if (mods & (LockMask | Mod2Mask | Mod3Mask | Mod5Mask)) held |= Modifier::other_modifier;
  return held;
}

bool X11Desktop::prepare_restore() {
  // Emptying the clipboard again needs no one to hold anything.
  return !snapshot_kept() || hand_back_.start(d_, snapshot_);
}

bool X11Desktop::snapshot_kept() const {
  return snapshot_.had_owner && (snapshot_.targets || !snapshot_.values.empty());
}

bool X11Desktop::post_copy_keystroke_if(const std::function<bool()>& check) {
  // Under a server grab no other client's request is served: the focus,
  // the windows on its path, the grabs and the modifiers stay as `check`
  // saw them until the keystroke has been delivered (XTest delivers it while
  // its request is handled).
  XGrabServer(d_);
  XSync(d_, False);
  const bool go = check();
  if (go) post_copy_keystroke();
  XUngrabServer(d_);
  XSync(d_, False);
  return go;
}

void X11Desktop::post_copy_keystroke() {
  // Ctrl+Insert, not Ctrl+C: a window that turns Ctrl+C into an interrupt
  // (a terminal, or anything running in one) sees no signal in it.
  const KeyCode control = XKeysymToKeycode(d_, XK_Control_L);
  const KeyCode control_r = XKeysymToKeycode(d_, XK_Control_R);
  const KeyCode insert = XKeysymToKeycode(d_, XK_Insert);
  if (control == 0 || insert == 0) return;
  // A Control key the user holds already makes the chord; releasing it
  // would leave the server thinking it up while it is still held down.
  char keys[32] = {};
  XQueryKeymap(d_, keys);
  auto down = [&](KeyCode k) { return k != 0 && (keys[k / 8] & (1 << (k % 8))) != 0; };
  const bool press_control = !down(control) && !down(control_r);
  if (press_control) XTestFakeKeyEvent(d_, control, True, CurrentTime);
  XTestFakeKeyEvent(d_, insert, True, CurrentTime);
  XTestFakeKeyEvent(d_, insert, False, CurrentTime);
  if (press_control) XTestFakeKeyEvent(d_, control, False, CurrentTime);
  XSync(d_, False);
}

bool X11Desktop::wait_for_clipboard_change(Duration limit) {
  if (xfixes_event_ < 0) return false;
  const Atom clipboard = atom("CLIPBOARD");
  const int notify = xfixes_event_ + XFixesSelectionNotify;
  return wait_event(d_, steady_clock::now() + limit, [&](const XEvent& e) {
    return e.type == notify && reinterpret_cast<const XFixesSelectionNotifyEvent&>(e).selection == clipboard;
  });
}

std::optional<std::string> X11Desktop::clipboard_text() {
  const Conversion v = convert_selection(d_, requestor_, atom("CLIPBOARD"), atom("UTF8_STRING"),
                                        {target_wait, steady_clock::now() + target_wait});
  if (v.answer != Answer::value) return std::nullopt;
  return decode_text(d_, v.value);
}

void X11Desktop::restore_clipboard() {
  if (snapshot_kept() && hand_back_.take()) return;
  // Empty before the copy (or nothing of it could be kept): empty again.
  XSetSelectionOwner(d_, atom("CLIPBOARD"), None, CurrentTime);
  XSync(d_, False);
}

}  // namespace qm::skimlet::x11
