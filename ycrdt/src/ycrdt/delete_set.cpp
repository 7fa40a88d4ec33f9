// Delete sets (see delete_set.hpp): normalising, writing, lookups, and the
// delete set of a whole document.
#include "ycrdt/delete_set.hpp"

#include <algorithm>

#include "ycrdt/store.hpp"

namespace ycrdt::internal {

// Ranges enter per client, either through DeleteSet::add or gathered from the struct lists by
// delete_set_from_store, and leave through write as they stand, so sort_and_merge has to run first
// where a normal form is wanted. join_sorted depends on its input being ordered by clock, which
// sort_and_merge ensures. Lookups through contains work on unsorted ranges too.
void DeleteSet::sort_and_merge() {
  for (auto& [c, v] : clients) {
    auto by_clock = [](auto& a, auto& b) { return a.first < b.first; };
    if (!std::is_sorted(v.begin(), v.end(), by_clock)) std::sort(v.begin(), v.end(), by_clock);
    join_sorted(v);
  }
}

void DeleteSet::join_sorted(std::vector<std::pair<Clock, Clock>>& v) {
  if (v.empty()) return;
  std::size_t j = 1;
  for (std::size_t i = 1; i < v.size(); i++) {
    auto& l = v[j - 1];
    auto& r = v[i];
    // Touching ranges join as well as overlapping ones, and the max keeps a range that contains
    // the next from shrinking. (0,3), (2,4), (10,1) become (0,6), (10,1).
    if (l.first + l.second >= r.first) {
      l.second = std::max(l.second, r.first + r.second - l.first);
    } else {
      if (j < i) v[j] = r;
      j++;
    }
  }
  v.resize(j);
}

void DeleteSet::write(Encoder& e) const {
  e.var_uint(clients.size());
  // The map is ascending, so walking it backwards writes the highest client first.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    e.var_uint(it->first);
    e.var_uint(it->second.size());
    for (auto [clock, len] : it->second) {
      e.var_uint(clock);
      e.var_uint(len);
    }
  }
}

bool DeleteSet::contains(const ID& id) const {
  auto it = clients.find(id.client);
  if (it == clients.end()) return false;
  for (auto [c, l] : it->second)
    if (id.clock >= c && id.clock < c + l) return true;
  return false;
}

DeleteSet delete_set_from_store(const DocImpl& doc) {
  DeleteSet ds;
  for (const auto& [client, cl] : doc.clients) {
    auto& structs = const_cast<StructList&>(cl);
    std::vector<std::pair<Clock, Clock>> items;
    for (std::size_t i = 0; i < structs.size(); i++) {
      Item* s = structs[i];
      if (s->deleted()) {
        Clock clock = s->id.clock;
        Clock len = s->length;
        // Neighbouring structs in a client's list follow each other in clock, so adding lengths is
        // enough to cover a run of deleted ones.
        while (i + 1 < structs.size() && structs[i + 1]->deleted()) {
          len += structs[i + 1]->length;
          i++;
        }
        items.emplace_back(clock, len);
      }
    }
    // Bypasses add, so `order` stays empty in the result.
    if (!items.empty()) ds.clients[client] = std::move(items);
  }
  return ds;
}

}  // namespace ycrdt::internal
