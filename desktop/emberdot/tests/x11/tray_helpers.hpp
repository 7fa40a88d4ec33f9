// What emberdot's X11 tests ask of the X server themselves: the tray's
// arrival, the marks docked in it, and the tool tip that hovering shows;
// behind an interface free of Xlib's macros.
#pragma once

#include "qm/desktop_testing/process.hpp"

#include <string>
#include <vector>

namespace qm::emberdot::testing {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// Waits until some program owns the screen's system tray selection.
bool wait_for_tray(desktop_testing::Deadline deadline);

// The viewable windows titled `title` of class "emberdot" anywhere in the
// window tree, in root coordinates, once there are exactly `count` of them
// once all of them sit inside other windows (docked) and no two of them
// overlap: a tray embeds and lays out new icons step by step. At the
// deadline, whatever there is; `top_level` then says how many of them are
// children of the root window itself.
std::vector<Rect> wait_for_marks(const std::string& title, std::size_t count, desktop_testing::Deadline deadline,
                                 int* top_level = nullptr);

bool overlap(const Rect& a, const Rect& b);

// Moves the pointer to (x, y) as a person would and waits for a tool tip
// window to be mapped; its _NET_WM_NAME and place, or an empty name.
struct ToolTip {
  std::string name;
  Rect where;
};
ToolTip hover_for_tool_tip(int x, int y, desktop_testing::Deadline deadline);

}  // namespace qm::emberdot::testing
