// The attributes in force at a place in a text (an ordered map, as Yjs's
// JavaScript Map of current attributes), shared by the text operations and
// the formatting cleanups.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ycrdt/any.hpp"
#include "ycrdt/item.hpp"
#include "ycrdt/util.hpp"

namespace ycrdt::internal {

// An ordered attribute map (JavaScript Map semantics). Each value keeps
// the identity of the format item (or call) it came from, in `ids`.
struct AttrMap {
  AnyObject v;
  std::vector<std::uint64_t> ids;
  const Any* get(std::string_view k) const {
    for (const auto& [key, val] : v)
      if (key == k) return &val;
    return nullptr;
  }
  std::uint64_t ident(std::string_view k) const {
    for (std::size_t i = 0; i < v.size(); i++)
      if (v[i].first == k) return ids[i];
    return 0;
  }
  void set(const std::string& k, const Any& val, std::uint64_t id) {
    for (std::size_t i = 0; i < v.size(); i++)
      if (v[i].first == k) {
        v[i].second = val;
        ids[i] = id;
        return;
      }
    v.emplace_back(k, val);
    ids.push_back(id);
  }
  void erase(std::string_view k) {
    for (std::size_t i = 0; i < v.size(); i++)
      if (v[i].first == k) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
  }
  std::size_t size() const { return v.size(); }
  // The members in JavaScript's own-key order (as `for (k in obj)` visits
  // an object built from them).
  std::vector<std::size_t> js_order() const {
    std::vector<std::size_t> idx, rest;
    for (std::size_t i = 0; i < v.size(); i++) (is_array_index_key(v[i].first) ? idx : rest).push_back(i);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      const std::string& x = v[a].first;
      const std::string& y = v[b].first;
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    idx.insert(idx.end(), rest.begin(), rest.end());
    return idx;
  }
};

// Attributes given through the API: a fresh identity for every value (a
// caller's object is a new JavaScript object each call).
inline AttrMap attrs_from_call(const AnyObject& obj) {
  AttrMap m;
  for (const auto& [k, v] : obj) {
    m.v.emplace_back(k, v);
    m.ids.push_back(new_value_ident());
  }
  return m;
}

inline Any get_or_null(const AttrMap& m, std::string_view k) {
  const Any* p = m.get(k);
  return p ? *p : Any(nullptr);
}

inline void update_current_attributes(AttrMap& cur, const FormatContent& f) {
  if (f.value.is_null())
    cur.erase(f.key);
  else
    cur.set(f.key, f.value, f.ident);
}

// Removes the format items between `start` and the next countable item
// that the formatting in force makes redundant; returns how many. Run where
// a deletion joined two runs of text.
int cleanup_formatting_gap(DocImpl& doc, Item* start, Item* curr, const AttrMap& start_attrs, AttrMap& curr_attrs);

}  // namespace ycrdt::internal
