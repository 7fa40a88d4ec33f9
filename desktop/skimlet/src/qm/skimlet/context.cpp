// The steps of a run.
#include "qm/skimlet/context.hpp"

#include "qm/skimlet/modifiers.hpp"
#include "qm/skimlet/terminal.hpp"
#include "qm/skimlet/text.hpp"

namespace qm::skimlet {

std::optional<FrontmostInfo> frontmost_from_window_list(std::span<const WindowEntry> front_to_back) {
  for (const WindowEntry& w : front_to_back)
    if (w.normal_layer) return FrontmostInfo{w.owner_name.value_or(""), w.owner_pid.value_or(-1), w.window};
  return std::nullopt;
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
  // frontmost one (a window that takes no focus may stand above it): every
  // check below is about the frontmost window, so the copy is made only when
  // the two are the same.
  if (desktop.keystroke_window() != front->window) return c;
  // A terminal would hand the keystroke to the program running in it.
  if (is_terminal_class(front->owner_name) || desktop.holds_pseudo_terminal(front->owner_pid)) return c;
  // A clipboard that could not be saved whole could not be given back: it
  // stays with its owner, untouched.
  if (!desktop.snapshot_clipboard()) return c;
  wait_for_modifier_release([&] { return desktop.held_modifiers(); }, *runner.clock);
  // The focus may have moved while the clipboard was saved or a key was held.
  if (desktop.keystroke_window() != front->window) return c;
  desktop.post_copy_keystroke();
  if (desktop.wait_for_clipboard_change(copy_settle_max)) {
    if (std::optional<std::string> text = checked_utf8(desktop.clipboard_text()); text && !text->empty()) {
      c.selected = std::move(*text);
      c.path = SelectionPath::clipboard;
    }
    desktop.restore_clipboard();
  }
  return c;
}

}  // namespace qm::skimlet
