// The user's modifier keys and the synthetic copy keystroke: a held (or
// latched) Shift, Alt, Super or any other modifier would turn Ctrl+Insert
// into another shortcut. A run waits a bounded time for every modifier to be
// released, so a key held down for long only delays the copy; one other than
// Control still held after the wait stops it (a held Control already makes
// the chord).
#pragma once

#include "qm/skimlet/clock.hpp"

#include <chrono>
#include <functional>

namespace qm::skimlet {

// Modifier bits as the window-system layer reports them: the keys held down
// or latched, never the locked ones (Num Lock, Caps Lock), which stay on for
// hours and which applications leave out of their shortcuts.
enum Modifier : unsigned {
  shift = 1u << 0,
  control = 1u << 1,
  alt = 1u << 2,
  super = 1u << 3,
  other_modifier = 1u << 4,  // any other modifier (Hyper, AltGr, a held lock key...)
};

// The modifiers that stop the copy when still held after the wait.
inline constexpr unsigned chord_changing_modifiers = shift | alt | super | other_modifier;

inline constexpr Duration modifier_wait_max = std::chrono::milliseconds(600);
inline constexpr Duration modifier_poll = std::chrono::milliseconds(10);

// Returns at once when `held()` shows no modifier; otherwise asks again
// every 10 ms until none is held or 0.6 s have passed.
void wait_for_modifier_release(const std::function<unsigned()>& held, Clock& clock);

}  // namespace qm::skimlet
