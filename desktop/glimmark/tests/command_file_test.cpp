// The command file on disk: created exclusively with mode 0600, read only
// when it is the user's own regular file reached without a symlink and not
// larger than the limit, a larger one reported once per version.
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

// Checks creating and reading the command file against real files, inside a temporary directory
// that is made before each test and removed with its contents afterwards. A read returns a result
// whose text is none when the file was refused, and whose too_large carries the size when that was
// the reason. The last test feeds each read's result to one notice object, which has to remember
// between polls what it has already reported.
class CommandFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "glimmark-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable buffer, and tmpl holds
    // the real directory only after this call.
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
  // With a umask of 0 nothing is masked off, so the mode checked below is the one the create call
  // asked for. The umask belongs to the whole process, which is why the old one is put back before
  // any expectation can fail.
  mode_t old = ::umask(0);
  CreateOutcome got = create_command_file(path("cmd.json"));
  ::umask(old);
  EXPECT_EQ(got, CreateOutcome::created);
  EXPECT_EQ(slurp(path("cmd.json")), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(path("cmd.json").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits as well, so those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_command_file(path("cmd.json")).text, "{}");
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

  // A missing parent directory is reported as failed, not as exists.
  EXPECT_EQ(create_command_file(path("missing-dir/cmd.json")), CreateOutcome::failed);
}

TEST_F(CommandFile, OnlyTheUsersOwnRegularFileIsRead) {
  write(path("real.json"), R"({"ts":1,"nx":0,"ny":0})");
  EXPECT_EQ(read_command_file(path("real.json")).text, R"({"ts":1,"nx":0,"ny":0})");

  // The link's target was read successfully just above, so the refusal here can come only from the
  // link itself.
  fs::create_symlink(path("real.json"), path("link.json"));
  EXPECT_EQ(read_command_file(path("link.json")).text, std::nullopt);

  // A plain open of a FIFO for reading waits until a writer appears. None ever does here, so a
  // blocking reader would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_command_file(path("fifo")).text, std::nullopt);  // and returns at once

  fs::create_directory(path("dir"));
  EXPECT_EQ(read_command_file(path("dir")).text, std::nullopt);
  EXPECT_EQ(read_command_file(path("absent")).text, std::nullopt);
}

TEST_F(CommandFile, AFileOfAnotherUserIsIgnored) {
  std::string theirs;
  // Giving a file away normally takes root, so only root can make its own example. Other users
  // borrow a system file, and the test is skipped when that file is absent or belongs to the user
  // running it.
  if (::geteuid() == 0) {
    theirs = path("theirs.json");
    write(theirs, R"({"ts":1,"nx":0,"ny":0})");
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  } else {
    theirs = "/etc/passwd";  // readable by all, owned by root
    struct stat st {};
    if (::stat(theirs.c_str(), &st) != 0 || st.st_uid == ::geteuid()) GTEST_SKIP() << "no file of another user";
  }
  EXPECT_EQ(read_command_file(theirs).text, std::nullopt);
}

TEST_F(CommandFile, AFileLargerThanTheLimitIsNotRead) {
  // The limit is inclusive: exactly this many bytes are read in full, and one byte more is
  // refused.
  const std::string at_limit(max_command_file_size, ' ');
  write(path("full.json"), at_limit);
  EXPECT_EQ(read_command_file(path("full.json")).text, at_limit);
  EXPECT_FALSE(read_command_file(path("full.json")).too_large);

  write(path("over.json"), at_limit + " ");
  CommandFileRead over = read_command_file(path("over.json"));
  EXPECT_EQ(over.text, std::nullopt);
  ASSERT_TRUE(over.too_large);
  EXPECT_EQ(over.too_large->size, static_cast<std::int64_t>(max_command_file_size + 1));

  // Three gigabytes, sparse: turned away by its size, without a read.
  {
    std::ofstream(path("huge.json")) << "{}";
  }
  // truncate needs an existing file, hence the small write before it. The size, 3221225472, does
  // not fit in a signed 32-bit integer, so this also checks that it is carried without wrapping.
  ASSERT_EQ(::truncate(path("huge.json").c_str(), 3LL << 30), 0);
  CommandFileRead huge = read_command_file(path("huge.json"));
  EXPECT_EQ(huge.text, std::nullopt);
  ASSERT_TRUE(huge.too_large);
  EXPECT_EQ(huge.too_large->size, 3LL << 30);
}

TEST_F(CommandFile, ATooLargeFileIsReportedOncePerVersion) {
  const std::string big(max_command_file_size + 1, ' ');
  // The limit is a literal here, while the oversized text is built from max_command_file_size, so
  // the two have to agree.
  const std::string line = "glimmark ignores " + path("cmd.json") + ": larger than 65536 bytes";
  auto rewrite = [&](const std::string& text) {
    // A new file renamed over the old one, as writers of the command do.
    write(path("next"), text);
    // The rename replaces cmd.json in one step and uses up the file named next, which each call
    // therefore writes afresh.
    fs::rename(path("next"), path("cmd.json"));
  };
  // One notice must serve all the polls, since a new one would have no memory of what was
  // reported.
  OversizeNotice notice;
  auto poll = [&] { return notice.line_for(path("cmd.json"), read_command_file(path("cmd.json"))); };

  rewrite(big);
  EXPECT_EQ(poll(), line);
  EXPECT_EQ(poll(), std::nullopt) << "the same version again";
  EXPECT_EQ(poll(), std::nullopt);
  rewrite(big + "x");
  EXPECT_EQ(poll(), line) << "a new version";
  rewrite(R"({"ts":1})");
  EXPECT_EQ(poll(), std::nullopt);
  // These are the same bytes as the first version, so the notice may not stay silent merely
  // because it once reported a file of this size.
  rewrite(big);
  EXPECT_EQ(poll(), line) << "too large again after a readable version";
}

}  // namespace
}  // namespace qm::glimmark
