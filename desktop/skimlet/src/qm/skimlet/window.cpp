// The ordinary layer's rule.
#include "qm/skimlet/window.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace qm::skimlet {

WindowType window_type(std::span<const std::string> names) {
  // The count must match the entries: a missing row would leave an empty name paired with normal.
  static constexpr std::array<std::pair<std::string_view, WindowType>, 14> known = {{
      {"_NET_WM_WINDOW_TYPE_NORMAL", WindowType::normal},
      {"_NET_WM_WINDOW_TYPE_DIALOG", WindowType::dialog},
      {"_NET_WM_WINDOW_TYPE_UTILITY", WindowType::utility},
      {"_NET_WM_WINDOW_TYPE_TOOLBAR", WindowType::toolbar},
      {"_NET_WM_WINDOW_TYPE_MENU", WindowType::menu},
      {"_NET_WM_WINDOW_TYPE_SPLASH", WindowType::splash},
      {"_NET_WM_WINDOW_TYPE_DOCK", WindowType::dock},
      {"_NET_WM_WINDOW_TYPE_DESKTOP", WindowType::desktop},
      {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", WindowType::dropdown_menu},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", WindowType::popup_menu},
      {"_NET_WM_WINDOW_TYPE_TOOLTIP", WindowType::tooltip},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", WindowType::notification},
      {"_NET_WM_WINDOW_TYPE_COMBO", WindowType::combo},
      {"_NET_WM_WINDOW_TYPE_DND", WindowType::dnd},
  }};
  // The caller's list is the outer loop, so its order decides, not the table's: DOCK before NORMAL
  // gives dock, where swapped loops would give normal.
  for (const std::string& name : names)
    for (const auto& [known_name, type] : known)
      if (name == known_name) return type;
  // Falling back to normal lets an untyped window pass the type test in in_normal_layer.
  return WindowType::normal;
}

// Types are admitted by name, so a new enumerator stays out until added here; a default
// WindowState fails because viewable starts false.
bool in_normal_layer(const WindowState& s) {
  return s.viewable && !s.hidden && !s.above && (s.type == WindowType::normal || s.type == WindowType::dialog);
}

}  // namespace qm::skimlet
