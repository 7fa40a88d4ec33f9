// Spare buffers for large replies; see reply_buffers.hpp.
#include "qm/ipc/conn/reply_buffers.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace qm::ipc {

namespace {

// The mutex guards the list and the strings in it; the reply counter below is atomic and needs no
// lock.
struct Spares {
  std::mutex mu;
  std::vector<std::string> buffers;  // at most SPARE_REPLY_BUFFERS
};

Spares& spares() {
  static Spares* s = new Spares;  // never destroyed: writers may run during exit
  return *s;
}

std::size_t total_of(const std::vector<std::string>& buffers) {
  std::size_t total = 0;
  // Spares are stored cleared, so their size is 0 and only the capacity tells what memory they
  // hold.
  for (const std::string& b : buffers) total += b.capacity();
  return total;
}

bool by_capacity(const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); }

// Relaxed order is enough because no other data is published through this count.
std::atomic<std::uint64_t> large_replies{0};

}  // namespace

std::string take_reply_buffer() {
  Spares& s = spares();
  std::lock_guard lock(s.mu);
  if (s.buffers.empty()) return {};
  auto largest = std::max_element(s.buffers.begin(), s.buffers.end(), by_capacity);
  // The string must be moved out before the erase, which destroys the element.
  std::string out = std::move(*largest);
  s.buffers.erase(largest);
  return out;
}

void give_back_reply_buffer(std::string buffer) {
  // Tested before the lock, so small buffers never contend for the mutex.
  if (buffer.capacity() < MIN_SPARE_REPLY_BYTES) return;
  large_replies.fetch_add(1, std::memory_order_relaxed);
  // Drops the text but keeps the capacity, which is what makes the spare worth holding.
  buffer.clear();
  Spares& s = spares();
  std::string dropped;  // freed after the lock
  std::lock_guard lock(s.mu);
  if (s.buffers.size() == SPARE_REPLY_BUFFERS) {
    // The smallest spare makes way for a larger buffer.
    auto smallest = std::min_element(s.buffers.begin(), s.buffers.end(), by_capacity);
    if (smallest->capacity() >= buffer.capacity()) return;
    dropped = std::move(*smallest);
    s.buffers.erase(smallest);
  }
  // Checked after the smallest has left. With 40 and 70 MiB kept, a 50 MiB buffer displaces the
  // 40, and 70 + 50 = 120 fits under 128.
  if (total_of(s.buffers) + buffer.capacity() > MAX_SPARE_REPLY_BYTES) return;
  s.buffers.push_back(std::move(buffer));
}

void note_pulled_reply_written(std::size_t size) {
  // A pulled reply has no buffer to give back, so its size is counted here instead.
  if (size >= MIN_SPARE_REPLY_BYTES) large_replies.fetch_add(1, std::memory_order_relaxed);
}

void release_spare_reply_buffers() {
  // Declared before the lock, so it is destroyed after the unlock and freeing megabytes holds up
  // no other thread.
  std::vector<std::string> dropped;
  Spares& s = spares();
  std::lock_guard lock(s.mu);
  dropped.swap(s.buffers);
}

std::size_t spare_reply_bytes() {
  Spares& s = spares();
  std::lock_guard lock(s.mu);
  return total_of(s.buffers);
}

std::uint64_t large_replies_written() { return large_replies.load(std::memory_order_relaxed); }

}  // namespace qm::ipc
