// Small helpers shared by the surfaces tests: JSON literals and documents.
#pragma once

#include "qm/json/read.hpp"
#include "qm/json/value.hpp"
#include "qm/json/write.hpp"

#include "ycrdt/doc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qm::surfaces::test {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << "bad JSON literal: " << text;
  return v ? *v : json::Value();
}

inline std::string W(const json::Value& v) { return json::write(v); }

// Options for a document with a fixed client id.
inline ycrdt::DocOptions client(std::uint64_t id) {
  ycrdt::DocOptions o;
  o.client_id = id;
  return o;
}

// A plain value of `levels` nested arrays ([[...7]]) or objects
// ({"k": {"k": ...7}}) around the integer 7.
inline ycrdt::Any nested_any(std::size_t levels, bool arrays) {
  ycrdt::Any v(std::int64_t(7));
  for (std::size_t i = 0; i < levels; ++i) {
    if (arrays) {
      ycrdt::AnyArray a;
      a.push_back(std::move(v));
      v = ycrdt::Any(std::move(a));
    } else {
      ycrdt::AnyObject o;
      o.emplace_back("k", std::move(v));
      v = ycrdt::Any(std::move(o));
    }
  }
  return v;
}

// U+1F600 in UTF-8: one character, two UTF-16 units.
inline const std::string grin = "\xF0\x9F\x98\x80";

}  // namespace qm::surfaces::test
