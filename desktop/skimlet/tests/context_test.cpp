// A run's steps against a scripted desktop: where the application comes
// from, when the run stops early, which selection path is taken, that the
// copy keystroke goes only to the frontmost window and never to a terminal,
// that the clipboard is touched only as the copy needs it and only once it
// was saved whole, and that an undecodable text empties its field alone.
#include "qm/skimlet/context.hpp"
#include "qm/skimlet/modifiers.hpp"

#include "fake_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::skimlet {
namespace {

using testing::FakeClock;

class ScriptedDesktop final : public Desktop {
 public:
  std::optional<FrontmostInfo> listed, active;
  std::optional<std::string> title, published;
  bool copy_changes = false;
  bool pty = false;
  std::string copied;
  int shift_polls = 0;  // how many reads of the modifiers still show Shift
  // Where the focus is before the clipboard is saved, and after.
  std::optional<std::uint64_t> focus = 7, focus_after_snapshot = 7;
  bool snapshot_whole = true;
  std::vector<std::string> calls;

  std::optional<FrontmostInfo> frontmost_from_window_list() override { return listed; }
  std::optional<FrontmostInfo> active_application() override {
    calls.push_back("active");
    return active;
  }
  std::optional<std::string> focused_window_title(const FrontmostInfo& app) override {
    calls.push_back("title " + app.owner_name);
    return title;
  }
  std::optional<std::string> published_selection(const FrontmostInfo&) override {
    calls.push_back("published");
    return published;
  }
  bool holds_pseudo_terminal(std::int32_t pid) override {
    calls.push_back("pty " + std::to_string(pid));
    return pty;
  }
  std::optional<std::uint64_t> keystroke_window() override {
    const bool after = std::find(calls.begin(), calls.end(), "snapshot") != calls.end();
    calls.push_back("focus");
    return after ? focus_after_snapshot : focus;
  }
  bool snapshot_clipboard() override {
    calls.push_back("snapshot");
    return snapshot_whole;
  }
  unsigned held_modifiers() override { return shift_polls-- > 0 ? Modifier::shift : 0u; }
  void post_copy_keystroke() override { calls.push_back("copy"); }
  bool wait_for_clipboard_change(Duration limit) override {
    calls.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    return copy_changes;
  }
  std::optional<std::string> clipboard_text() override {
    calls.push_back("read");
    return copied;
  }
  void restore_clipboard() override { calls.push_back("restore"); }
};

const FrontmostInfo notes{"Notes", 42, 7};

TEST(ReadContext, WithoutAnApplicationEverythingIsEmpty) {
  struct Case {
    const char* name;
    std::optional<FrontmostInfo> listed, active;
  };
  const Case cases[] = {
      {"no list entry, no active application", std::nullopt, std::nullopt},
      {"active application without a process id", std::nullopt, FrontmostInfo{"Notes", -1, 0}},
  };
  for (const Case& c : cases) {
    ScriptedDesktop d;
    d.listed = c.listed;
    d.active = c.active;
    EXPECT_EQ(emit_text(read_context(d)), R"({"app":"","path":"none","selected":"","url":"","window_title":""})"
                                          "\n")
        << c.name;
    EXPECT_EQ(d.calls, std::vector<std::string>{"active"}) << c.name << ": nothing else is asked";
  }
}

TEST(ReadContext, TheWindowListComesBeforeTheActiveApplication) {
  ScriptedDesktop d;
  d.listed = notes;
  d.active = FrontmostInfo{"Other", 9, 1};
  d.title = "Draft";
  d.published = "chosen words";
  const Context c = read_context(d);
  EXPECT_EQ(c.app, "Notes");
  EXPECT_EQ(c.window_title, "Draft");
  EXPECT_EQ(c.url, "");
  EXPECT_EQ(c.selected, "chosen words");
  EXPECT_EQ(c.path, SelectionPath::ax);
  // A published selection leaves the clipboard alone.
  EXPECT_EQ(d.calls, (std::vector<std::string>{"title Notes", "published"}));

  ScriptedDesktop only_active;
  only_active.active = FrontmostInfo{"Other", 9, 1};
  EXPECT_EQ(read_context(only_active).app, "Other");
}

TEST(ReadContext, TheCopyPath) {
  struct Case {
    const char* name;
    std::optional<std::string> published;
    bool changes;
    std::string copied;
    SelectionPath path;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> copied_calls = {"title Notes", "published", "focus", "pty 42", "snapshot",
                                                 "focus",       "copy",      "wait 500", "read", "restore"};
  const Case cases[] = {
      {"copied text", std::nullopt, true, "from the copy", SelectionPath::clipboard, copied_calls},
      {"empty published selection", "", true, "from the copy", SelectionPath::clipboard, copied_calls},
      // The clipboard changed, so it is restored even though it holds no text.
      {"change without text", std::nullopt, true, "", SelectionPath::none, copied_calls},
      // Nothing was copied: the clipboard is neither read nor rewritten.
      {"no change", std::nullopt, false, "", SelectionPath::none,
       {"title Notes", "published", "focus", "pty 42", "snapshot", "focus", "copy", "wait 500"}},
  };
  for (const Case& c : cases) {
    ScriptedDesktop d;
    d.listed = notes;
    d.published = c.published;
    d.copy_changes = c.changes;
    d.copied = c.copied;
    FakeClock clock;
    const Context got = read_context(d, ScriptRunner{"/nonexistent", &clock});
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.selected, c.path == SelectionPath::clipboard ? c.copied : "") << c.name;
    EXPECT_EQ(d.calls, c.calls) << c.name;
    EXPECT_EQ(clock.waits, 0) << c.name << ": no modifier held, no wait";
  }
}

TEST(ReadContext, AHeldModifierDelaysTheCopy) {
  ScriptedDesktop d;
  d.listed = notes;
  d.shift_polls = 3;
  FakeClock clock;
  clock.on_wait = [&] { EXPECT_TRUE(d.calls.back() == "snapshot"); };
  read_context(d, ScriptRunner{"/nonexistent", &clock});
  EXPECT_EQ(clock.waits, 3);
}

TEST(ModifierWait, BoundedAndOnlyForShiftControlAlt) {
  struct Case {
    const char* name;
    unsigned mask;
    int held_polls;  // reads that still show `mask`; -1 for ever
    int waits;
  };
  const Case cases[] = {
      {"nothing held", 0, -1, 0},
      {"another modifier", 1u << 5, -1, 0},
      {"shift released after 3 polls", Modifier::shift, 3, 3},
      {"control released at once", Modifier::control, 0, 0},
      {"alt held for ever", Modifier::alt, -1, 60},
      {"all three held for ever", interfering_modifiers, -1, 60},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    const Duration start = clock.now();
    int left = c.held_polls;
    wait_for_modifier_release([&] { return left < 0 || left-- > 0 ? c.mask : 0u; }, clock);
    EXPECT_EQ(clock.waits, c.waits) << c.name;
    EXPECT_LE(clock.now() - start, modifier_wait_max) << c.name;
  }
}

TEST(ReadContext, ATerminalIsNeverSentTheCopyKeystroke) {
  struct Case {
    const char* name;
    std::string app;
    bool pty;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      // Known by its class: its process is not even looked at.
      {"xterm by class", "XTerm", false, {"title XTerm", "published", "focus"}},
      {"class in another case", "gnome-terminal-server", false,
       {"title gnome-terminal-server", "published", "focus"}},
      {"any class holding a pseudo-terminal", "Fixture-Shell", true,
       {"title Fixture-Shell", "published", "focus", "pty 42"}},
      {"an editor", "Notes", false,
       {"title Notes", "published", "focus", "pty 42", "snapshot", "focus", "copy", "wait 500", "read", "restore"}},
  };
  for (const Case& c : cases) {
    ScriptedDesktop d;
    d.listed = FrontmostInfo{c.app, 42, 7};
    d.pty = c.pty;
    d.copy_changes = true;
    d.copied = "never read";
    const Context got = read_context(d);
    EXPECT_EQ(d.calls, c.calls) << c.name;
    EXPECT_EQ(got.app, c.app) << c.name;
    if (std::find(c.calls.begin(), c.calls.end(), "copy") != c.calls.end()) continue;
    EXPECT_EQ(got.path, SelectionPath::none) << c.name;
    EXPECT_EQ(got.selected, "") << c.name;
  }
  // What the terminal publishes is still taken.
  ScriptedDesktop d;
  d.listed = FrontmostInfo{"XTerm", 42, 7};
  d.published = "ls -l";
  EXPECT_EQ(read_context(d).path, SelectionPath::ax);
}

TEST(ReadContext, TheKeystrokeGoesOnlyToTheWindowLookedAtAndOnlyOverASavedClipboard) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> focus, focus_after_snapshot;
    bool whole;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> before_snapshot = {"title Notes", "published", "focus", "pty 42", "snapshot"};
  const Case cases[] = {
      {"focus on the frontmost window", 7, 7, true,
       {"title Notes", "published", "focus", "pty 42", "snapshot", "focus", "copy", "wait 500", "read", "restore"}},
      // A window that takes no focus stands above the focused one: nothing
      // about the focused window was checked, not even whether it is a
      // terminal.
      {"focus on another window", 9, 9, true, {"title Notes", "published", "focus"}},
      {"focus in no application window", std::nullopt, std::nullopt, true, {"title Notes", "published", "focus"}},
      // Nothing was taken: nothing to give back.
      {"focus moved while the clipboard was saved", 7, 9, true,
       {"title Notes", "published", "focus", "pty 42", "snapshot", "focus"}},
      {"the clipboard could not be saved whole", 7, 7, false, before_snapshot},
  };
  for (const Case& c : cases) {
    ScriptedDesktop d;
    d.listed = notes;
    d.focus = c.focus;
    d.focus_after_snapshot = c.focus_after_snapshot;
    d.snapshot_whole = c.whole;
    d.copy_changes = true;
    d.copied = "from the copy";
    const Context got = read_context(d);
    EXPECT_EQ(d.calls, c.calls) << c.name;
    EXPECT_EQ(got.app, "Notes") << c.name;
    const bool copied = c.calls.back() == "restore";
    EXPECT_EQ(got.path, copied ? SelectionPath::clipboard : SelectionPath::none) << c.name;
    EXPECT_EQ(got.selected, copied ? "from the copy" : "") << c.name;
  }
}

