// The record mark's layout, docking decisions and tool tip timing.
#include "qm/emberdot/mark.hpp"

#include <algorithm>
#include <cmath>

namespace qm::emberdot {

int font_px_for(int height) { return std::max(8, static_cast<int>(std::lround(std::max(height, 1) * 0.55))); }

Layout layout_for(int height, int text_width) {
  Layout l;
  l.height = std::max(height, 1);
  l.font_px = font_px_for(l.height);
  const double pad = std::max(2.0, l.font_px * 0.35);
  // The dot is about as tall as the capitals beside it.
  l.dot_radius = l.font_px * 0.38;
  l.dot_x = pad + l.dot_radius;
  l.dot_y = l.height / 2.0;
  l.text_x = l.dot_x + l.dot_radius;
  l.width = static_cast<int>(std::ceil(l.text_x + std::max(text_width, 0) + pad));
  return l;
}

bool TrayDock::tray_found(Window tray) {
  if (tray_ == tray && state_ != State::waiting_for_tray) return false;
  tray_ = tray;
  state_ = State::requested;
  return true;
}

void TrayDock::window_destroyed(Window w) {
  if (tray_ != w) return;
  tray_.reset();
  state_ = State::waiting_for_tray;
}

void TrayDock::reparented(bool to_root) {
  if (to_root) {
    // Let the same tray, should it announce itself again, be asked again.
    state_ = State::waiting_for_tray;
  } else if (state_ == State::requested) {
    state_ = State::docked;
  }
}

void ToolTipTimer::pointer_entered(Duration now) {
  if (!entered_) entered_ = now;
}

void ToolTipTimer::pointer_left() {
  entered_.reset();
  shown_ = false;
  pressed_ = false;
}

void ToolTipTimer::pressed() {
  shown_ = false;
  pressed_ = true;
}

std::optional<ToolTipTimer::Duration> ToolTipTimer::due() const {
  if (!entered_ || shown_ || pressed_) return std::nullopt;
  return *entered_ + delay;
}

bool ToolTipTimer::show_now(Duration now) {
  const std::optional<Duration> at = due();
  if (!at || now < *at) return false;
  shown_ = true;
  return true;
}

}  // namespace qm::emberdot
