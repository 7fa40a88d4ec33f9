// The command file on disk: created exclusively with mode 0600, and read only
// when it is the user's own regular file reached without a symlink.
#include "qm/glimmark/command_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::glimmark {
namespace {

namespace fs = std::filesystem;

class CommandFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "glimmark-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(CommandFile, CreatedWithBracesAndMode0600WhateverTheUmask) {
  mode_t old = ::umask(0);
  CreateOutcome got = create_command_file(path("cmd.json"));
  ::umask(old);
  EXPECT_EQ(got, CreateOutcome::created);
  EXPECT_EQ(slurp(path("cmd.json")), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(path("cmd.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_command_file(path("cmd.json")), "{}");
}

TEST_F(CommandFile, AnythingAlreadyAtThePathIsLeftAlone) {
  write(path("cmd.json"), R"({"ts":5})");
  EXPECT_EQ(create_command_file(path("cmd.json")), CreateOutcome::exists);
  EXPECT_EQ(slurp(path("cmd.json")), R"({"ts":5})");

  // A dangling symlink planted by someone else must not make us create its
  // target.
  fs::create_symlink(path("elsewhere"), path("planted"));
  EXPECT_EQ(create_command_file(path("planted")), CreateOutcome::exists);
  EXPECT_FALSE(fs::exists(path("elsewhere")));

  EXPECT_EQ(create_command_file(path("missing-dir/cmd.json")), CreateOutcome::failed);
}

TEST_F(CommandFile, OnlyTheUsersOwnRegularFileIsRead) {
  write(path("real.json"), R"({"ts":1,"nx":0,"ny":0})");
  EXPECT_EQ(read_command_file(path("real.json")), R"({"ts":1,"nx":0,"ny":0})");

  fs::create_symlink(path("real.json"), path("link.json"));
  EXPECT_EQ(read_command_file(path("link.json")), std::nullopt);

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_command_file(path("fifo")), std::nullopt);  // and returns at once

  fs::create_directory(path("dir"));
  EXPECT_EQ(read_command_file(path("dir")), std::nullopt);
  EXPECT_EQ(read_command_file(path("absent")), std::nullopt);
}

TEST_F(CommandFile, AFileOfAnotherUserIsIgnored) {
  std::string theirs;
  if (::geteuid() == 0) {
    theirs = path("theirs.json");
    write(theirs, R"({"ts":1,"nx":0,"ny":0})");
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  } else {
    theirs = "/etc/passwd";  // readable by all, owned by root
    struct stat st {};
    if (::stat(theirs.c_str(), &st) != 0 || st.st_uid == ::geteuid()) GTEST_SKIP() << "no file of another user";
  }
  EXPECT_EQ(read_command_file(theirs), std::nullopt);
}

}  // namespace
}  // namespace qm::glimmark
