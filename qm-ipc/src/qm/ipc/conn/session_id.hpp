// Session ids: 16 lower-case hex digits naming one hello reply or protocol 1
// welcome; the daemon keeps none of them.
#pragma once

#include <cstdint>
#include <string>

namespace qm::ipc {

// The digits of a random word from `qm::platform::urandom_u64`, two per byte,
// least significant byte first (so the bytes appear in the order read from
// the random device). Cannot fail: an unreadable device gives sixteen zeros.
std::string new_session_id();

// The text of `new_session_id` for a given word.
std::string session_id_text(std::uint64_t word);

}  // namespace qm::ipc
