// JSON helpers shared by the decision tests: a value from its text (a test
// fails when the text does not parse) and a value's compact text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

namespace qm::decision::testing {

inline json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A value from a text the test knows to be JSON.
inline json::Value parse(std::string_view text) { return json::parse(text).value(); }

inline std::string compact(const json::Value& v) { return json::write(v); }

}  // namespace qm::decision::testing
