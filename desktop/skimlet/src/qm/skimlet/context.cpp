// The steps of a run.
#include "qm/skimlet/context.hpp"

#include "qm/skimlet/modifiers.hpp"
#include "qm/skimlet/terminal.hpp"
#include "qm/skimlet/text.hpp"

#include <algorithm>

namespace qm::skimlet {

std::optional<FrontmostInfo> frontmost_from_window_list(std::span<const WindowEntry> front_to_back) {
  for (const WindowEntry& w : front_to_back)
    if (w.normal_layer) return FrontmostInfo{w.owner_name.value_or(""), w.owner_pid.value_or(-1), w.window};
  return std::nullopt;
}

bool keystroke_may_pass(Desktop& desktop, const std::vector<WindowFacts>& path, std::uint64_t front) {
  if (path.empty() || path.back().window != front) return false;
  std::vector<std::int32_t> looked_at;  // processes already found to hold no terminal
  for (const WindowFacts& w : path) {
    if (w.class_name && is_terminal_class(*w.class_name)) return false;
    // The process behind the window is the connection's; a window that names
    // another (one forwarded from elsewhere, or from a sandbox) might be a
    // terminal's that cannot be looked at.
    if (!w.connection_pid || *w.connection_pid <= 0) return false;
    if (w.declared_pid && *w.declared_pid != *w.connection_pid) return false;
    if (std::find(looked_at.begin(), looked_at.end(), *w.connection_pid) != looked_at.end()) continue;
    if (desktop.pseudo_terminal_state(*w.connection_pid) != PseudoTerminal::no) return false;
    looked_at.push_back(*w.connection_pid);
  }
  return true;
}

Context read_context(Desktop& desktop, const ScriptRunner& runner) {
  std::optional<FrontmostInfo> front = desktop.frontmost_from_window_list();
  if (!front) front = desktop.active_application();
  if (!front || front->owner_pid < 0) return {};

  Context c;
  c.app = checked_utf8(front->owner_name).value_or("");
  c.window_title = checked_utf8(desktop.focused_window_title(*front)).value_or("");
  c.url = browser_url(c.app, runner);

  if (std::optional<std::string> s = checked_utf8(desktop.published_selection(*front)); s && !s->empty()) {
    c.selected = std::move(*s);
    c.path = SelectionPath::ax;
    return c;
  }
  // The keystroke goes to the focused window, which need not be the
  // frontmost one (a window that takes no focus may stand above it), and
  // passes through every window between the two (a terminal embedded in
  // another program's window would read it): the copy is made only when the
  // focus lies in the frontmost window and nothing on the way is, or may be,
  // a terminal.
  auto may_send = [&] {
    const std::optional<std::vector<WindowFacts>> path = desktop.focus_path();
    return path && keystroke_may_pass(desktop, *path, front->window);
  };
  if (!may_send()) return c;
  // Another run's copy would be saved as the user's clipboard, or its
  // hand-back replaced by this one's.
  if (!desktop.lock_clipboard()) return c;
  // A clipboard that could not be saved whole, or not be given back, could
  // not be restored: it stays with its owner, untouched.
  if (!desktop.snapshot_clipboard()) return c;
  if (!desktop.prepare_restore()) return c;
  wait_for_modifier_release([&] { return desktop.held_modifiers(); }, *runner.clock);
  // The last look, with nothing changing until the keystroke is out: the
  // focus may have moved, a window closed or a program taken the keyboard
  // while the clipboard was saved or a key was held, and a modifier other
  // than Control still held would make another chord.
  const bool sent = desktop.post_copy_keystroke_if([&] {
    return may_send() && !desktop.keyboard_grabbed_elsewhere() &&
           (desktop.held_modifiers() & chord_changing_modifiers) == 0;
  });
  if (!sent) return c;
  if (desktop.wait_for_clipboard_change(copy_settle_max)) {
    if (std::optional<std::string> text = checked_utf8(desktop.clipboard_text()); text && !text->empty()) {
      c.selected = std::move(*text);
      c.path = SelectionPath::clipboard;
    }
    desktop.restore_clipboard();
  } else if (desktop.wait_for_clipboard_change(late_copy_max - copy_settle_max)) {
    // Too late for the answer, not for the user's clipboard.
    c.late_copy = true;
    desktop.restore_clipboard();
  }
  return c;
}

}  // namespace qm::skimlet
