// The overlay's picture: a halo ring and a pointer, each with a soft glow of
// its own colour, and a label box. Cairo has no shadows: a glow is the
// shape's coverage drawn into an alpha mask, blurred (three box blurs come
// close to a Gaussian) and painted in the glow's colour under the shape.
#include "paint.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace qm::glimmark::x11 {
namespace {

struct Rgba {
  double r, g, b, a;
};
// The pointer's colour.
constexpr Rgba kBlue{0.2, 0.62, 1.0, 1.0};

// A glow of blur b spreads as a Gaussian of deviation b / 2; three box
// blurs of this radius have nearly that variance.
int box_radius(double blur) {
  double sigma = blur / 2;
  return static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
}
// A coordinate as a whole pixel. Commands may aim far outside the screen
// (any finite "nx" is accepted): keep the value where int arithmetic holds.
int to_pixel(double v) {
  if (!(v == v)) return 0;
  return static_cast<int>(std::clamp(v, -double(1 << 24), double(1 << 24)));
}

// Whether the view can be drawn at all: a target at an enormous distance
// makes the curve's direction undefined on the way.
bool drawable(const View& v) {
  return v.alpha > 0.01 && std::isfinite(v.pos.x) && std::isfinite(v.pos.y) && std::isfinite(v.angle) &&
         std::isfinite(v.halo);
}

// How far a glow reaches beyond its shape.
int glow_reach(double blur) { return 3 * box_radius(blur) + 2; }

// One box-blur pass along rows (step 1) or columns (step stride) of an A8
// image, with a running sum.
void box_pass(unsigned char* data, int count, int length, int stride_outer, int step, int radius,
              std::vector<int>& line) {
  const int window = 2 * radius + 1;
  line.resize(static_cast<std::size_t>(length));
  for (int o = 0; o < count; ++o) {
    unsigned char* p = data + static_cast<std::ptrdiff_t>(o) * stride_outer;
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = p[static_cast<std::ptrdiff_t>(i) * step];
    auto at = [&](int i) { return (i < 0 || i >= length) ? 0 : line[static_cast<std::size_t>(i)]; };
    int sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += at(i);
    for (int i = 0; i < length; ++i) {
      p[static_cast<std::ptrdiff_t>(i) * step] = static_cast<unsigned char>((sum + window / 2) / window);
      sum += at(i + radius + 1) - at(i - radius);
    }
  }
}

void blur_a8(cairo_surface_t* s, int radius) {
  if (radius <= 0) return;
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int w = cairo_image_surface_get_width(s);
  const int h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::vector<int> line;
  for (int pass = 0; pass < 3; ++pass) {
    box_pass(data, h, w, stride, 1, radius, line);
    box_pass(data, w, h, 1, stride, radius, line);
  }
  cairo_surface_mark_dirty(s);
}

// Draws what `draw` draws with a glow of `blur` in `glow` under it. `x0..y1`
// bound the drawing in the current user space.
template <class Draw>
void with_glow(cairo_t* cr, double blur, Rgba glow, double x0, double y0, double x1, double y1, Draw&& draw) {
  double xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
  double dx0 = HUGE_VAL, dy0 = HUGE_VAL, dx1 = -HUGE_VAL, dy1 = -HUGE_VAL;
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(cr, &xs[i], &ys[i]);
    dx0 = std::min(dx0, xs[i]);
    dy0 = std::min(dy0, ys[i]);
    dx1 = std::max(dx1, xs[i]);
    dy1 = std::max(dy1, ys[i]);
  }
  const int reach = glow_reach(blur);
  const int bx = to_pixel(std::floor(dx0)) - reach;
  const int by = to_pixel(std::floor(dy0)) - reach;
  const int bw = to_pixel(std::ceil(dx1)) + reach - bx;
  const int bh = to_pixel(std::ceil(dy1)) + reach - by;
  if (bw > 0 && bh > 0 && bw < 4096 && bh < 4096) {
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, bw, bh);
    cairo_t* m = cairo_create(mask);
    cairo_matrix_t mat;
    cairo_get_matrix(cr, &mat);
    mat.x0 -= bx;
    mat.y0 -= by;
    cairo_set_matrix(m, &mat);
    draw(m);
    cairo_destroy(m);
    blur_a8(mask, box_radius(blur));
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_source_rgba(cr, glow.r, glow.g, glow.b, glow.a);
    cairo_mask_surface(cr, mask, bx, by);
    cairo_restore(cr);
    cairo_surface_destroy(mask);
  }
  draw(cr);
}

// The pointer: an equilateral triangle of side 44, tip up, 0.66 of its
// height above the point it marks.
constexpr double kTip = 25.1494;
constexpr double kBase = -12.9557;
constexpr double kHalfSide = 22;
constexpr double kHaloWidth = 4;
constexpr double kHaloGlow = 16;
constexpr double kPointerGlow = 12;
// The label box: padding around the text.
// (Where the box goes is label_box's rule.)
constexpr double kPadX = 8, kPadY = 4, kCorner = 7;

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  const double pi = std::numbers::pi;
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
  cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
  cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

}  // namespace

