// The document's store (see store.hpp): its lifetime, state vectors, roots
// by name, and the items and nested types it frees or buries.
#include "ycrdt/store.hpp"

#include <algorithm>

namespace ycrdt {
using namespace internal;
DocImpl::~DocImpl() {
  // The items themselves go with the pool; a nested type's branch goes
  // with its item's payload.
  for (auto& [client, list] : clients) list.for_each([](Item* it) { free_payload(it); });
}

std::map<ClientId, Clock> DocImpl::state_map() const {
  std::map<ClientId, Clock> m;
  for (const auto& [c, l] : clients) m[c] = l.state();
  return m;
}

void DocImpl::state_clocks(internal::ClockMap& out) const {
  out.v.clear();
  for (const auto& [c, l] : clients) out.v.emplace_back(c, l.state());
  std::sort(out.v.begin(), out.v.end());
}

Item* DocImpl::find(const ID& id) {
  auto& l = clients.at(id.client);
  return l[l.find(id.clock)];
}

Branch* DocImpl::get_or_create_root(const std::string& name) {
  auto it = share.find(name);
  if (it != share.end()) return it->second.get();
  auto b = std::make_unique<Branch>();
  b->doc = this;
  root_names.push_back(std::make_unique<std::string>(name));
  b->root_name = root_names.back().get();
  Branch* raw = b.get();
  share.emplace(name, std::move(b));
  return raw;
}

void DocImpl::free_item(Item* it) {
  free_payload(it);
  pool.release(it);
}

void DocImpl::bury(Branch* b) {
  if (b->item) b->dead_id = b->item->id;
  b->dead = true;
  b->item = nullptr;
  b->start = nullptr;
  b->length = 0;
  b->map.clear();
  b->map_order.clear();
  b->map_first.clear();
  b->markers.clear();
  graveyard.emplace_back(b);
}

}  // namespace ycrdt
