// The message formatter.
#include "qm/json/fill.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Pins how fill replaces each {} from left to right with the next argument, be it text, integer,
// bool or char; doubled braces come out single, and surplus placeholders or arguments cause no
// error.
TEST(Fill, Placeholders) {
  using qm::fill;
  EXPECT_EQ(fill("{} is {}", "x", 7), "x is 7");
  EXPECT_EQ(fill("code {}", std::uint16_t{4403}), "code 4403");
  EXPECT_EQ(fill("{}{}", std::string("a"), std::string_view("b")), "ab");
  EXPECT_EQ(fill("{} {} {}", true, 'c', std::int64_t{-9}), "true c -9");
  EXPECT_EQ(fill("{{}} {}", 1), "{} 1");
  EXPECT_EQ(fill("no args {}"), "no args {}");
  EXPECT_EQ(fill("one {} two {}", 1), "one 1 two {}");
  EXPECT_EQ(fill("none", 1, 2), "none");
  EXPECT_EQ(fill("{} — {}", "a", "b"), "a — b");
  EXPECT_EQ(fill("{}", "{}"), "{}");  // arguments are not re-scanned
}
