// The drawing layer without a display: the pointer, its rotation and the
// label land where the view's upward coordinates say once flipped into the
// window's downward pixels, and the painted extent stays inside the window
// whatever the view holds.
#include "paint.hpp"

#include <pango/pangocairo.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace qm::glimmark::x11 {
namespace {

class Paint : public ::testing::Test {
 protected:
  Paint() : context_(pango_font_map_create_context(pango_cairo_font_map_get_default())), painter_(context_) {}
  ~Paint() override { g_object_unref(context_); }

  // Paints `v` onto a transparent 400 x 300 image.
  void paint(const View& v) {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 300);
    cairo_t* cr = cairo_create(surface_);
    painter_.paint(cr, v);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  // Premultiplied ARGB of the pixel at (x, y), y down.
  std::uint32_t at(int x, int y) const {
    auto* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    return reinterpret_cast<const std::uint32_t*>(row)[x];
  }
  bool opaque_blue(int x, int y) const { return at(x, y) == 0xff339eff; }
  bool clear(int x, int y) const { return (at(x, y) >> 24) == 0; }

  void TearDown() override {
    if (surface_) cairo_surface_destroy(surface_);
  }

  static View pointer_at(double x, double y) {
    View v;
    v.width = 400;
    v.height = 300;
    v.pos = {x, y};
    v.alpha = 1;
    return v;
  }

  PangoContext* context_;
  Painter painter_;
  cairo_surface_t* surface_ = nullptr;
};

TEST_F(Paint, UpwardPositionsLandFlippedWithTheTipUp) {
  paint(pointer_at(100, 100));  // 100 above the bottom: pixel row 200
  EXPECT_TRUE(opaque_blue(100, 200));
  EXPECT_TRUE(opaque_blue(100, 200 - 22)) << "the tip is above";
  EXPECT_FALSE(opaque_blue(100, 200 + 16)) << "the base is 13 below";
  EXPECT_TRUE(opaque_blue(100 - 18, 200 + 10));
  EXPECT_TRUE(clear(100, 100)) << "nothing beyond the glow";
  EXPECT_TRUE(clear(300, 200));
}

TEST_F(Paint, AQuarterTurnClockwiseTurnsTheTipRight) {
  View v = pointer_at(200, 150);
  v.angle = -std::numbers::pi / 2;
  paint(v);
  EXPECT_TRUE(opaque_blue(200 + 22, 150));
  EXPECT_FALSE(opaque_blue(200 - 16, 150));
}

TEST_F(Paint, LabelBoxSitsRightOfAndAboveThePointerOnlyWhenShown) {
  View v = pointer_at(100, 100);
  v.label = "Send";
  paint(v);
  EXPECT_TRUE(clear(100 + 30, 200 - 12)) << "label not shown yet";
  v.show_label = true;
  paint(v);
  EXPECT_TRUE(opaque_blue(100 + 26, 200 - 10));
  EXPECT_TRUE(clear(100 + 30, 200 + 30)) << "not below the pointer";
  Box box = painter_.extent(v);
  EXPECT_GT(box.x + box.width, 100 + 18 + 16 + 20);
  v.label = "";
  EXPECT_LT(painter_.extent(v).x + painter_.extent(v).width, 100 + 18 + 16 + 20) << "an empty label has no box";
}

TEST_F(Paint, ALabelNearTheRightOrTopEdgeIsDrawnWholeOnTheOtherSide) {
  // The label's text is white: drawn whole, it has as many white pixels as
  // where there is room, all on the side of the pointer the box went to.
  struct Case {
    const char* name;
    double x, y;  // the pointer's point, upwards
    bool left, below;
  };
  const Case cases[] = {
      {"room to the right and above", 100, 100, false, false},
      {"at 0.97 of the width", 388, 100, true, false},
      {"at the top right corner", 395, 295, true, true},
      {"near the top", 100, 290, false, true},
  };
  int whole = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View v = pointer_at(c.x, c.y);
    v.label = "Send it";
    v.show_label = true;
    paint(v);
    const Box box = painter_.extent(v);
    ASSERT_FALSE(box.empty());
    EXPECT_GE(box.x, 0);
    EXPECT_LE(box.x + box.width, 400);
    int white = 0, min_x = 400, max_x = -1, min_y = 300, max_y = -1;
    for (int y = 0; y < 300; ++y) {
      for (int x = 0; x < 400; ++x) {
        if (at(x, y) != 0xffffffff) continue;
        ++white;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
      }
    }
    if (whole < 0) whole = white;
    EXPECT_GT(white, 20) << "the text";
    EXPECT_EQ(white, whole) << "the text is cut";
    const int px = static_cast<int>(c.x), py = 300 - static_cast<int>(c.y);
    if (c.left) {
      EXPECT_LT(max_x, px) << "left of the pointer";
    } else {
      EXPECT_GT(min_x, px + 18) << "right of the pointer";
    }
    if (c.below) {
      EXPECT_GT(min_y, py + 8) << "below the pointer";
    } else {
      EXPECT_LT(max_y, py - 8) << "above the pointer";
    }
  }
}

TEST_F(Paint, ExtentCoversTheGlowAndStaysInsideTheWindow) {
  struct Case {
    const char* name;
    View view;
    bool empty;
  };
  View faded = pointer_at(100, 100);
  faded.alpha = 0.01;
  View haloed = pointer_at(100, 100);
  haloed.halo = 38;
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"plain", pointer_at(100, 100), false},
      {"with halo", haloed, false},
      {"faded out", faded, true},
      {"far beyond", pointer_at(1e300, -1e300), true},
      {"overflowed", pointer_at(inf, -inf), true},
      {"undefined", pointer_at(std::nan(""), 0), true},
      {"half outside", pointer_at(0, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box b = painter_.extent(c.view);
    EXPECT_EQ(b.empty(), c.empty);
    if (!b.empty()) {
      EXPECT_GE(b.x, 0);
      EXPECT_GE(b.y, 0);
      EXPECT_LE(b.x + b.width, 400);
      EXPECT_LE(b.y + b.height, 300);
    }
    paint(c.view);  // must not crash, whatever it holds
  }
  // The glow reaches beyond the ring, inside the extent.
  Box b = painter_.extent(haloed);
  EXPECT_LE(b.x, 100 - 38 - 16);
  EXPECT_GE(b.x + b.width, 100 + 38 + 16);
}

}  // namespace
}  // namespace qm::glimmark::x11