TEST(ReadContext, AnUndecodableTextEmptiesOnlyItsOwnField) {
  const std::string bad = "caf\xE9";  // Latin-1 bytes where UTF-8 belongs
  ScriptedDesktop d;
  d.listed = FrontmostInfo{"Notes \xFF", 42, 7};
  d.title = bad;
  d.published = bad;  // counts as none: the copy is tried
  d.copy_changes = true;
  d.copied = "copied \xC3\xA9";
  EXPECT_EQ(emit_text(read_context(d)),
            "{\"app\":\"\",\"path\":\"clipboard\",\"selected\":\"copied \xC3\xA9\",\"url\":\"\","
            "\"window_title\":\"\"}"
            "\n");

  ScriptedDesktop copy_bad;
  copy_bad.listed = notes;
  copy_bad.title = "Draft";
  copy_bad.copy_changes = true;
  copy_bad.copied = bad;
  EXPECT_EQ(emit_text(read_context(copy_bad)),
            R"({"app":"Notes","path":"none","selected":"","url":"","window_title":"Draft"})"
            "\n");
  EXPECT_EQ(copy_bad.calls.back(), "restore") << "the changed clipboard is still given back";
}

TEST(FrontmostFromWindowList, TheFirstNormalEntryAndNeverOneBehindIt) {
  const WindowEntry dock{false, "Dock", 1, 10};
  const WindowEntry nameless{true, std::nullopt, 2, 11};
  const WindowEntry pidless{true, "Ghost", std::nullopt, 12};
  const WindowEntry editor{true, "Editor", 3, 13};
  struct Case {
    const char* name;
    std::vector<WindowEntry> list;
    std::optional<FrontmostInfo> want;
  };
  const Case cases[] = {
      {"a dock above is passed over", {dock, editor, pidless}, FrontmostInfo{"Editor", 3, 13}},
      {"without a process id", {dock, pidless, editor}, FrontmostInfo{"Ghost", -1, 12}},
      {"without a name", {nameless, editor}, FrontmostInfo{"", 2, 11}},
      {"only special windows", {dock}, std::nullopt},
      {"no windows", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = frontmost_from_window_list(c.list);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->owner_name, c.want->owner_name) << c.name;
    EXPECT_EQ(got->owner_pid, c.want->owner_pid) << c.name;
    EXPECT_EQ(got->window, c.want->window) << c.name;
  }
  // A frontmost window without a process id ends the run; the active
  // application (some other window) is not asked.
  ScriptedDesktop d;
  d.listed = FrontmostInfo{"Ghost", -1, 12};
  d.active = FrontmostInfo{"Editor", 3, 13};
  EXPECT_EQ(read_context(d).app, "");
  EXPECT_TRUE(d.calls.empty());
}

}  // namespace
}  // namespace qm::skimlet
