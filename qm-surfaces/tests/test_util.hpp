// Small helpers shared by the surfaces tests: JSON literals and documents.
#pragma once

#include "qm/json/read.hpp"
#include "qm/json/value.hpp"
#include "qm/json/write.hpp"

#include "ycrdt/doc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

// U+1F600 in UTF-8: one character, two UTF-16 units.
inline const std::string grin = "\xF0\x9F\x98\x80";

}  // namespace qm::surfaces::test
