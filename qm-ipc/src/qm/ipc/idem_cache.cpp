// The idempotency cache of edit replies; see idem_cache.hpp.
#include "qm/ipc/idem_cache.hpp"

#include <functional>
#include <string_view>

namespace qm::ipc {

std::size_t IdemKeyHash::operator()(const IdemKey& key) const noexcept {
  // Lengths go into the mix so that ("ab", "c") and ("a", "bc") differ.
  std::hash<std::string_view> h;
  std::size_t seed = key.room.size() * 0x9e3779b97f4a7c15ULL + key.kind.size();
  for (const std::string* part : {&key.room, &key.kind, &key.idem}) {
    seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::optional<IdemReply> IdemCache::lookup(const IdemKey& key, runtime::TimePoint now, runtime::Nanos ttl) {
  std::lock_guard lock(mu_);
  // Oldest first: ages only fall along the index, so the purge stops at the
  // first entry that is still alive. (An instant later than `now` is age 0.)
  while (!by_age_.empty()) {
    auto oldest = by_age_.begin();
    const runtime::TimePoint stored = oldest->first.first;
    const runtime::Nanos age = now > stored ? runtime::Nanos(now - stored) : runtime::Nanos(0);
    if (age < ttl) break;
    entries_.erase(*oldest->second);
    by_age_.erase(oldest);
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.reply;
}

void IdemCache::store(IdemKey key, IdemReply reply, runtime::TimePoint now) {
  std::lock_guard lock(mu_);
  const Stamp stamp{now, stores_++};
  Entry entry{stamp, std::move(reply)};
  // try_emplace leaves `entry` alone when the key is already there.
  auto [it, inserted] = entries_.try_emplace(std::move(key), std::move(entry));
  if (!inserted) {
    // A replacement takes the new instant: it moves in the index.
    by_age_.erase(it->second.stored);
    it->second = std::move(entry);
  }
  by_age_.emplace(stamp, &it->first);
}

std::unique_lock<std::mutex> IdemCache::lock_key(const IdemKey& key) {
  return std::unique_lock<std::mutex>(key_locks_[IdemKeyHash{}(key) % KEY_LOCKS]);
}

std::size_t IdemCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qm::ipc
