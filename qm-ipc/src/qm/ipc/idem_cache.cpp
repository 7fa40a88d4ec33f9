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
  for (auto it = entries_.begin(); it != entries_.end();) {
    const runtime::Nanos age = now > it->second.stored ? runtime::Nanos(now - it->second.stored) : runtime::Nanos(0);
    if (age >= ttl) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.reply;
}

void IdemCache::store(IdemKey key, IdemReply reply, runtime::TimePoint now) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(key), Entry{now, std::move(reply)});
}

std::size_t IdemCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qm::ipc
