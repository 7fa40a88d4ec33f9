// The awareness of the service's peers: the merge rules and a session's map.
#include "qm/session/warm.hpp"

#include "qm/json/read.hpp"

namespace qm::session {

// ---------------------------------------------------------------------------
// awareness

void merge_awareness(AwarenessMap& map, ByteView payload) {
  protocol::AwarenessEntries entries = protocol::decode_awareness_update(payload);
  json::ReadOptions opts;
  // A value nested 128 levels deep counts as unparsable.
  opts.max_depth = 127;
  for (const protocol::AwarenessEntry& e : entries.entries) {
    auto it = map.find(e.client);
    if (it != map.end() && it->second.clock > e.clock) continue;
    auto parsed = json::parse(e.state, opts);
    if (!parsed || parsed->is_null()) {
      map.erase(e.client);
      continue;
    }
    map.insert_or_assign(e.client, AwarenessState{e.clock, std::move(*parsed)});
  }
}

void WarmSession::merge_service_awareness(ByteView payload) {
  std::lock_guard lk(awareness_mu_);
  merge_awareness(awareness_, payload);
}

AwarenessMap WarmSession::awareness_snapshot() const {
  std::lock_guard lk(awareness_mu_);
  return awareness_;
}

std::vector<json::Value> WarmSession::list_peers() const {
  std::vector<json::Value> out;
  std::lock_guard lk(awareness_mu_);
  for (const auto& [client, entry] : awareness_) {
    const json::Object* o = entry.state.as_object();
    if (!o) continue;
    auto u = o->find("user");
    if (u != o->end() && u->second.is_object()) out.push_back(u->second);
  }
  return out;
}

}  // namespace qm::session
