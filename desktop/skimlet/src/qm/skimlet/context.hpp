// One run of skimlet: which application is in front, its window title, the
// browser URL, and the selected text, found first through the application's
// own published selection and otherwise through a synthetic copy whose
// clipboard change is undone. The copy keystroke is sent only to the window
// looked at (it goes wherever the input focus is), never to a terminal
// emulator or through one, and only once the clipboard has been saved whole
// and what gives it back has started. The window
// system sits behind `Desktop`, so the order of the steps and the path
// decision are tested without one.
#pragma once

#include "qm/skimlet/clock.hpp"
#include "qm/skimlet/osascript.hpp"
#include "qm/skimlet/output.hpp"
#include "qm/skimlet/terminal.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// What is known of one window a keystroke would pass through: its class
// (WM_CLASS), the process it says it belongs to (_NET_WM_PID) and the
// process the window system knows at the other end of the connection that
// made it. Each is none when it cannot be read.
struct WindowFacts {
  std::uint64_t window = 0;
  std::optional<std::string> class_name;
  std::optional<std::int32_t> declared_pid;
  std::optional<std::int32_t> connection_pid;
};

// Longest wait for the copy keystroke to change the clipboard with a
// selection the answer takes. The wait ends as soon as the clipboard
// changes.
inline constexpr Duration copy_settle_max = std::chrono::milliseconds(500);
// How long after the keystroke a copy it caused is still watched for, so
// that the clipboard is given back whatever the answer: an application
// copying a large selection, or busy, copies late. A change after this is
// the user's own and is left alone.
inline constexpr Duration late_copy_max = std::chrono::seconds(3);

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
  // The windows a keystroke sent now would pass through: the window with
  // the input focus, then each window it lies in, up to and ending with the
  // application window (by the same handle as `FrontmostInfo::window`).
  // None when the focus is in no application window or is not known
  // beforehand (it follows the pointer).
  virtual std::optional<std::vector<WindowFacts>> focus_path() = 0;
  // Whether a process holds a pseudo-terminal (see terminal.hpp).
  virtual PseudoTerminal pseudo_terminal_state(std::int32_t pid) = 0;
  // Whether another program holds the keyboard, so that a keystroke would
  // go to it instead of the focus; true also when that cannot be told.
  virtual bool keyboard_grabbed_elsewhere() = 0;

  // The clipboard path, in the order a run calls it: make sure no other
  // run works on the clipboard of this display (waiting briefly; false when
  // another still does), until the desktop is destroyed; remember the
  // clipboard's contents and start noticing changes, saying whether all of
  // them could be read (when not, the run goes no further); start what will
  // hand them back, saying whether it could (when not, the run goes no
  // further either); read the held modifiers (any number of times); post
  // the copy keystroke; wait for a change; and only after a change, read its
  // text and restore the remembered contents.
  virtual bool lock_clipboard() = 0;
  virtual bool snapshot_clipboard() = 0;
  virtual bool prepare_restore() = 0;
  virtual unsigned held_modifiers() = 0;
  // Calls `check` and, when it says yes, posts the copy keystroke, with the
  // window system held still in between: no other program's request (a
  // focus change, a grab, a window closing) is served between the last
  // look and the keystroke. Returns whether the keystroke went out.
  virtual bool post_copy_keystroke_if(const std::function<bool()>& check) = 0;
  virtual bool wait_for_clipboard_change(Duration limit) = 0;
  virtual std::optional<std::string> clipboard_text() = 0;
  virtual void restore_clipboard() = 0;
};

// Whether a keystroke that passes through `path` may be sent to the
// application window `front`: the path ends there, and no window on it is a
// terminal emulator's or one whose process cannot be told with certainty (no
// process known for its connection, a _NET_WM_PID naming another process, a
// process whose descriptors cannot be read).
bool keystroke_may_pass(Desktop& desktop, const std::vector<WindowFacts>& path, std::uint64_t front);

// The whole run. An application without a process id (or none at all) ends
// it at once with the defaults. Texts the desktop hands over that are not
// valid UTF-8 count as absent, each on its own. The copy is not made (the
// clipboard not touched) when the keystroke would not reach the frontmost
// window alone, or might reach a terminal, before the clipboard is saved or
// at the keystroke itself; when another program holds the keyboard; when a
// modifier other than Control is still held after the wait; when another
// run works on the clipboard; or when the clipboard could not be saved
// whole or its hand-back could not be started. A copy that comes after
// `copy_settle_max` but within `late_copy_max` of the keystroke is undone
// too, and the answer says it came late.
Context read_context(Desktop& desktop, const ScriptRunner& runner = {});

}  // namespace qm::skimlet
