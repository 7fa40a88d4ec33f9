// skimlet's window-system layer on X11: the frontmost application from the
// window manager's stacking list (its process from _NET_WM_PID, else from the
// X Resource extension), its title and the selection an application
// publishes as PRIMARY, each decoded by its type, the window the input focus
// lies in, and the copy path: Ctrl+Insert through XTest (the copy keystroke
// that applications honour and that no terminal turns into an interrupt),
// the clipboard's change seen through XFixes, its text read and its old
// contents handed to an owner process.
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
  bool holds_pseudo_terminal(std::int32_t pid) override;
  std::optional<std::uint64_t> keystroke_window() override;
  bool snapshot_clipboard() override;
  unsigned held_modifiers() override;
  void post_copy_keystroke() override;
  bool wait_for_clipboard_change(Duration limit) override;
  std::optional<std::string> clipboard_text() override;
  void restore_clipboard() override;

 private:
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }
  std::optional<std::string> class_name(Window w) const;
  std::optional<std::int32_t> pid_of(Window w) const;
  bool same_client(Window a, Window b) const;

  Display* d_;
  Window root_;
  Window requestor_;  // receives selection values
  int xfixes_event_ = -1;
  bool xres_ = false;  // the server answers client-id queries
  ClipboardSnapshot snapshot_;
};

}  // namespace qm::skimlet::x11
