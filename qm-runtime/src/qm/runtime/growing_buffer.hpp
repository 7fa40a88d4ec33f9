// Buffers for messages read piece by piece off a socket, where a message may
// be megabytes (a 16 MiB append, a whole document from the service).
//
// Growing such a buffer on a worker costs the worker tens of milliseconds at
// a time: the new block is mapped page by page as the copy of what was read
// before first writes it, and the old block is unmapped afterwards. A
// growing buffer therefore grows in place only while it is small; past
// `Growth::in_place` the next block is made on the offload pool, its pages
// written there, and the old block freed there, so that the worker only
// reads into memory already mapped. A block at most doubles at a time and
// holds no more than the frame being read announces, so a peer that
// announces more than it sends makes the buffer no more than twice what it
// sent.
//
// Thread safety: `grow_for_read` runs the growth on the pool while the
// awaiting task waits; the buffer must not be touched meanwhile.
#pragma once

#include <algorithm>
#include <cstddef>

#include "qm/runtime/offload.hpp"

namespace qm::runtime {

struct Growth {
  std::size_t in_place;  // the buffer grows on the strand up to this size
  std::size_t read;      // the most one read adds
  std::size_t limit;     // the largest capacity ever needed
};

// The capacity a buffer of `size` bytes and `capacity` needs before its next
// read, `frame_rest` being the part of the current frame still to come (0
// when unknown): its own while the read fits or the buffer stays within
// `in_place` (the container grows itself then), else a larger block.
inline std::size_t next_read_capacity(const Growth& growth, std::size_t size, std::size_t capacity,
                                      std::size_t frame_rest) {
  const std::size_t need = size + growth.read;
  if (need <= capacity || need <= growth.in_place) return capacity;
  const std::size_t announced = size + std::max(frame_rest, growth.read);
  const std::size_t target = std::max(need, std::min(2 * capacity, announced));
  return std::max(capacity, std::min(target, growth.limit));
}

// A copy of `data` in a block of `capacity` whose pages are all written,
// `data` left empty with its block freed: where the block is made is where
// its cost is paid.
template <class Container>
Container grown(Container& data, std::size_t capacity) {
  Container bigger;
  bigger.reserve(capacity);
  bigger.assign(data.begin(), data.end());
  const std::size_t size = bigger.size();
  bigger.resize(capacity);
  bigger.resize(size);
  Container old = std::move(data);
  return bigger;
}

// Whether `data` needs a larger block before its next read (see
// next_read_capacity): a test without a wait, for the path of small
// messages.
template <class Container>
bool must_grow(const Growth& growth, const Container& data, std::size_t frame_rest) {
  return next_read_capacity(growth, data.size(), data.capacity(), frame_rest) > data.capacity();
}

// Makes room in `data` for its next read (see next_read_capacity): on the
// offload pool when the buffer is past growing in place, else nothing (the
// read itself grows it).
template <class Container>
Awaitable<void> grow_for_read(const Growth& growth, Container& data, std::size_t frame_rest) {
  const std::size_t capacity = next_read_capacity(growth, data.size(), data.capacity(), frame_rest);
  if (capacity <= data.capacity()) co_return;
  data = co_await offload([&] { return grown(data, capacity); });
}

}  // namespace qm::runtime
