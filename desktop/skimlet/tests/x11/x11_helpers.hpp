// What skimlet's X11 tests ask of the X server themselves, behind an
// interface free of Xlib's macros (which clash with GoogleTest's names).
#pragma once

#include "qm/desktop_testing/process.hpp"

#include <string>

namespace qm::skimlet::testing {

// Waits until a window manager runs (it announces itself on the root window).
bool wait_for_window_manager(desktop_testing::Deadline deadline);

// The window owning `selection` (0 for none), as "0x..." like the fixture
// prints it.
std::string selection_owner(const char* selection);

// Presses or releases the left Shift key, as a person would (XTEST).
void press_shift(bool down);

// Waits until the active window (_NET_ACTIVE_WINDOW) has WM_CLASS class
// `class_name`.
bool wait_for_active_class(const std::string& class_name, desktop_testing::Deadline deadline);

// Types `text` (lower-case letters) and Return into the focused window, as a
// person would (XTEST).
void type_line(const std::string& text);

}  // namespace qm::skimlet::testing
