// The record mark's window-system-free part: its fixed texts, its size in a
// tray of a given height, the docking protocol's decisions (when to ask a
// tray to take the mark, what a tray going away means) and the tool tip's
// timing on an injected clock. The X11 layer only carries these out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::emberdot {

// "⏺ REC": U+23FA, a space, REC.
inline constexpr std::string_view title = "\xE2\x8F\xBA REC";
inline constexpr std::string_view tool_tip = "Ostrel screen recording";

// The mark's layout in a tray slot `height` pixels high, given the width of
// the " REC" text laid out at `font_px`: a dot as wide as the capital
// letters are high, the text after it, padding around.
struct Layout {
  int font_px = 0;     // text size for this height
  int width = 0;
  int height = 0;
  double dot_x = 0;    // centre of the record dot
  double dot_y = 0;
  double dot_radius = 0;
  double text_x = 0;   // left edge of " REC"
};
// The text size the mark uses in a slot of `height` pixels (at least 8).
int font_px_for(int height);
// The whole layout once the text's width at that size is known.
Layout layout_for(int height, int text_width);

// Docking into a system tray. The tray is whichever program owns the
// screen's tray selection; it may start after the mark, go away, and be
// replaced. The mark asks each new tray to take it, and hides while no
// tray holds it.
class TrayDock {
 public:
  enum class State { waiting_for_tray, requested, docked };
  using Window = std::uint64_t;

  // A tray owns the selection (found at start, or announced). True when the
  // mark must ask it to take the mark: a tray it has not asked yet.
  bool tray_found(Window tray);
  // A window was destroyed; the current tray's destruction means waiting
  // for the next one.
  void window_destroyed(Window w);
  // The mark's window moved under `parent`; the root window means no tray
  // holds it any more (the caller hides it).
  void reparented(bool to_root);

  State state() const { return state_; }
  std::optional<Window> tray() const { return tray_; }

 private:
  State state_ = State::waiting_for_tray;
  std::optional<Window> tray_;
};

// The tool tip: shown once the pointer has rested on the mark for `delay`,
// hidden when it leaves or a button is pressed on the mark.
class ToolTipTimer {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration delay = std::chrono::milliseconds(500);

  void pointer_entered(Duration now);
  void pointer_left();
  void pressed();
  // When the tip is due and not shown yet: the time to wake up at.
  std::optional<Duration> due() const;
  // True exactly when the tip must be shown now (it then counts as shown).
  bool show_now(Duration now);
  bool shown() const { return shown_; }

 private:
  std::optional<Duration> entered_;
  bool shown_ = false;
  bool pressed_ = false;  // no tip again until the pointer leaves
};

}  // namespace qm::emberdot
