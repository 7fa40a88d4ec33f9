// Spare buffers for large replies. A reply of megabytes (the whole text of
// a long document) is a block the allocator maps afresh and unmaps once it
// is written, so every such reply paid a page fault per 4 KiB of it while
// it was written (2,600 for a 10 MB text): the writer gives the written
// buffer back here and the next large reply is built in it.
//
// At most SPARE_REPLY_BUFFERS are kept, each of at least
// MIN_SPARE_REPLY_BYTES (smaller blocks come from the allocator's heap and
// cost no faults) and together at most MAX_SPARE_REPLY_BYTES; they go when
// the daemon hands freed memory back (`release_spare_reply_buffers`).
//
// Thread safety: any thread; a mutex guards the few spares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::ipc {

inline constexpr std::size_t SPARE_REPLY_BUFFERS = 2;
inline constexpr std::size_t MIN_SPARE_REPLY_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_SPARE_REPLY_BYTES = 128u * 1024 * 1024;

// An empty string for a reply that may be large: the largest spare when one
// is kept, else a new string. (A small reply built in a spare gives it back
// all the same once written.)
std::string take_reply_buffer();
// Keeps the buffer of a written message as a spare when it is large enough
// and there is room; otherwise it is freed here. Cheap for a small buffer.
void give_back_reply_buffer(std::string buffer);
// Counts a written reply whose payload was pulled (write_machine.hpp) as
// one of those when it was as large.
void note_pulled_reply_written(std::size_t size);
// Frees every spare.
void release_spare_reply_buffers();
// Capacity of the spares now.
std::size_t spare_reply_bytes();
// How many written messages of at least MIN_SPARE_REPLY_BYTES were given
// back or pulled so far: the daemon hands freed memory back after such a
// reply even while its client stays connected (a large read leaves its
// working memory free in the allocator).
std::uint64_t large_replies_written();

}  // namespace qm::ipc
