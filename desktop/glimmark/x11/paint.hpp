// Drawing the pointer, its halo and its label with cairo, and the box that
// everything drawn fits in. The view's coordinates grow upwards from the
// window's bottom-left corner; cairo's grow downwards from the top-left: the
// one flip between them is made here, at the start of `paint` and in
// `extent`.
#pragma once

#include "qm/glimmark/overlay.hpp"

#include <cairo.h>
#include <pango/pango.h>

#include <string>

namespace qm::glimmark::x11 {

// A box in window pixels, y downwards.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

Box unite(const Box& a, const Box& b);

class Painter {
 public:
  // `context` gives the label's font family (the desktop's UI font) and
  // its rendering options; the label is drawn in it at 16 px, semibold.
  explicit Painter(PangoContext* context);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // Draws `view` onto `cr`, whose origin is the window's top-left corner.
  void paint(cairo_t* cr, const View& view);
  // Where `paint` may touch pixels, shadows included; empty when it draws
  // nothing.
  Box extent(const View& view);

 private:
  // The label's size in pixels, laid out in `layout_`.
  void layout_label(const std::string& text, int& width, int& height);

  PangoLayout* layout_ = nullptr;
  std::string laid_out_;
  int label_w_ = 0;
  int label_h_ = 0;
};

}  // namespace qm::glimmark::x11
