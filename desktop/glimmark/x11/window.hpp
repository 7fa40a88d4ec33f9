// The overlay on an X11 desktop through GTK 3: a borderless, click-through
// window above the others, on every workspace and outside the task bar, the
// GLib main loop's timers and the desktop's monitors, bell and log.
#pragma once

#include "paint.hpp"

#include "qm/glimmark/command_file.hpp"
#include "qm/glimmark/overlay.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

namespace qm::glimmark::x11 {

class OverlayWindow final : public Host {
 public:
  explicit OverlayWindow(std::string command_path);
  ~OverlayWindow() override;
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  // Creates the controller and runs the main loop until the process ends.
  int run();

  // Host
  Screens screens() override;
  void place_window(const Rect& frame) override;
  void raise_window() override;
  void redraw() override;
  void beep() override;
  void log(const std::string& line) override;
  void create_command_file() override;
  std::optional<std::string> read_command_file() override;

 private:
  static gboolean on_timer(gpointer self);
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static Time now();

  void advance();
  void schedule();
  void update_shape();
  static void unpremultiply(cairo_surface_t* s);

  std::string command_path_;
  OversizeNotice oversize_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<Painter> painter_;
  std::optional<Overlay> overlay_;
  guint timer_ = 0;
  bool redraw_queued_ = false;
  Box painted_;  // what the last frame covered, to be cleared by the next
  bool shaped_ = false;
  // Without a compositor: the last frame, drawn offscreen to cut the
  // window's shape, and shown as it is.
  cairo_surface_t* frame_ = nullptr;
};

}  // namespace qm::glimmark::x11
