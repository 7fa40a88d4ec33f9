// The idempotency cache of edit replies; see idem_cache.hpp.
#include "qm/ipc/ops/idem_cache.hpp"

#include <functional>
#include <string_view>
#include <utility>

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
    auto state = state_.lock();
    Entries& entries = state->entries;
    auto& by_age = state->by_age;
    // Oldest first: ages only fall along the index, so the purge stops at
    // the first entry that is still alive. (An instant later than `now` is
    // age 0.)
    while (!by_age.empty()) {
      ++state->lookup_work;
      auto oldest = by_age.begin();
      const runtime::TimePoint stored = oldest->first.first;
      const runtime::Nanos age = now > stored ? runtime::Nanos(now - stored) : runtime::Nanos(0);
      if (age < ttl) break;
      entries.erase(*oldest->second);
      by_age.erase(oldest);
    }
    ++state->lookup_work;
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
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
  auto state = state_.lock();
  const Stamp stamp{now, state->stores++};
  entry.stored = stamp;
  // try_emplace leaves `entry` alone when the key is already there.
  auto [it, inserted] = state->entries.try_emplace(std::move(key), std::move(entry));
  if (!inserted) {
    // A replacement takes the new instant: it moves in the index.
    state->by_age.erase(it->second.stored);
    it->second = std::move(entry);
  }
  state->by_age.emplace(stamp, &it->first);
}

std::size_t IdemCache::size() const { return state_.lock()->entries.size(); }

IdemCache::Turn IdemCache::take_turn(const IdemKey& key) {
  auto place = std::make_shared<Waiting>();
  {
    auto state = state_.lock();
    auto [line, first] = state->turns.try_emplace(key);
    if (first) {
      place->ready = true;
    } else {
      line->second.push_back(place);
    }
  }
  return Turn(*this, key, std::move(place));
}

std::size_t IdemCache::turns_taken(const IdemKey& key) const {
  auto state = state_.lock();
  auto line = state->turns.find(key);
  return line == state->turns.end() ? 0 : 1 + line->second.size();
}

void IdemCache::give_up(const IdemKey& key, const std::shared_ptr<Waiting>& place) {
  std::shared_ptr<Waiting> next;
  {
    auto state = state_.lock();
    auto line = state->turns.find(key);
    if (line == state->turns.end()) return;  // never: a turn keeps its line
    std::deque<std::shared_ptr<Waiting>>& waiting = line->second;
    if (!place->ready) {
      // Left before its turn came: the line goes on without it.
      std::erase(waiting, place);
      return;
    }
    if (waiting.empty()) {
      state->turns.erase(line);
      return;
    }
    next = std::move(waiting.front());
    waiting.pop_front();
    next->ready = true;
  }
  next->woken.notify_one();
}

IdemCache::Turn::Turn(IdemCache& cache, IdemKey key, std::shared_ptr<Waiting> place)
    : cache_(&cache), key_(std::move(key)), place_(std::move(place)) {}

IdemCache::Turn::Turn(Turn&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), key_(std::move(other.key_)), place_(std::move(other.place_)) {}

IdemCache::Turn& IdemCache::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (cache_ != nullptr) cache_->give_up(key_, place_);
    cache_ = std::exchange(other.cache_, nullptr);
    key_ = std::move(other.key_);
    place_ = std::move(other.place_);
  }
  return *this;
}

IdemCache::Turn::~Turn() {
  if (cache_ != nullptr) cache_->give_up(key_, place_);
}

bool IdemCache::Turn::ready() const {
  // `ready` is written under the cache's lock.
  auto held = cache_->state_.lock();
  return place_->ready;
}

runtime::Awaitable<void> IdemCache::Turn::wait() {
  while (!ready()) co_await place_->woken.notified();
}

std::uint64_t IdemCache::lookup_work() const { return state_.lock()->lookup_work; }

}  // namespace qm::ipc
