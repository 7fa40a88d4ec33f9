// Which applications must not be sent the copy keystroke: terminal
// emulators. A terminal passes keys on to the program running in it, so the
// keystroke would arrive there as input (Ctrl+C as an interrupt, Ctrl+Insert
// as an escape sequence); its selected text is the PRIMARY selection anyway,
// which a run has already looked at.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::skimlet {

// Whether `class_name` (a window's class, compared without regard to case)
// is one of the well-known terminal emulators. This catches terminals whose
// process cannot be looked at (one running on another host, for example).
bool is_terminal_class(std::string_view class_name);

// Whether process `pid` holds the master side of a pseudo-terminal open, as
// every terminal emulator does for the programs it runs; `unknown` when its
// descriptors cannot all be looked at (another user's process, one gone
// meanwhile, no such process), which a caller must not take for `no`.
enum class PseudoTerminal { no, yes, unknown };
PseudoTerminal pseudo_terminal_state(std::int32_t pid);

}  // namespace qm::skimlet
