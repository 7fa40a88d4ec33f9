// The mark's texts, layout, docking decisions and tool tip timing.
#include "qm/emberdot/mark.hpp"

#include <gtest/gtest.h>

namespace qm::emberdot {
namespace {

using std::chrono::milliseconds;

TEST(Mark, FixedTexts) {
  EXPECT_EQ(title, "\u23FA REC");
  EXPECT_EQ(tool_tip, "Ostrel screen recording");
}

TEST(Mark, LayoutFitsTheSlotAndGrowsWithTheText) {
  for (int height : {1, 16, 22, 24, 32, 64}) {
    const Layout narrow = layout_for(height, 20);
    const Layout wide = layout_for(height, 60);
    EXPECT_EQ(narrow.height, height) << height;
    EXPECT_GE(narrow.font_px, 8);
    EXPECT_EQ(wide.width - narrow.width, 40) << height;
    // The dot lies inside the mark, left of the text, centred vertically.
    EXPECT_GE(narrow.dot_x - narrow.dot_radius, 0);
    EXPECT_LE(narrow.dot_x + narrow.dot_radius, narrow.text_x + 1e-9);
    EXPECT_DOUBLE_EQ(narrow.dot_y, height / 2.0);
    EXPECT_LE(narrow.text_x + 20, narrow.width);
  }
  EXPECT_EQ(layout_for(0, -5).height, 1) << "degenerate sizes stay positive";
  EXPECT_GT(layout_for(0, -5).width, 0);
}

TEST(TrayDock, AsksEachNewTrayOnceAndWaitsWhenItGoes) {
  TrayDock dock;
  EXPECT_EQ(dock.state(), TrayDock::State::waiting_for_tray);
  EXPECT_TRUE(dock.tray_found(10));
  EXPECT_FALSE(dock.tray_found(10)) << "the same tray is asked once";
  dock.window_destroyed(99);  // someone else's window
  EXPECT_EQ(dock.state(), TrayDock::State::requested);
  dock.reparented(false);
  EXPECT_EQ(dock.state(), TrayDock::State::docked);
  // The tray goes: the mark lands on the root window, then the tray's
  // window is destroyed.
  dock.reparented(true);
  EXPECT_EQ(dock.state(), TrayDock::State::waiting_for_tray);
  dock.window_destroyed(10);
  EXPECT_EQ(dock.tray(), std::nullopt);
  // A new tray is asked; so is a replacement announced while docked.
  EXPECT_TRUE(dock.tray_found(20));
  dock.reparented(false);
  EXPECT_TRUE(dock.tray_found(30));
  EXPECT_EQ(dock.tray(), 30u);
  // A tray that lets the mark go without dying is asked again when it
  // announces itself again.
  dock.reparented(false);
  dock.reparented(true);
  EXPECT_TRUE(dock.tray_found(30));
}

TEST(ToolTipTimer, ShownAfterTheDelayHiddenOnLeaveOrPress) {
  ToolTipTimer t;
  EXPECT_EQ(t.due(), std::nullopt);
  t.pointer_entered(milliseconds(1000));
  t.pointer_entered(milliseconds(1200));  // motion inside does not restart the wait
  EXPECT_EQ(t.due(), milliseconds(1500));
  EXPECT_FALSE(t.show_now(milliseconds(1499)));
  EXPECT_TRUE(t.show_now(milliseconds(1500)));
  EXPECT_TRUE(t.shown());
  EXPECT_FALSE(t.show_now(milliseconds(1600))) << "shown once";
  EXPECT_EQ(t.due(), std::nullopt);

  t.pressed();
  EXPECT_FALSE(t.shown());
  EXPECT_FALSE(t.show_now(milliseconds(5000))) << "not again while the pointer stays";
  t.pointer_left();
  t.pointer_entered(milliseconds(6000));
  EXPECT_TRUE(t.show_now(milliseconds(6500)));
  t.pointer_left();
  EXPECT_FALSE(t.shown());
  EXPECT_FALSE(t.show_now(milliseconds(9000)));
}

}  // namespace
}  // namespace qm::emberdot
