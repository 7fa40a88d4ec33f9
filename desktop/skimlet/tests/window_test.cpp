// Which windows the frontmost one is taken from: the type a window's list
// names first among the known ones, and the ordinary layer's rule.
#include "qm/skimlet/window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::skimlet {
namespace {

TEST(WindowType, TheFirstKnownTypeOfTheList) {
  struct Case {
    std::vector<std::string> names;
    WindowType want;
  };
  const Case cases[] = {
      {{}, WindowType::normal},
      {{"_NET_WM_WINDOW_TYPE_NORMAL"}, WindowType::normal},
      {{"_NET_WM_WINDOW_TYPE_DOCK"}, WindowType::dock},
      // A desktop's own type first, a standard one after it for everyone else.
      {{"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_NET_WM_WINDOW_TYPE_NORMAL"}, WindowType::normal},
      {{"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_NET_WM_WINDOW_TYPE_DIALOG"}, WindowType::dialog},
      {{"_X_UNKNOWN", "", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_NORMAL"}, WindowType::splash},
      // The first known one wins, whatever follows.
      {{"_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_NORMAL"}, WindowType::popup_menu},
      {{"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DOCK"}, WindowType::normal},
      // Nothing known: as a window without a type.
      {{"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"}, WindowType::normal},
      // Names are compared whole and with their case.
      {{"_net_wm_window_type_dock", "_NET_WM_WINDOW_TYPE_DOCKX", "_NET_WM_WINDOW_TYPE_DESKTOP"}, WindowType::desktop},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& n : c.names) shown += n + " ";
    EXPECT_EQ(window_type(c.names), c.want) << shown;
  }
}

TEST(WindowLayer, OnlyViewableOrdinaryWindowsThatAreNotKeptAbove) {
  struct Case {
    const char* name;
    WindowState state;
    bool normal;
  };
  const Case cases[] = {
      {"an application window", {true, false, false, WindowType::normal}, true},
      {"a dialog", {true, false, false, WindowType::dialog}, true},
      {"not viewable", {false, false, false, WindowType::normal}, false},
      {"hidden", {true, true, false, WindowType::normal}, false},
      {"kept above (an always-on-top note)", {true, false, true, WindowType::normal}, false},
      {"a dialog kept above", {true, false, true, WindowType::dialog}, false},
      {"a dock", {true, false, false, WindowType::dock}, false},
      {"the desktop", {true, false, false, WindowType::desktop}, false},
      {"a utility palette", {true, false, false, WindowType::utility}, false},
      {"a notification", {true, false, false, WindowType::notification}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(in_normal_layer(c.state), c.normal) << c.name;
}

}  // namespace
}  // namespace qm::skimlet
