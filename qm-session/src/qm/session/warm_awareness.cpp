// The awareness of the service's peers: the merge rules, the timeout and
// bounds, and a session's map.
#include "qm/session/warm.hpp"

#include "qm/json/read.hpp"

#include <iterator>
#include <utility>
#include <vector>

namespace qm::session {

// ---------------------------------------------------------------------------
// awareness

void PeerAwareness::merge(ByteView payload, runtime::TimePoint now) {
  protocol::AwarenessEntries entries = protocol::decode_awareness_update(payload);
  json::ReadOptions opts;
  // A value nested 128 levels deep counts as unparsable.
  opts.max_depth = 127;
  for (const protocol::AwarenessEntry& e : entries.entries) {
    auto it = states_.find(e.client);
    if (it != states_.end() && it->second.clock > e.clock) continue;
    // A removal takes no room, whatever the bounds.
    if (e.state == "null") {
      if (it != states_.end()) erase(it);
      continue;
    }
    // The bounds, before any parsing: what a state would add once held.
    const std::size_t held = it != states_.end() ? it->second.bytes : 0;
    const std::size_t size = e.state.size();
    std::optional<std::uint64_t> silent;
    if (it == states_.end() && states_.size() >= limits_.states) {
      silent = silent_longest(now);
      if (!silent) continue;
    }
    if (size > limits_.bytes) continue;
    const std::size_t after = bytes_ - held + size;
    std::vector<std::uint64_t> give_way;
    if (after > limits_.bytes) {
      give_way = larger_making_room(e.client, size, after - limits_.bytes);
      if (give_way.empty()) continue;
    }
    auto parsed = json::parse(e.state, opts);
    if (!parsed || parsed->is_null()) {
      if (it != states_.end()) erase(it);
      continue;
    }
    for (std::uint64_t other : give_way) erase(states_.find(other));
    // Room made for the bytes may have made room for the count too.
    if (silent && states_.size() >= limits_.states) erase(states_.find(*silent));
    runtime::TimePoint changed = now;
    if (it != states_.end()) {
      if (it->second.state == *parsed) changed = it->second.changed;
      erase(it);
    }
    bytes_ += size;
    by_size_.emplace(size, e.client);
    by_change_.emplace(changed, e.client);
    states_.emplace(e.client, AwarenessState{e.clock, std::move(*parsed), size, now, changed});
  }
}

std::optional<std::uint64_t> PeerAwareness::silent_longest(runtime::TimePoint now) const {
  if (by_change_.empty() || now - by_change_.begin()->first < limits_.outdated) return std::nullopt;
  return by_change_.begin()->second;
}

std::vector<std::uint64_t> PeerAwareness::larger_making_room(std::uint64_t client, std::size_t size,
                                                            std::size_t needed) const {
  std::vector<std::uint64_t> out;
  std::size_t freed = 0;
  for (auto at = by_size_.rbegin(); at != by_size_.rend() && at->first > size && freed < needed; ++at) {
    if (at->second == client) continue;
    freed += at->first;
    out.push_back(at->second);
  }
  if (freed < needed) out.clear();
  return out;
}

std::size_t PeerAwareness::expire(runtime::TimePoint now) {
  std::size_t dropped = 0;
  for (auto it = states_.begin(); it != states_.end();) {
    auto next = std::next(it);
    if (!current(it->second, now)) {
      erase(it);
      ++dropped;
    }
    it = next;
  }
  return dropped;
}

void PeerAwareness::clear() {
  states_.clear();
  by_size_.clear();
  by_change_.clear();
  bytes_ = 0;
}

void PeerAwareness::erase(AwarenessMap::iterator it) {
  bytes_ -= it->second.bytes;
  by_size_.erase({it->second.bytes, it->first});
  by_change_.erase({it->second.changed, it->first});
  states_.erase(it);
}

void WarmSession::merge_service_awareness(ByteView payload, runtime::TimePoint now) {
  std::lock_guard lk(awareness_mu_);
  awareness_.merge(payload, now);
}

std::size_t WarmSession::expire_service_awareness(runtime::TimePoint now) {
  std::lock_guard lk(awareness_mu_);
  return awareness_.expire(now);
}

void WarmSession::forget_service_awareness() {
  PeerAwareness gone;
  {
    std::lock_guard lk(awareness_mu_);
    std::swap(gone, awareness_);
  }
  // `gone` is freed here, outside the lock.
}

AwarenessMap WarmSession::awareness_snapshot() const {
  std::lock_guard lk(awareness_mu_);
  return awareness_.states();
}

std::vector<json::Value> WarmSession::list_peers(runtime::TimePoint now) const {
  std::vector<json::Value> out;
  std::lock_guard lk(awareness_mu_);
  for (const auto& [client, entry] : awareness_.states()) {
    // A state past its time is gone already for peers, whether or not the
    // tick has dropped it yet.
    if (!awareness_.current(entry, now)) continue;
    const json::Object* o = entry.state.as_object();
    if (!o) continue;
    auto u = o->find("user");
    if (u != o->end() && u->second.is_object()) out.push_back(u->second);
  }
  return out;
}

}  // namespace qm::session
