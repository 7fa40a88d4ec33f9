// The idempotency cache of edit replies; see idem_cache.hpp.
#include "qm/ipc/ops/idem_cache.hpp"

#include <functional>
#include <string_view>

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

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

namespace {

// Our own replies read back from their compact text without a depth limit
// of outside input.
constexpr json::ReadOptions OWN_TEXT{1u << 20};

}  // namespace

std::optional<IdemReply> IdemCache::lookup(const IdemKey& key, runtime::TimePoint now, runtime::Nanos ttl) {
  Stored found;
  {
    std::lock_guard lock(mu_);
    // Oldest first: ages only fall along the index, so the purge stops at
    // the first entry that is still alive. (An instant later than `now` is
    // age 0.)
    while (!by_age_.empty()) {
      ++lookup_work_;
      auto oldest = by_age_.begin();
      const runtime::TimePoint stored = oldest->first.first;
      const runtime::Nanos age = now > stored ? runtime::Nanos(now - stored) : runtime::Nanos(0);
      if (age < ttl) break;
      entries_.erase(*oldest->second);
      by_age_.erase(oldest);
    }
    ++lookup_work_;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    found = it->second.reply;
  }
  std::optional<IdemReply> out;
  if (auto* failure = std::get_if<std::shared_ptr<const protocol::ErrorBody>>(&found)) {
    out.emplace(boost::system::in_place_error, **failure);
  } else if (auto* value = std::get_if<std::shared_ptr<const json::Value>>(&found)) {
    out.emplace(boost::system::in_place_value, **value);
  } else {
    // Checked when stored: it reads back.
    out.emplace(boost::system::in_place_value, json::parse(std::get<std::string>(found), OWN_TEXT).value());
  }
  return out;
}

void IdemCache::store(IdemKey key, IdemReply reply, runtime::TimePoint now) {
  Entry entry;
  if (!reply) {
    entry.reply = std::make_shared<const protocol::ErrorBody>(reply.error());
  } else if (std::string text = json::write(*reply); json::parse(text, OWN_TEXT)) {
    text.shrink_to_fit();  // kept for the whole ttl
    entry.reply = std::move(text);
  } else {
    entry.reply = std::make_shared<const json::Value>(std::move(*reply));
  }
  std::lock_guard lock(mu_);
  const Stamp stamp{now, stores_++};
  entry.stored = stamp;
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

std::uint64_t IdemCache::lookup_work() const {
  std::lock_guard lock(mu_);
  return lookup_work_;
}

}  // namespace qm::ipc