Box unite(const Box& a, const Box& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

Painter::Painter(PangoContext* context) : layout_(pango_layout_new(context)) {
  PangoFontDescription* font = pango_font_description_copy(pango_context_get_font_description(context));
  pango_font_description_set_weight(font, PANGO_WEIGHT_SEMIBOLD);
  pango_font_description_set_absolute_size(font, 16 * PANGO_SCALE);
  pango_layout_set_font_description(layout_, font);
  pango_font_description_free(font);
  // Load the font now: the first layout can take a good part of a second
  // (font configuration), which would otherwise stall the first arrival.
  int w = 0, h = 0;
  layout_label("Ag", w, h);
}

Painter::~Painter() { g_object_unref(layout_); }

void Painter::layout_label(const std::string& text, int& width, int& height) {
  if (text != laid_out_ || label_h_ == 0) {
    pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
    pango_layout_get_pixel_size(layout_, &label_w_, &label_h_);
    laid_out_ = text;
  }
  width = label_w_;
  height = label_h_;
}

Box Painter::extent(const View& v) {
  if (!drawable(v)) return {};
  // In view coordinates (y up): x0, y0, x1, y1.
  double x0 = v.pos.x, y0 = v.pos.y, x1 = v.pos.x, y1 = v.pos.y;
  auto grow = [&](double a0, double b0, double a1, double b1) {
    x0 = std::min(x0, a0);
    y0 = std::min(y0, b0);
    x1 = std::max(x1, a1);
    y1 = std::max(y1, b1);
  };
  if (v.halo > 0) {
    double r = v.halo + kHaloWidth / 2 + glow_reach(kHaloGlow);
    grow(v.pos.x - r, v.pos.y - r, v.pos.x + r, v.pos.y + r);
  }
  double r = kTip + glow_reach(kPointerGlow) + 1;  // any rotation
  grow(v.pos.x - r, v.pos.y - r, v.pos.x + r, v.pos.y + r);
  if (v.show_label && !v.label.empty()) {
    int tw = 0, th = 0;
    layout_label(v.label, tw, th);
    const Rect box = label_box(v.pos, {tw + 2 * kPadX, th + 2 * kPadY}, {v.width, v.height});
    grow(box.x, box.y, box.x + box.width, box.y + box.height);
  }
  // To window pixels, y down, within the window.
  const int w = to_pixel(v.width), h = to_pixel(v.height);
  int left = std::max(to_pixel(std::floor(x0)) - 1, 0), right = std::min(to_pixel(std::ceil(x1)) + 1, w);
  int top = std::max(to_pixel(std::floor(v.height - y1)) - 1, 0);
  int bottom = std::min(to_pixel(std::ceil(v.height - y0)) + 1, h);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

void Painter::paint(cairo_t* cr, const View& v) {
  if (!drawable(v)) return;
  cairo_save(cr);
  cairo_push_group(cr);
  // From here on y grows upwards from the bottom-left corner.
  cairo_translate(cr, 0, v.height);
  cairo_scale(cr, 1, -1);

  if (v.halo > 0) {
    const double r = v.halo + kHaloWidth / 2;
    with_glow(cr, kHaloGlow, kBlue, v.pos.x - r, v.pos.y - r, v.pos.x + r, v.pos.y + r, [&](cairo_t* c) {
      cairo_new_path(c);
      cairo_arc(c, v.pos.x, v.pos.y, v.halo, 0, 2 * std::numbers::pi);
      cairo_set_source_rgba(c, kBlue.r, kBlue.g, kBlue.b, 0.8);
      cairo_set_line_width(c, kHaloWidth);
      cairo_stroke(c);
    });
  }

  cairo_save(cr);
  cairo_translate(cr, v.pos.x, v.pos.y);
  cairo_rotate(cr, v.angle);
  with_glow(cr, kPointerGlow, {kBlue.r, kBlue.g, kBlue.b, 0.9}, -kHalfSide, kBase, kHalfSide, kTip,
            [&](cairo_t* c) {
              cairo_new_path(c);
              cairo_move_to(c, 0, kTip);
              cairo_line_to(c, -kHalfSide, kBase);
              cairo_line_to(c, kHalfSide, kBase);
              cairo_close_path(c);
              cairo_set_fill_rule(c, CAIRO_FILL_RULE_WINDING);
              cairo_set_source_rgba(c, kBlue.r, kBlue.g, kBlue.b, kBlue.a);
              cairo_fill(c);
            });
  cairo_restore(cr);

  if (v.show_label && !v.label.empty()) {
    int tw = 0, th = 0;
    layout_label(v.label, tw, th);
    const Rect box = label_box(v.pos, {tw + 2 * kPadX, th + 2 * kPadY}, {v.width, v.height});
    const double bx = box.x, by = box.y;
    rounded_rect(cr, bx, by, box.width, box.height, kCorner);
    cairo_set_source_rgba(cr, kBlue.r, kBlue.g, kBlue.b, kBlue.a);
    cairo_fill(cr);
    // Text is laid out downwards from its top-left corner: flip back there.
    cairo_save(cr);
    cairo_translate(cr, bx + kPadX, by + kPadY + th);
    cairo_scale(cr, 1, -1);
    cairo_set_source_rgb(cr, 1, 1, 1);
    pango_cairo_update_layout(cr, layout_);
    pango_cairo_show_layout(cr, layout_);
    cairo_restore(cr);
  }

  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, v.alpha);
  cairo_restore(cr);
}

}  // namespace qm::glimmark::x11
