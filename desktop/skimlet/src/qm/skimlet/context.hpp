// One run of skimlet: which application is in front, its window title, the
// browser URL, and the selected text, found first through the application's
// own published selection and otherwise through a synthetic copy whose
// clipboard change is undone. The copy keystroke is sent only to the window
// looked at (it goes wherever the input focus is), never to a terminal
// emulator, and only once the clipboard has been saved whole. The window
// system sits behind `Desktop`, so the order of the steps and the path
// decision are tested without one.
#pragma once

#include "qm/skimlet/clock.hpp"
#include "qm/skimlet/osascript.hpp"
#include "qm/skimlet/output.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qm::skimlet {

// The frontmost application as the window list names it. `window` is the
// window system's handle of the window it was found by (0 when none).
struct FrontmostInfo {
  std::string owner_name;
  std::int32_t owner_pid = -1;
  std::uint64_t window = 0;
};

// One entry of the window list, front to back.
struct WindowEntry {
  bool normal_layer = false;  // an ordinary application window (no dock, panel, desktop...)
  std::optional<std::string> owner_name;
  std::optional<std::int32_t> owner_pid;
  std::uint64_t window = 0;
};

// The first entry of the normal layer: the frontmost window, and never one
// behind it. A missing owner name reads as the empty text; a missing process
// id as -1, which ends the run with the defaults.
std::optional<FrontmostInfo> frontmost_from_window_list(std::span<const WindowEntry> front_to_back);

// Longest wait for the copy keystroke to change the clipboard. The wait ends
// as soon as the clipboard changes; it runs to its end only when nothing was
// copied.
inline constexpr Duration copy_settle_max = std::chrono::milliseconds(500);

// What a run needs of the window system.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The window list's answer (above), when there is one.
  virtual std::optional<FrontmostInfo> frontmost_from_window_list() = 0;
  // The window system's own idea of the active application, when the list
  // gave none.
  virtual std::optional<FrontmostInfo> active_application() = 0;
  // The title of the application's focused window.
  virtual std::optional<std::string> focused_window_title(const FrontmostInfo& app) = 0;
  // The text the application publishes as selected; empty or none when it
  // publishes none.
  virtual std::optional<std::string> published_selection(const FrontmostInfo& app) = 0;
  // Whether the process holds a pseudo-terminal's master side (see
  // terminal.hpp).
  virtual bool holds_pseudo_terminal(std::int32_t pid) = 0;
  // The window a keystroke sent now would reach, by the same handle as
  // `FrontmostInfo::window`: the input focus, taken up to the application
  // window it lies in. None when the focus is in no application window.
  virtual std::optional<std::uint64_t> keystroke_window() = 0;

  // The clipboard path, in the order a run calls it: remember the
  // clipboard's contents and start noticing changes, saying whether all of
  // them could be read (when not, the run goes no further); read the held
  // modifiers (any number of times); post the copy keystroke; wait for a
  // change; and only after a change, read its text and restore the
  // remembered contents.
  virtual bool snapshot_clipboard() = 0;
  virtual unsigned held_modifiers() = 0;
  virtual void post_copy_keystroke() = 0;
  virtual bool wait_for_clipboard_change(Duration limit) = 0;
  virtual std::optional<std::string> clipboard_text() = 0;
  virtual void restore_clipboard() = 0;
};

// The whole run. An application without a process id (or none at all) ends
// it at once with the defaults. Texts the desktop hands over that are not
// valid UTF-8 count as absent, each on its own. The copy is not made (the
// clipboard not touched) when the keystroke would reach another window than
// the frontmost one, before the clipboard is saved or after, or when the
// clipboard could not be saved whole.
Context read_context(Desktop& desktop, const ScriptRunner& runner = {});

}  // namespace qm::skimlet
