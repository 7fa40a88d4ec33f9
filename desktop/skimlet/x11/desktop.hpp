// skimlet's window-system layer on X11: the frontmost application from the
// window manager's stacking list (its process from _NET_WM_PID, else from the
// X Resource extension), its title and the selection an application
// publishes as PRIMARY, each decoded by its type, the windows from the input
// focus up to its application window with the processes behind them (the X
// Resource extension's, checked against _NET_WM_PID), and the copy path: a
// lock per display (a selection owned by the run), Ctrl+Insert through XTest
// (the copy keystroke that applications honour and that no terminal turns
// into an interrupt) sent under a server grab right after the last look, the
// clipboard's change seen through XFixes, its text read and its old contents
// handed to an owner process started beforehand.
#pragma once

#include "clipboard_owner.hpp"

#include "qm/skimlet/context.hpp"

#include <X11/Xlib.h>

namespace qm::skimlet::x11 {

class X11Desktop final : public Desktop {
 public:
  // `d` stays the caller's.
  explicit X11Desktop(Display* d);
  ~X11Desktop() override;

  std::optional<FrontmostInfo> frontmost_from_window_list() override;
  std::optional<FrontmostInfo> active_application() override;
  std::optional<std::string> focused_window_title(const FrontmostInfo& app) override;
  std::optional<std::string> published_selection(const FrontmostInfo& app) override;
  std::optional<std::vector<WindowFacts>> focus_path() override;
  PseudoTerminal pseudo_terminal_state(std::int32_t pid) override;
  bool keyboard_grabbed_elsewhere() override;
  bool lock_clipboard() override;
  bool snapshot_clipboard() override;
  bool prepare_restore() override;
  unsigned held_modifiers() override;
  bool post_copy_keystroke_if(const std::function<bool()>& check) override;
  bool wait_for_clipboard_change(Duration limit) override;
  std::optional<std::string> clipboard_text() override;
  void restore_clipboard() override;

 private:
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }
  std::optional<std::string> class_name(Window w) const;
  std::optional<std::int32_t> declared_pid(Window w) const;
  std::optional<std::int32_t> connection_pid(Window w) const;
  std::optional<std::int32_t> pid_of(Window w) const;
  bool same_client(Window a, Window b) const;
  // Whether the snapshot has anything a process must hold to give back.
  bool snapshot_kept() const;
  void post_copy_keystroke();

  Display* d_;
  Window root_;
  Window requestor_;  // receives selection values; owns the run's lock
  int xfixes_event_ = -1;
  bool xres_ = false;  // the server answers client-id queries
  ClipboardSnapshot snapshot_;
  HandBack hand_back_;
};

}  // namespace qm::skimlet::x11
