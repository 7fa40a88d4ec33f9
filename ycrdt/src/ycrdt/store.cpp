// The document's store (see store.hpp): its lifetime, state vectors, roots
// by name, and the items and nested types it frees or buries.
#include "ycrdt/store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace ycrdt::internal {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

ItemPool::~ItemPool() {
  for (const Slab& s : slabs_) {
    if (s.bytes)
      ::munmap(s.items, s.bytes);
    else
      ::operator delete(s.items);
  }
}

void ItemPool::grow() {
  cap_ = cap_ == 0 ? 16 : std::min<std::size_t>(cap_ * 2, 1024);
  slabs_.push_back(Slab{static_cast<Item*>(::operator new(cap_ * sizeof(Item))), 0});
  used_ = 0;
}

void ItemPool::reserve(std::size_t n) {
  if (cap_ - used_ >= n || n * sizeof(Item) < kHugePage) return;
  // Whole 2 MB pages, at a 2 MB boundary (mapped with one page to spare
  // and trimmed), so that all of them can be huge pages.
  const std::size_t bytes = (n * sizeof(Item) + kHugePage - 1) / kHugePage * kHugePage;
  void* m = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;  // the usual growth then
  const auto at = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t start = (at + kHugePage - 1) / kHugePage * kHugePage;
  if (start > at) ::munmap(m, start - at);
  if (at + kHugePage > start) ::munmap(reinterpret_cast<void*>(start + bytes), at + kHugePage - start);
  auto* items = reinterpret_cast<Item*>(start);
#ifdef MADV_HUGEPAGE
  ::madvise(items, bytes, MADV_HUGEPAGE);
#endif
  // What the newest slab has left goes to the free list, to be used first.
  while (used_ < cap_) release(slabs_.back().items + used_++);
  slabs_.push_back(Slab{items, bytes});
  cap_ = bytes / sizeof(Item);
  used_ = 0;
}

}  // namespace ycrdt::internal

namespace ycrdt {
using namespace internal;
DocImpl::~DocImpl() {
  // The items themselves go with the pool; a nested type's branch goes
  // with its item's payload.
  for (auto& [client, list] : clients) list.for_each([](Item* it) { free_payload(it); });
}

std::map<ClientId, Clock> DocImpl::state_map() const {
  std::map<ClientId, Clock> m;
  for (const auto& entry : states) m.emplace_hint(m.end(), entry);
  return m;
}

void DocImpl::note_states(const internal::ClockMap& grown) {
  // Clients seen before move in place; new ones are appended and merged in
  // once, so that an update naming many new clients costs one pass.
  const std::size_t known = states.size();
  for (const auto& [client, now] : grown) {
    auto at = std::lower_bound(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(known), client,
                               [](const auto& e, ClientId c) { return e.first < c; });
    if (at != states.begin() + static_cast<std::ptrdiff_t>(known) && at->first == client)
      at->second = now;
    else if (now != 0)
      states.emplace_back(client, now);
  }
  if (states.size() != known)
    std::inplace_merge(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(known), states.end());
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
