// The overlay's controller.
#include "qm/glimmark/overlay.hpp"

#include "qm/glimmark/motion.hpp"

#include <cmath>
#include <utility>

namespace qm::glimmark {

Overlay::Overlay(Host& host, std::string command_path, Time now)
    : host_(host), command_path_(std::move(command_path)), now_(now) {
  Screens screens = host_.screens();
  const Screen* first = screens.main_or_first();
  // With no screen at all the window still needs a size.
  Rect frame = first ? first->frame : Rect{0, 0, 1440, 900};
  host_.place_window(frame);
  view_.width = frame.width;
  view_.height = frame.height;
  view_.pos = {frame.width / 2, frame.height / 2};
  start(poll_, now, poll_interval, true);
  host_.create_command_file();
  if (auto text = host_.read_command_file()) {
    if (auto ts = startup_ts(*text)) last_ts_ = *ts;
  }
  if (first) current_screen_ = *first;
  host_.log(up_line(frame, command_path_));
}

void Overlay::start(Timer& t, Time now, Duration interval, bool repeats) {
  t.armed = true;
  t.due = now + interval;
  t.interval = interval;
  t.repeats = repeats;
}

std::optional<Time> Overlay::next_due() const {
  std::optional<Time> best;
  for (const Timer* t : {&poll_, &anim_, &pulse_, &hold_, &fade_}) {
    if (t->armed && (!best || t->due < *best)) best = t->due;
  }
  return best;
}

void Overlay::advance(Time now) {
  now_ = now;
  Timer* timers[timer_count] = {&poll_, &anim_, &pulse_, &hold_, &fade_};
  for (;;) {
    int earliest = -1;
    for (int i = 0; i < timer_count; ++i) {
      if (timers[i]->armed && timers[i]->due <= now &&
          (earliest < 0 || timers[i]->due < timers[earliest]->due))
        earliest = i;
    }
    if (earliest < 0) return;
    Timer& t = *timers[earliest];
    // Reschedule before firing: the action may stop or restart this timer.
    if (t.repeats) {
      Time next = t.due + t.interval;
      if (next <= now) {
        auto missed = (now - next) / t.interval + 1;
        next += missed * t.interval;
      }
      t.due = next;
    } else {
      t.armed = false;
    }
    fire(static_cast<Which>(earliest));
  }
}

void Overlay::fire(Which w) {
  switch (w) {
    case poll_timer: poll(); break;
    case anim_timer: tick(); break;
    case pulse_timer: pulse(); break;
    case hold_timer: end_hold(); break;
    case fade_timer: fade(); break;
    case timer_count: break;
  }
}

void Overlay::poll() {
  std::optional<std::string> text = host_.read_command_file();
  if (!text) return;
  std::optional<Command> cmd = accept_command(*text, last_ts_);
  if (!cmd) return;
  last_ts_ = cmd->ts;
  host_.log(accepted_line(*cmd));
  Screens screens = host_.screens();
  const Screen* screen = screen_for(screens, cmd->sw, cmd->sh);
  if (!screen) return;
  if (!current_screen_ || !(*current_screen_ == *screen)) move_to(*screen);
  const Rect& f = screen->frame;
  fly({cmd->nx * f.width, f.height - cmd->ny * f.height}, std::move(cmd->label));
}

void Overlay::move_to(const Screen& s) {
  host_.place_window(s.frame);
  view_.width = s.frame.width;
  view_.height = s.frame.height;
  current_screen_ = s;
  host_.log(moved_line(s.frame));
}

void Overlay::fly(Point target, std::string label) {
  anim_.armed = pulse_.armed = hold_.armed = fade_.armed = false;
  view_.show_label = false;
  view_.label = std::move(label);
  // A command aimed beyond what a double can place (nx times the width
  // overflowing) leaves the pointer nowhere; the next flight starts from the
  // middle of the view instead of staying lost for good.
  if (!std::isfinite(view_.pos.x) || !std::isfinite(view_.pos.y)) view_.pos = {view_.width / 2, view_.height / 2};
  start_ = view_.pos;
  target_ = target;
  frames_ = flight_frames(std::hypot(target.x - start_.x, target.y - start_.y));
  control_ = control_point(start_, target);
  count_ = 0;
  view_.alpha = 1;
  // Another window may have been raised over the overlay since it last
  // moved: every flight starts on top.
  host_.raise_window();
  start(anim_, now_, frame_interval, true);
}

void Overlay::tick() {
  ++count_;
  double e = smoothstep(static_cast<double>(count_) / frames_);
  view_.pos = bezier(start_, control_, target_, e);
  view_.angle = heading(start_, control_, target_, e);
  host_.redraw();
  if (count_ >= frames_) {
    anim_.armed = false;
    view_.angle = 0;
    view_.show_label = true;
    host_.redraw();
    host_.beep();
    hold();
  }
}

void Overlay::hold() {
  phase_ = 0;
  start(pulse_, now_, frame_interval, true);
  start(hold_, now_, hold_length, false);
}

void Overlay::pulse() {
  phase_ += pulse_step;
  view_.halo = halo_radius(phase_);
  host_.redraw();
}

void Overlay::end_hold() {
  // The halo keeps its last radius while the pointer fades.
  pulse_.armed = false;
  fade_alpha_ = 1;
  start(fade_, now_, frame_interval, true);
}

void Overlay::fade() {
  fade_alpha_ -= fade_step;
  view_.alpha = fade_alpha_ > 0 ? fade_alpha_ : 0;
  host_.redraw();
  if (fade_alpha_ <= 0) {
    fade_.armed = false;
    view_.show_label = false;
    view_.halo = 0;
  }
}

}  // namespace qm::glimmark
