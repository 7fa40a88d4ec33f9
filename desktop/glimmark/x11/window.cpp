// The overlay window on X11 through GTK 3.
//
// An override-redirect (popup) window: the window manager neither frames,
// focuses, moves nor lists it, and it shows on every workspace. X has no
// stacking level above ordinary windows for it, so it is raised whenever it
// is placed and at the start of every flight. Its input shape is empty, so
// every click and every pointer motion reaches the window below.
//
// With a compositing manager the window has an alpha channel and the
// compositor blends it. Without one, transparent pixels would show as black:
// the window's shape is then cut to the pixels drawn at least half opaque,
// recomputed with every frame.
#include "window.hpp"

#include "qm/glimmark/command_file.hpp"
#include "qm/json/fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace qm::glimmark::x11 {

OverlayWindow::OverlayWindow(std::string command_path) : command_path_(std::move(command_path)) {
  window_ = gtk_window_new(GTK_WINDOW_POPUP);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, "glimmark");
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_stick(w);
  gtk_widget_set_app_paintable(window_, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(window_);
  if (gdk_screen_is_composited(screen)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
  }
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(window_, nothing);
  cairo_region_destroy(nothing);
  g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
  painter_ = std::make_unique<Painter>(gtk_widget_get_pango_context(window_));
  update_shape();
  openlog("glimmark", LOG_PID, LOG_USER);
}

OverlayWindow::~OverlayWindow() {
  if (timer_) g_source_remove(timer_);
  if (frame_) cairo_surface_destroy(frame_);
  gtk_widget_destroy(window_);
  closelog();
}

int OverlayWindow::run() {
  overlay_.emplace(*this, command_path_, now());
  schedule();
  gtk_main();
  return 0;
}

Time OverlayWindow::now() { return std::chrono::microseconds(g_get_monotonic_time()); }

Screens OverlayWindow::screens() {
  Screens out;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    if (m == primary) out.main = out.list.size();
    out.list.push_back({reinterpret_cast<std::uintptr_t>(m), {double(g.x), double(g.y), double(g.width), double(g.height)},
                        double(gdk_monitor_get_scale_factor(m))});
  }
  return out;
}

void OverlayWindow::place_window(const Rect& frame) {
  GtkWindow* w = GTK_WINDOW(window_);
  const int width = std::max(1, static_cast<int>(std::lround(frame.width)));
  const int height = std::max(1, static_cast<int>(std::lround(frame.height)));
  gtk_window_move(w, static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)));
  gtk_widget_set_size_request(window_, width, height);
  gtk_window_resize(w, width, height);
  if (!gtk_widget_get_visible(window_)) gtk_widget_show(window_);
  // The view's height changes where the pointer lands in window pixels.
  painted_ = {0, 0, width, height};
  redraw_queued_ = true;
  raise_window();
}

void OverlayWindow::raise_window() {
  if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_raise(g);
}

void OverlayWindow::redraw() { redraw_queued_ = true; }

void OverlayWindow::beep() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  gdk_display_beep(display);
  gdk_display_flush(display);
}

void OverlayWindow::log(const std::string& line) {
  // One write per line, so lines of several programs sharing a terminal or
  // journal stream never interleave.
  std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // When stderr is not already collected by the journal, the system log gets
  // the line too (dropped silently when no log daemon listens).
  if (!std::getenv("JOURNAL_STREAM")) syslog(LOG_NOTICE, "%s", line.c_str());
}

void OverlayWindow::create_command_file() {
  switch (glimmark::create_command_file(command_path_)) {
    case CreateOutcome::created: return;
    case CreateOutcome::failed: log(fill("glimmark cannot create {}", command_path_)); return;
    case CreateOutcome::exists: {
      const CommandFileRead r = glimmark::read_command_file(command_path_);
      if (!r.text && !r.too_large) log(fill("glimmark ignores {}: not a regular file of this user", command_path_));
      return;
    }
  }
}

std::optional<std::string> OverlayWindow::read_command_file() {
  CommandFileRead r = glimmark::read_command_file(command_path_);
  if (std::optional<std::string> line = oversize_.line_for(command_path_, r)) log(*line);
  return std::move(r.text);
}

gboolean OverlayWindow::on_timer(gpointer p) {
  auto* self = static_cast<OverlayWindow*>(p);
  self->timer_ = 0;
  self->advance();
  return G_SOURCE_REMOVE;
}

void OverlayWindow::advance() {
  overlay_->advance(now());
  if (redraw_queued_) {
    redraw_queued_ = false;
    Box next = painter_->extent(overlay_->view());
    Box damage = unite(painted_, next);
    if (!damage.empty()) gtk_widget_queue_draw_area(window_, damage.x, damage.y, damage.width, damage.height);
    painted_ = next;
    update_shape();
  }
  schedule();
}

void OverlayWindow::schedule() {
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  std::optional<Time> due = overlay_ ? overlay_->next_due() : std::nullopt;
  if (!due) return;
  auto wait = *due - now();
  auto ms = wait.count() <= 0 ? 0 : (wait.count() + 999'999) / 1'000'000;
  timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), on_timer, this, nullptr);
}

void OverlayWindow::update_shape() {
  if (frame_) {
    cairo_surface_destroy(frame_);
    frame_ = nullptr;
  }
  GdkScreen* screen = gtk_widget_get_screen(window_);
  if (gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) == gtk_widget_get_visual(window_)) {
    if (shaped_) gtk_widget_shape_combine_region(window_, nullptr);
    shaped_ = false;
    return;
  }
  shaped_ = true;
  cairo_region_t* region = nullptr;
  if (!overlay_ || painted_.empty()) {
    region = cairo_region_create();
  } else {
    // Draw the frame offscreen and keep the pixels at least half opaque.
    frame_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, painted_.width, painted_.height);
    cairo_surface_set_device_offset(frame_, -painted_.x, -painted_.y);
    cairo_t* cr = cairo_create(frame_);
    painter_->paint(cr, overlay_->view());
    cairo_destroy(cr);
    region = gdk_cairo_region_create_from_surface(frame_);
    unpremultiply(frame_);
  }
  gtk_widget_shape_combine_region(window_, region);
  cairo_region_destroy(region);
}

// Nothing blends the shaped window with what lies below it: a pixel drawn
// half transparent would show its colour darkened towards black. Each kept
// pixel shows its own colour at full strength instead.
void OverlayWindow::unpremultiply(cairo_surface_t* s) {
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = row[x], a = p >> 24;
      if (a == 0 || a == 255) continue;
      auto channel = [&](int shift) { return std::min<std::uint32_t>(255, (((p >> shift) & 0xff) * 255 + a / 2) / a); };
      row[x] = 0xff000000u | (channel(16) << 16) | (channel(8) << 8) | channel(0);
    }
  }
  cairo_surface_mark_dirty(s);
}

gboolean OverlayWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer p) {
  auto* self = static_cast<OverlayWindow*>(p);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  if (self->shaped_) {
    // The frame the shape was cut from (its device offset places it).
    if (self->frame_) {
      cairo_set_source_surface(cr, self->frame_, 0, 0);
      cairo_paint(cr);
    }
  } else if (self->overlay_) {
    self->painter_->paint(cr, self->overlay_->view());
  }
  return TRUE;
}

}  // namespace qm::glimmark::x11
