// The reason text of a Close frame the daemon sends to a local client.
//
// Reasons are short English texts, but some carry outside text (a JSON parse
// error). A Close frame leaves 123 bytes for the reason, and a reason cut to
// 100 characters alone can be longer than that (100 characters of up to four
// bytes each), which would make the frame invalid. So a reason is cut to at
// most 100 characters AND at most 123 bytes, always between two characters,
// after any invalid UTF-8 was replaced by U+FFFD (clients check the reason's
// encoding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::ipc {

inline constexpr std::size_t CLOSE_REASON_MAX_CHARS = 100;
inline constexpr std::size_t CLOSE_REASON_MAX_BYTES = 123;

std::string cut_close_reason(std::string_view reason);

}  // namespace qm::ipc
