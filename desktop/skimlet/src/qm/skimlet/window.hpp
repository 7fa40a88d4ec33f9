// Which windows count as the ordinary application layer, the one the
// frontmost window is taken from: on screen, not hidden, not kept above the
// other windows (an always-on-top note stands outside the stacking of
// application windows), and of an ordinary type. The window-system layer
// hands in what it read; the rule lives here so it is tested without one.
#pragma once

#include <span>
#include <string>

namespace qm::skimlet {

// The standard window types a window manager sets (_NET_WM_WINDOW_TYPE).
enum class WindowType {
  normal,
  dialog,
  utility,
  toolbar,
  menu,
  splash,
  dock,
  desktop,
  dropdown_menu,
  popup_menu,
  tooltip,
  notification,
  combo,
  dnd,
};

// A window's type from the names of its type list, most preferred first: the
// first name that is one of the standard _NET_WM_WINDOW_TYPE_* names. A list
// that names none of them (or is empty) reads as normal, as a managed window
// without a type does; a desktop's own extensions before a standard type are
// passed over.
WindowType window_type(std::span<const std::string> names);

// What the layer rule looks at.
struct WindowState {
  bool viewable = false;  // mapped, and its ancestors too
  bool hidden = false;    // _NET_WM_STATE_HIDDEN: minimised or on another desktop
  bool above = false;     // _NET_WM_STATE_ABOVE: kept above the ordinary windows
  WindowType type = WindowType::normal;
};

// Whether the window is an ordinary application window in the ordinary
// layer: viewable, not hidden, not kept above, and a normal window or a
// dialog (docks, panels, desktops, menus and the like are left out).
bool in_normal_layer(const WindowState& s);

}  // namespace qm::skimlet
