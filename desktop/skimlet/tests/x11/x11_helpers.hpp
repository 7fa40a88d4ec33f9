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

// Presses or releases the key of `keysym` (a name such as "Control_L"), as a
// person would (XTEST); and whether the server has it down now.
void press_key(const char* keysym, bool down);
bool key_is_down(const char* keysym);

// Waits until the window manager lists a window of WM_CLASS class
// `class_name`, asks it to activate that window as a pager would (which is
// not subject to focus-stealing prevention), and waits until it is the
// active window (_NET_ACTIVE_WINDOW).
bool activate_class(const std::string& class_name, desktop_testing::Deadline deadline);

// Where the keyboard focus is, for failure messages: the window and the
// class of the client window at or above it.
std::string describe_focus();

// The class of the client window at or above the keyboard focus ("" when
// none).
std::string focused_class();

// Types `text` (lower-case letters) and Return into the focused window, as a
// person would (XTEST).
void type_line(const std::string& text);

// Waits until the window `container` ("0x...") holds a viewable window of
// another program's (`xterm -into` puts its own there), and gives that
// window the keyboard focus, as a click into it would.
bool focus_embedded(const std::string& container, desktop_testing::Deadline deadline);

// Lets the local user `name` connect to the display without the cookie.
bool allow_local_user(const std::string& name);

}  // namespace qm::skimlet::testing
