// Flight lengths, the curve, easing, heading, the halo and screen choice.
#include "qm/glimmark/geometry.hpp"
#include "qm/glimmark/motion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace qm::glimmark {
namespace {

// Compares the motion formulas, the choice of screen and the placing of the label with values
// worked out by hand. The functions are called directly with literal arguments, so no test depends
// on another or on any order. Expectations use exact equality where the arithmetic is exact and a
// small tolerance where rounding or a trigonometric function comes in.
TEST(Motion, FlightFramesGrowFrom60To120BetweenOneAndTwoScreensOf600) {
  struct Case {
    double distance;
    int frames;
  };
  // In between, the count is the distance divided by 600, times 60, with the fraction dropped: 900
  // gives 1.5 and 90 frames, while 601 gives 60.1 and still 60.
  const Case cases[] = {{0, 60},    {300, 60},  {600, 60},   {601, 60},   {900, 90},
                        {1190, 119}, {1200, 120}, {1201, 120}, {2000, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    EXPECT_EQ(flight_frames(c.distance), c.frames);
  }
}

TEST(Motion, ControlPointBowsUpwardsByAFifthOfTheDistanceAtMost80) {
  struct Case {
    Point start, target, control;
  };
  // The fourth case has a distance of 300, so a bow of 60 on the midpoint's height of 350 gives
  // 410. In the last case the distance is 0, so there is no bow and the three points coincide.
  const Case cases[] = {
      {{0, 0}, {300, 0}, {150, 60}},
      {{0, 0}, {400, 0}, {200, 80}},
      {{0, 0}, {2000, 0}, {1000, 80}},
      {{100, 500}, {100, 200}, {100, 410}},  // downwards flight still bows up
      {{50, 50}, {50, 50}, {50, 50}},
  };
  for (const Case& c : cases) {
    Point got = control_point(c.start, c.target);
    EXPECT_DOUBLE_EQ(got.x, c.control.x);
    EXPECT_DOUBLE_EQ(got.y, c.control.y);
  }
}

TEST(Motion, EasedCurveRunsFromStartToTargetThroughItsMiddle) {
  EXPECT_EQ(smoothstep(0), 0);
  EXPECT_EQ(smoothstep(0.5), 0.5);
  EXPECT_EQ(smoothstep(1), 1);
  // 0.25 squared is 0.0625, and times 3 - 0.5 that makes 0.15625.
  EXPECT_NEAR(smoothstep(0.25), 0.15625, 1e-12);
  Point s{0, 0}, t{300, 0}, c = control_point(s, t);
  // At e = 0 and e = 1 the weights are exactly 1 and 0, so the ends are hit without rounding. The
  // overlay relies on this to land precisely on its target.
  EXPECT_EQ(bezier(s, c, t, 0), s);
  EXPECT_EQ(bezier(s, c, t, 1), t);
  // The weights here are 0.25, 0.5 and 0.25, so the control point's height of 60 counts by half.
  Point mid = bezier(s, c, t, 0.5);
  EXPECT_DOUBLE_EQ(mid.x, 150);
  EXPECT_DOUBLE_EQ(mid.y, 30);  // half the bow
}

TEST(Motion, HeadingTurnsTheUpwardTipToTheDirectionOfTravel) {
  const double pi = std::numbers::pi;
  // The control point is (150, 60). The curve's direction is twice the step from s to c at the
  // start, (300, 120), and twice the step from c to t at the end, (300, -120); these are the atan2
  // arguments below.
  Point s{0, 0}, t{300, 0}, c = control_point(s, t);
  // Halfway the curve runs straight to the right: the tip turns a quarter
  // turn clockwise.
  EXPECT_NEAR(heading(s, c, t, 0.5), -pi / 2, 1e-12);
  // It leaves rising and lands falling.
  EXPECT_NEAR(heading(s, c, t, 0), std::atan2(120, 300) - pi / 2, 1e-12);
  EXPECT_NEAR(heading(s, c, t, 1), std::atan2(-120, 300) - pi / 2, 1e-12);
  // Straight up: no turn at all.
  EXPECT_NEAR(heading({0, 0}, control_point({0, 0}, {0, 100}), {0, 100}, 0.5), 0, 1e-12);
}

TEST(Motion, HaloBreathesBetween26And38) {
  const double pi = std::numbers::pi;
  EXPECT_EQ(halo_radius(0), 26);
  EXPECT_DOUBLE_EQ(halo_radius(pi / 2), 38);
  // The sine of pi / 6 is 0.5, so the radius is 6 + 26. The absolute value gives the negative
  // phase the same result.
  EXPECT_DOUBLE_EQ(halo_radius(pi / 6), 32);
  EXPECT_DOUBLE_EQ(halo_radius(-pi / 6), 32);
}

TEST(ScreenFor, ChoosesByDevicePixelsElseTheMainElseTheFirst) {
  const Screen a{1, {0, 0, 1440, 900}, 2};       // 2880 x 1800 device pixels
  const Screen b{2, {1440, 0, 1920, 1080}, 1};   // 1920 x 1080
  const Screen c{3, {3360, 0, 1920, 1080}, 1};   // same size as b
  struct Case {
    const char* name;
    Screens screens;
    double w, h;
    std::uintptr_t want;  // 0: none
  };
  // A size matches when it differs by less than one pixel: 1920.9 still finds b, but 1921 does not
  // and falls back to the main screen. The second member of each set is the main screen's index,
  // not its id. Among equal screens list order decides, so c wins where it stands before b.
  const Case cases[] = {
      {"scaled match", {{a, b}, 1}, 2880, 1800, 1},
      {"unscaled match", {{a, b}, 0}, 1920, 1080, 2},
      {"first of two matches", {{a, c, b}, 0}, 1920, 1080, 3},
      {"within a pixel", {{a, b}, 0}, 1920.9, 1079.1, 2},
      {"a pixel off", {{a, b}, 0}, 1921, 1080, 1},
      {"frame size is not pixels", {{a, b}, 1}, 1440, 900, 2},
      {"no match: main", {{a, b}, 1}, 800, 600, 2},
      {"absent: main", {{a, b}, 1}, 0, 0, 2},
      {"one size only: main", {{a, b}, 1}, 2880, 0, 2},
      {"no main: first", {{b, a}, std::nullopt}, 0, 0, 2},
      {"main out of range: first", {{b, a}, 7}, 0, 0, 2},
      {"no screens", {{}, std::nullopt}, 1920, 1080, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Screen* got = screen_for(k.screens, k.w, k.h);
    // An id of 0 stands for no result, so the screens used here need other ids.
    EXPECT_EQ(got ? got->id : 0, k.want);
  }
}

TEST(LabelBox, StaysWholeInTheWindowBesideThePointer) {
  struct Case {
    const char* name;
    Point pos, size;
    Rect want;
  };
  const Point window{1920, 1080};
  // The label starts 18 to the right of the pointer and 8 above it. At x = 1822 it ends at 1822 +
  // 18 + 80 = 1920 and just fits; further right it flips to x - 18 - width. Near the top it flips
  // to y - 8 - height, so 1060 gives 1022. A label taller than the window gets y = 1080 - 1200 =
  // -120, which keeps its upper edge in view.
  const Case cases[] = {
      {"room everywhere: right of and above", {500, 500}, {80, 30}, {518, 508, 80, 30}},
      {"just fits at the right edge", {1822, 500}, {80, 30}, {1840, 508, 80, 30}},
      {"nx 0.97: on the pointer's left", {1862.4, 500}, {80, 30}, {1862.4 - 18 - 80, 508, 80, 30}},
      {"at the right edge itself", {1920, 500}, {80, 30}, {1822, 508, 80, 30}},
      {"near the top: below", {500, 1060}, {80, 30}, {518, 1022, 80, 30}},
      {"top right corner", {1915, 1075}, {80, 30}, {1817, 1037, 80, 30}},
      {"crossing both edges: moved in", {40, 500}, {1900, 30}, {0, 508, 1900, 30}},
      {"wider than the window: its start shows", {900, 500}, {2500, 30}, {0, 508, 2500, 30}},
      {"beyond the bottom edge: moved up", {500, -50}, {80, 30}, {518, 0, 80, 30}},
      {"taller than the window: its top shows", {500, 500}, {80, 1200}, {518, -120, 80, 1200}},
  };
  for (const Case& c : cases) {
    const Rect got = label_box(c.pos, c.size, window);
    EXPECT_DOUBLE_EQ(got.x, c.want.x) << c.name;
    EXPECT_DOUBLE_EQ(got.y, c.want.y) << c.name;
    EXPECT_EQ(got.width, c.size.x) << c.name;
    EXPECT_EQ(got.height, c.size.y) << c.name;
  }
}

}  // namespace
}  // namespace qm::glimmark
