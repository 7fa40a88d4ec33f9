// The record mark as a system-tray item on X11: a small window that asks the
// screen's tray (the owner of _NET_SYSTEM_TRAY_S<n>) to embed it, draws the
// mark, and shows its tool tip in a window of its own when the pointer rests
// on it. It has no top-level window, no menu and reacts to nothing else.
#pragma once

#include "qm/emberdot/mark.hpp"

#include <X11/Xlib.h>

#include <string>

namespace qm::emberdot::x11 {

class TrayItem {
 public:
  explicit TrayItem(Display* d);
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  // Runs for as long as the X connection lasts.
  [[noreturn]] void run();

 private:
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }
  void look_for_tray();
  void tray_announced(Window tray);
  void handle(const XEvent& ev);
  void relayout(int height);
  void draw_mark();
  void show_tip();
  void hide_tip();
  void draw_tip();
  // " REC" (or the tip) laid out at `px`, its extent.
  void text_size(const std::string& text, int px, bool bold, int& width, int& height) const;

  Display* d_;
  int screen_;
  Window root_;
  Atom tray_selection_;
  Window icon_ = None;
  Window tip_ = None;
  int tip_width_ = 0, tip_height_ = 0;
  Layout layout_;
  TrayDock dock_;
  ToolTipTimer tip_timer_;
};

}  // namespace qm::emberdot::x11
