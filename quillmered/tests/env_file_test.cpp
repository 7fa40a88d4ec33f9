// Tests of the env-file reader: line endings, trimming, export, comments,
// quotes, repeated keys and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include "qm/daemon/env_file.hpp"

namespace qm::daemon {
namespace {

TEST(EnvFileReader, Lines) {
  struct Case {
    std::string text;
    EnvEntries want;
  } cases[] = {
      {"export FOO='bar baz'", {{"FOO", "bar baz"}}},
      {"A=1\r\nB=2\nC=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"A=1\r", {{"A", "1"}}},
      {"A=1\rB=2", {{"A", "1\rB=2"}}},
      {"# c=1\nnoequals\n\n   \n", {}},
      {"  # x=1", {}},
      {"export #x=1", {}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"Q=\"x\"", {{"Q", "x"}}},
      {"Q='x\"", {{"Q", "'x\""}}},
      {"Q=\"", {{"Q", "\""}}},
      {"Q=''", {{"Q", ""}}},
      {"Q='a'b'", {{"Q", "a'b"}}},
      {"Q=\"'a'\"", {{"Q", "'a'"}}},
      {"Q=\\\"a\\\"", {{"Q", "\\\"a\\\""}}},
      {"K = v # c", {{"K", "v # c"}}},
      {"\tK\t=\tv\t", {{"K", "v"}}},
      {"export  K=v", {{"K", "v"}}},
      {"exportK=v", {{"exportK", "v"}}},
      {"EXPORT K=v", {{"EXPORT K", "v"}}},
      {"export\tK=v", {{"export\tK", "v"}}},
      {"export", {}},
      {"K=1\nK=2", {{"K", "2"}}},
      {"\u00a0K=v\u3000", {{"K", "v"}}},
      {"K=\u200bv", {{"K", "\u200bv"}}},
      {"K=' padded '", {{"K", " padded "}}},
      {"\u2028K=v\u2029", {{"K", "v"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_env_bytes(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(EnvFileReader, NotUtf8) {
  for (std::string bad : {std::string("A=\xff"), std::string("A=\xc0\x80"), std::string("\xed\xa0\x80=x"),
                          std::string("A=ok\nB=\xe2\x82")}) {
    auto r = parse_env_bytes(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "stream did not contain valid UTF-8");
  }
  auto nul = parse_env_bytes(std::string("A=x\0y", 5));
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->at("A"), std::string("x\0y", 3));
}

}  // namespace
}  // namespace qm::daemon
