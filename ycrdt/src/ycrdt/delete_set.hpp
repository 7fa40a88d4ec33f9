// Delete sets: the ranges of clocks, per client, that a transaction or
// an update deleted, written after the structs of every v1 update.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "ycrdt/encoding.hpp"
#include "ycrdt/id.hpp"

namespace ycrdt {
struct DocImpl;
}  // namespace ycrdt

namespace ycrdt::internal {

// Delete set: per client, ranges (clock, len).
struct DeleteSet {
  std::map<ClientId, std::vector<std::pair<Clock, Clock>>> clients;
  // Clients in the order of their first deletion (a JavaScript Map's
  // order): the formatting cleanup visits deletions in this order.
  std::vector<ClientId> order;
  void add(ClientId c, Clock clock, Clock len) {
    auto [it, inserted] = clients.try_emplace(c);
    if (inserted) order.push_back(c);
    // Consecutive deletions extend the last range (sort_and_merge would
    // join them anyway).
    auto& v = it->second;
    if (!v.empty() && v.back().first + v.back().second == clock) {
      v.back().second += len;
      return;
    }
    v.emplace_back(clock, len);
  }
  void sort_and_merge();
  // Joins the overlapping and adjacent ranges of one client's list, sorted
  // by clock, in place.
  static void join_sorted(std::vector<std::pair<Clock, Clock>>& ranges);
  bool empty() const { return clients.empty(); }
  void write(Encoder& e) const;
  bool contains(const ID& id) const;
};

// The delete set of everything deleted in the document.
DeleteSet delete_set_from_store(const DocImpl& doc);

}  // namespace ycrdt::internal
