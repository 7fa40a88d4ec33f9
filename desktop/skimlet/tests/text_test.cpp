// Decoding window-system text, and recognising terminal emulators by their
// class and by the pseudo-terminal they hold.
#include "qm/skimlet/terminal.hpp"
#include "qm/skimlet/text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::skimlet {
namespace {

TEST(Latin1ToUtf8, EveryByteIsItsOwnCodePoint) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ASCII\ttab\nline", "plain ASCII\ttab\nline"},
      {"caf\xE9", "caf\xC3\xA9"},
      {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
      {"\x80\x9F", "\xC2\x80\xC2\x9F"},
      // Bytes that would look like UTF-8 are still Latin-1.
      {"\xC3\xA9", "\xC3\x83\xC2\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(latin1_to_utf8(c.in), c.want) << c.in;
}

TEST(CheckedUtf8, OnlyValidUtf8Passes) {
  EXPECT_EQ(checked_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(checked_utf8(""), "");
  EXPECT_EQ(checked_utf8("caf\xE9"), std::nullopt);
  EXPECT_EQ(checked_utf8("\xED\xA0\x80"), std::nullopt);  // a surrogate
  EXPECT_EQ(checked_utf8(std::nullopt), std::nullopt);
}

TEST(WholeCharacters, OnlyACharacterCutInTwoAtTheEndGoes) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "title", "title"},
      {"a whole two-byte character", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"a whole four-byte character", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"two-byte, lead only", "caf\xC3", "caf"},
      {"three-byte, lead only", "1 \xE2", "1 "},
      {"three-byte, one continuation", "1 \xE2\x82", "1 "},
      {"four-byte, three of four", "a\xF0\x9F\x98", "a"},
      {"a lone lead is all there is", "\xE2\x82", ""},
      // Not the beginning of any character: ill-formed wherever it stands.
      {"a byte that never leads", "ab\xFF", "ab\xFF"},
      {"an overlong lead", "ab\xC0", "ab\xC0"},
      {"a continuation not allowed after its lead", "ab\xE0\x80", "ab\xE0\x80"},
      {"above U+10FFFF", "ab\xF4\x90", "ab\xF4\x90"},
      {"a stray continuation", "ab\x80", "ab\x80"},
      {"ill-formed before the cut stays so", "\xFF" "ab\xC3", "\xFF" "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(whole_characters(c.in), c.want) << c.name;
}

TEST(Terminal, KnownClassesInAnyCase) {
  for (const char* name : {"XTerm", "UXTerm", "URxvt", "Gnome-terminal", "konsole", "Xfce4-terminal", "Alacritty",
                           "kitty", "st-256color", "Terminator", "Tilix"})
    EXPECT_TRUE(is_terminal_class(name)) << name;
  for (const char* name : {"", "Firefox", "Gedit", "XTerminal", "term", "Emacs"})
    EXPECT_FALSE(is_terminal_class(name)) << name;
}

TEST(Terminal, AProcessHoldingAPseudoTerminalMaster) {
  const PseudoTerminal before = pseudo_terminal_state(::getpid());
  if (before == PseudoTerminal::yes) GTEST_SKIP() << "the test runs with a pseudo-terminal master of its own";
  EXPECT_EQ(before, PseudoTerminal::no);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  EXPECT_EQ(pseudo_terminal_state(::getpid()), PseudoTerminal::yes);
  ::close(master);
  EXPECT_EQ(pseudo_terminal_state(::getpid()), PseudoTerminal::no);
}

// What cannot be looked at is never taken for "no terminal".
TEST(Terminal, AProcessThatCannotBeLookedAtIsUnknown) {
  EXPECT_EQ(pseudo_terminal_state(-1), PseudoTerminal::unknown);
  EXPECT_EQ(pseudo_terminal_state(0), PseudoTerminal::unknown);
  // A process that has ended.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  EXPECT_EQ(pseudo_terminal_state(gone), PseudoTerminal::unknown);
  // Another user's process, as a user who may not read its descriptors: a
  // child that is (or becomes) someone other than this test's owner looks
  // at this process.
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pid_t target = self;
    if (::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    } else {
      // The first process, when it is another user's.
      struct stat st{};
      if (::stat("/proc/1", &st) != 0 || st.st_uid == ::geteuid()) ::_exit(3);
      target = 1;
    }
    ::_exit(pseudo_terminal_state(target) == PseudoTerminal::unknown ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no other user to be";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm::skimlet
