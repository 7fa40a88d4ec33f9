// The steps of a run.
#include "qm/skimlet/context.hpp"

#include "qm/skimlet/modifiers.hpp"

namespace qm::skimlet {

std::optional<FrontmostInfo> frontmost_from_window_list(std::span<const WindowEntry> front_to_back) {
  for (const WindowEntry& w : front_to_back)
    if (w.normal_layer && w.owner_name && w.owner_pid) return FrontmostInfo{*w.owner_name, *w.owner_pid, w.window};
  return std::nullopt;
}

Context read_context(Desktop& desktop, const ScriptRunner& runner) {
  std::optional<FrontmostInfo> front = desktop.frontmost_from_window_list();
  if (!front) front = desktop.active_application();
  if (!front || front->owner_pid < 0) return {};

  Context c;
  c.app = front->owner_name;
  c.window_title = desktop.focused_window_title(*front).value_or("");
  c.url = browser_url(c.app, runner);

  if (std::optional<std::string> s = desktop.published_selection(*front); s && !s->empty()) {
    c.selected = std::move(*s);
    c.path = SelectionPath::ax;
    return c;
  }

  desktop.snapshot_clipboard();
  wait_for_modifier_release([&] { return desktop.held_modifiers(); }, *runner.clock);
  desktop.post_copy_keystroke();
  if (desktop.wait_for_clipboard_change(copy_settle_max)) {
    if (std::string text = desktop.clipboard_text(); !text.empty()) {
      c.selected = std::move(text);
      c.path = SelectionPath::clipboard;
    }
    desktop.restore_clipboard();
  }
  return c;
}

}  // namespace qm::skimlet
