// The overlay's controller: it polls the command file, chooses the screen,
// flies the pointer, holds it with a breathing halo and fades it out. It owns
// no window and no clock: the window-system layer hands it the time on every
// call and carries out what it asks through `Host`, so tests drive it frame by
// frame with a clock of their own.
//
// Timers behave like run-loop timers: a repeating timer fires at its start
// plus whole intervals; when the loop wakes late past several of those times
// it fires once and resumes at the next one still ahead. `advance` fires every
// timer that is due, earliest first.
//
// Thread safety: one thread (the window system's main loop) owns it.
#pragma once

#include "qm/glimmark/command.hpp"
#include "qm/glimmark/geometry.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace qm::glimmark {

using Duration = std::chrono::nanoseconds;
// Any monotonic clock's reading; only differences matter.
using Time = std::chrono::nanoseconds;

inline constexpr Duration poll_interval = std::chrono::milliseconds(250);
inline constexpr Duration frame_interval = Duration(16'666'667);  // 1/60 s
inline constexpr Duration hold_length = std::chrono::seconds(8);

// What the window system does for the overlay.
class Host {
 public:
  virtual ~Host() = default;
  virtual Screens screens() = 0;
  // Put the window over `frame` (desktop coordinates, see geometry.hpp)
  // and raise it above every other window.
  virtual void place_window(const Rect& frame) = 0;
  // Raise the window again, without moving it.
  virtual void raise_window() = 0;
  // The view changed: draw it again soon.
  virtual void redraw() = 0;
  virtual void beep() = 0;
  virtual void log(const std::string& line) = 0;
  // Create the command file when nothing is at its path.
  virtual void create_command_file() = 0;
  // The command file's text; none when it cannot be read or must not be
  // trusted.
  virtual std::optional<std::string> read_command_file() = 0;
};

// Everything drawing needs. `pos` is in window coordinates with y upwards.
struct View {
  double width = 0;
  double height = 0;
  Point pos;
  double angle = 0;  // radians, anticlockwise
  std::string label;
  bool show_label = false;
  double alpha = 0;  // nothing is drawn at or below 0.01
  double halo = 0;   // ring radius; 0 draws no ring
};

class Overlay {
 public:
  // Sets the overlay up at `now`: places the window over the start screen,
  // starts polling, creates the command file when missing, takes the "ts" it
  // already holds and logs the start.
  Overlay(Host& host, std::string command_path, Time now);

  // Fires every timer due at `now`.
  void advance(Time now);
  // When `advance` must be called next; none when no timer runs.
  std::optional<Time> next_due() const;

  const View& view() const { return view_; }
  double last_ts() const { return last_ts_; }
  const std::optional<Screen>& current_screen() const { return current_screen_; }

  // What runs each phase, for tests and for drawing decisions.
  bool flying() const { return anim_.armed; }
  bool pulsing() const { return pulse_.armed; }
  bool holding() const { return hold_.armed; }
  bool fading() const { return fade_.armed; }

 private:
  struct Timer {
    bool armed = false;
    Time due{};
    Duration interval{};
    bool repeats = false;
  };
  enum Which { poll_timer, anim_timer, pulse_timer, hold_timer, fade_timer, timer_count };

  void start(Timer& t, Time now, Duration interval, bool repeats);
  void fire(Which w);

  void poll();
  void move_to(const Screen& s);
  void fly(Point target, std::string label);
  void tick();
  void hold();
  void pulse();
  void end_hold();
  void fade();

  Host& host_;
  std::string command_path_;
  View view_;
  double last_ts_ = 0;
  std::optional<Screen> current_screen_;

  Timer poll_;
  Timer anim_;
  Timer pulse_;
  Timer hold_;
  Timer fade_;
  Time now_{};  // the time `advance` is at, for timers started by a firing one

  // The flight in progress.
  Point start_;
  Point control_;
  Point target_;
  int frames_ = 0;
  int count_ = 0;
  // The halo's phase and the fade's opacity step by step.
  double phase_ = 0;
  double fade_alpha_ = 1;
};

}  // namespace qm::glimmark
