// A connection's table (its handles, its subscriptions): a map with its own
// mutex and a `closed` flag that the connection's teardown sets.
//
// The flag exists for results that arrive late: an open whose warm-up
// outlived its client, or a watch whose tasks start after the teardown, must
// not insert into a table nobody will drain again. `insert` therefore refuses
// once the table is closed and hands the value back for its caller to
// release.
//
// Thread safety: every member may be called from any thread. The lock is
// held only for the few lines of each member (and of the function `visit`
// runs), never across a wait.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::ipc {

template <class Key, class Value>
class ClosableTable {
 public:
  // Inserts (or replaces) `key` unless the table is closed; then `value` is
  // handed back.
  std::optional<Value> insert(const Key& key, Value value) {
    std::lock_guard lock(mu_);
    if (closed_) return value;
    map_.insert_or_assign(key, std::move(value));
    return std::nullopt;
  }

  // Removes `key` and answers its value; none when absent.
  std::optional<Value> take(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<Value> value(std::move(it->second));
    map_.erase(it);
    return value;
  }

  // Calls `f(value)` under the lock when `key` is present; answers whether
  // it was. `f` runs a few steps that never wait (no co_await, no blocking
  // send) and never come back to this table.
  template <class F>
  bool visit(const Key& key, F&& f) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  bool contains(const Key& key) const {
    std::lock_guard lock(mu_);
    return map_.count(key) != 0;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

  bool empty() const {
    std::lock_guard lock(mu_);
    return map_.empty();
  }

  // The keys whose value satisfies `pred`, in no particular order.
  template <class Pred>
  std::vector<Key> keys_where(Pred&& pred) const {
    std::lock_guard lock(mu_);
    std::vector<Key> keys;
    for (const auto& [key, value] : map_) {
      if (pred(value)) keys.push_back(key);
    }
    return keys;
  }

  // Closes the table against later insertions and hands back everything it
  // held.
  std::vector<std::pair<Key, Value>> close_and_drain() {
    std::lock_guard lock(mu_);
    closed_ = true;
    std::vector<std::pair<Key, Value>> drained;
    drained.reserve(map_.size());
    for (auto& [key, value] : map_) drained.emplace_back(key, std::move(value));
    map_.clear();
    return drained;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Key, Value> map_;
  bool closed_ = false;
};

}  // namespace qm::ipc
