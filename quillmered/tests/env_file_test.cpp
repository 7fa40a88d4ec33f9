// Tests of the env-file reader: line endings, trimming, export, comments,
// quotes, repeated keys, bytes that are not UTF-8, and what is not a
// regular file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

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

// A FIFO would hold the start until someone writes to it, a device may
// never end: only a regular file is read, and the refusal comes at once.
TEST(EnvFileReader, OnlyARegularFileIsRead) {
  char pattern[] = "/tmp/qm-env-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string fifo = dir + "/fifo", file = dir + "/env", link = dir + "/link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(file) << "A=1\n";
  std::filesystem::create_symlink(file, link);
  struct Case {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {fifo, "not a regular file"},
      {dir, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir + "/missing", "No such file or directory (os error 2)"},
      {file, ""},
      {link, ""},  // a link to a regular file is that file
  };
  for (const Case& c : cases) {
    auto r = read_env_file(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text;
      EXPECT_EQ(r->at("A"), "1") << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().text, c.error) << c.path;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::daemon
