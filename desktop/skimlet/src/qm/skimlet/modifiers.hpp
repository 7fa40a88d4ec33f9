// Waiting for the user's modifier keys before the synthetic copy keystroke:
// a held Shift, Control or Alt would turn it into another shortcut. The wait
// is bounded, so a key held down for long only delays the copy.
#pragma once

#include "qm/skimlet/clock.hpp"

#include <chrono>
#include <functional>

namespace qm::skimlet {

// Modifier bits as the window-system layer reports them.
enum Modifier : unsigned { shift = 1u << 0, control = 1u << 1, alt = 1u << 2 };
inline constexpr unsigned interfering_modifiers = shift | control | alt;

inline constexpr Duration modifier_wait_max = std::chrono::milliseconds(600);
inline constexpr Duration modifier_poll = std::chrono::milliseconds(10);

// Returns at once when `held()` shows no interfering modifier; otherwise
// asks again every 10 ms until none is held or 0.6 s have passed.
void wait_for_modifier_release(const std::function<unsigned()>& held, Clock& clock);

}  // namespace qm::skimlet
