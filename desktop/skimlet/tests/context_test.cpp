// A run's steps against a scripted desktop: where the application comes
// from, when the run stops early, which selection path is taken, that the
// copy keystroke goes only to the frontmost window and never to or through a
// terminal (nor where that cannot be told), that it goes out only after a
// last look with nothing changing in between (focus, keyboard grab,
// modifiers), that the clipboard is touched only as the copy needs it, only
// by one run at a time and only once it was saved whole and its hand-back
// started, that a late copy is undone too, and that an undecodable text
// empties its field alone.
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

// The application window of the tests, and its process.
constexpr std::uint64_t front_window = 7;
const WindowFacts editor_window{front_window, "Notes", 42, 42};

class ScriptedDesktop final : public Desktop {
 public:
  std::optional<FrontmostInfo> listed, active;
  std::optional<std::string> title, published;
  // The focus path at each look, in order; the last one holds from then on.
  std::vector<std::optional<std::vector<WindowFacts>>> paths = {std::vector<WindowFacts>{editor_window}};
  std::vector<std::int32_t> pty_pids, unknown_pids;
  bool grabbed = false;
  bool lock_free = true, snapshot_whole = true, restore_ready = true;
  // What the reads of the modifiers show, in order; then `held_after`.
  std::vector<unsigned> held;
  unsigned held_after = 0;
  // Whether each wait for a clipboard change sees one, in order; then no.
  std::vector<bool> changes;
  std::string copied;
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
  std::optional<std::vector<WindowFacts>> focus_path() override {
    calls.push_back("focus");
    const auto p = paths.front();
    if (paths.size() > 1) paths.erase(paths.begin());
    return p;
  }
  PseudoTerminal pseudo_terminal_state(std::int32_t pid) override {
    calls.push_back("pty " + std::to_string(pid));
    if (std::find(unknown_pids.begin(), unknown_pids.end(), pid) != unknown_pids.end()) return PseudoTerminal::unknown;
    if (std::find(pty_pids.begin(), pty_pids.end(), pid) != pty_pids.end()) return PseudoTerminal::yes;
    return PseudoTerminal::no;
  }
  bool keyboard_grabbed_elsewhere() override {
    calls.push_back("grab");
    return grabbed;
  }
  bool lock_clipboard() override {
    calls.push_back("lock");
    return lock_free;
  }
  bool snapshot_clipboard() override {
    calls.push_back("snapshot");
    return snapshot_whole;
  }
  bool prepare_restore() override {
    calls.push_back("prepare");
    return restore_ready;
  }
  unsigned held_modifiers() override {
    calls.push_back("mods");
    if (held.empty()) return held_after;
    const unsigned h = held.front();
    held.erase(held.begin());
    return h;
  }
  bool post_copy_keystroke_if(const std::function<bool()>& check) override {
    calls.push_back("hold");
    const bool go = check();
    if (go) calls.push_back("copy");
    calls.push_back("release");
    return go;
  }
  bool wait_for_clipboard_change(Duration limit) override {
    calls.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    if (changes.empty()) return false;
    const bool changed = changes.front();
    changes.erase(changes.begin());
    return changed;
  }
  std::optional<std::string> clipboard_text() override {
    calls.push_back("read");
    return copied;
  }
  void restore_clipboard() override { calls.push_back("restore"); }
};

const FrontmostInfo notes{"Notes", 42, front_window};

using Calls = std::vector<std::string>;
Calls joined(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The steps of a run that reaches the keystroke, in parts.
const Calls first_look = {"title Notes", "published", "focus", "pty 42"};
const Calls saved = {"lock", "snapshot", "prepare", "mods"};
const Calls last_look = {"hold", "focus", "pty 42", "grab", "mods"};
const Calls sent = {"copy", "release"};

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
    EXPECT_EQ(d.calls, Calls{"active"}) << c.name << ": nothing else is asked";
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
  EXPECT_EQ(d.calls, (Calls{"title Notes", "published"}));

  ScriptedDesktop only_active;
  only_active.active = FrontmostInfo{"Other", 9, 1};
  EXPECT_EQ(read_context(only_active).app, "Other");
}

TEST(ReadContext, TheCopyPathAndALateCopy) {
  struct Case {
    const char* name;
    std::optional<std::string> published;
    std::vector<bool> changes;
    std::string copied;
    SelectionPath path;
    bool late;
    Calls after_keystroke;
  };
  const Case cases[] = {
      {"copied text", std::nullopt, {true}, "from the copy", SelectionPath::clipboard, false,
       {"wait 500", "read", "restore"}},
      {"empty published selection", "", {true}, "from the copy", SelectionPath::clipboard, false,
       {"wait 500", "read", "restore"}},
      // The clipboard changed, so it is restored even though it holds no text.
      {"change without text", std::nullopt, {true}, "", SelectionPath::none, false, {"wait 500", "read", "restore"}},
      // Nothing was copied within the whole watch: the clipboard is neither
      // read nor rewritten.
      {"no change", std::nullopt, {}, "", SelectionPath::none, false, {"wait 500", "wait 2500"}},
      // A copy after the answer's wait is undone unread, and said to be late.
      {"late change", std::nullopt, {false, true}, "never read", SelectionPath::none, true,
       {"wait 500", "wait 2500", "restore"}},
  };
  for (const Case& c : cases) {
    ScriptedDesktop d;
    d.listed = notes;
    d.published = c.published;
    d.changes = c.changes;
    d.copied = c.copied;
    FakeClock clock;
    const Context got = read_context(d, ScriptRunner{"/nonexistent", &clock});
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.selected, c.path == SelectionPath::clipboard ? c.copied : "") << c.name;
    EXPECT_EQ(got.late_copy, c.late) << c.name;
    EXPECT_EQ(d.calls, joined({first_look, saved, last_look, sent, c.after_keystroke})) << c.name;
    EXPECT_EQ(clock.waits, 0) << c.name << ": no modifier held, no wait";
  }
}

TEST(ReadContext, ModifiersAreWaitedForAndOnlyControlMayStillBeHeld) {
  struct Case {
    const char* name;
    std::vector<unsigned> held;  // the reads before the last look
    unsigned held_after;         // every read from then on
    int waits;
    bool copies;
  };
  const Case cases[] = {
      {"shift released after 3 polls", {Modifier::shift, Modifier::shift, Modifier::shift}, 0, 3, true},
      {"super released after 2 polls", {Modifier::super, Modifier::super}, 0, 2, true},
      {"control held throughout", {}, Modifier::control, 60, true},
      {"shift held throughout", {}, Modifier::shift, 60, false},
      {"alt held throughout", {}, Modifier::alt, 60, false},
      {"super held throughout", {}, Modifier::super, 60, false},
      {"another modifier held throughout", {}, Modifier::other_modifier, 60, false},
      {"control and shift held throughout", {}, Modifier::control | Modifier::shift, 60, false},
      // Released at the end of the wait, pressed again before the last look.
      {"shift pressed again", {0}, Modifier::shift, 0, false},
  };
  for (const Case& c : cases) {
    ScriptedDesktop d;
    d.listed = notes;
    d.held = c.held;
    d.held_after = c.held_after;
    d.changes = {true};
    d.copied = "from the copy";
    FakeClock clock;
    clock.on_wait = [&] { EXPECT_EQ(d.calls.back(), "mods") << c.name << ": waits only for the modifiers"; };
    const Context got = read_context(d, ScriptRunner{"/nonexistent", &clock});
    EXPECT_EQ(clock.waits, c.waits) << c.name;
    const bool copied = std::find(d.calls.begin(), d.calls.end(), "copy") != d.calls.end();
    EXPECT_EQ(copied, c.copies) << c.name;
    EXPECT_EQ(got.path, c.copies ? SelectionPath::clipboard : SelectionPath::none) << c.name;
    if (!c.copies) {
      EXPECT_EQ(d.calls.back(), "release") << c.name << ": nothing after the refused keystroke";
    }
  }
}

TEST(ModifierWait, BoundedAndForEveryModifier) {
  struct Case {
    const char* name;
    unsigned mask;
    int held_polls;  // reads that still show `mask`; -1 for ever
    int waits;
  };
  const Case cases[] = {
      {"nothing held", 0, -1, 0},
      {"shift released after 3 polls", Modifier::shift, 3, 3},
      {"control released at once", Modifier::control, 0, 0},
      {"alt held for ever", Modifier::alt, -1, 60},
      {"super held for ever", Modifier::super, -1, 60},
      {"another modifier held for ever", Modifier::other_modifier, -1, 60},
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

TEST(KeystrokeMayPass, NeitherToNorThroughATerminalNorWhereItCannotBeTold) {
  const WindowFacts inner_xterm{5, "XTerm", 50, 50};
  const WindowFacts bare_child{6, std::nullopt, std::nullopt, 50};  // no class, no declared process
  const WindowFacts widget{8, std::nullopt, std::nullopt, 42};      // the editor's own inner window
  struct Case {
    const char* name;
    std::vector<WindowFacts> path;
    std::vector<std::int32_t> pty, unknown;
    bool passes;
    Calls calls;
  };
  const Case cases[] = {
      {"the editor itself", {editor_window}, {}, {}, true, {"pty 42"}},
      {"a widget of the editor: its process looked at once", {widget, editor_window}, {}, {}, true, {"pty 42"}},
      {"a terminal by its class", {WindowFacts{7, "XTerm", 42, 42}}, {}, {}, false, {}},
      {"a class in another case", {WindowFacts{7, "gnome-terminal-server", 42, 42}}, {}, {}, false, {}},
      {"an editor holding a pseudo-terminal", {editor_window}, {42}, {}, false, {"pty 42"}},
      {"an xterm embedded in the editor's window", {inner_xterm, editor_window}, {}, {}, false, {}},
      {"an unknown class embedded, holding a terminal", {bare_child, editor_window}, {50}, {}, false, {"pty 50"}},
      {"descriptors that cannot be read", {editor_window}, {}, {42}, false, {"pty 42"}},
      {"descriptors of an embedded window that cannot be read", {bare_child, editor_window}, {}, {50}, false,
       {"pty 50"}},
      {"a declared process other than the connection's", {WindowFacts{7, "Notes", 99, 42}}, {}, {}, false, {}},
      {"no process known for the connection", {WindowFacts{7, "Notes", 42, std::nullopt}}, {}, {}, false, {}},
      {"a path that ends in another window", {WindowFacts{9, "Notes", 42, 42}}, {}, {}, false, {}},
      {"an empty path", {}, {}, {}, false, {}},
  };
  for (const Case& c : cases) {
    ScriptedDesktop d;
    d.pty_pids = c.pty;
    d.unknown_pids = c.unknown;
    EXPECT_EQ(keystroke_may_pass(d, c.path, front_window), c.passes) << c.name;
    EXPECT_EQ(d.calls, c.calls) << c.name;
  }
}

TEST(ReadContext, TheKeystrokeGoesOnlyWhereItWasCheckedToGoAndOnlyOverAClipboardThatCanBeGivenBack) {
  const std::vector<WindowFacts> editor = {editor_window};
  const std::vector<WindowFacts> elsewhere = {WindowFacts{9, "Other", 43, 43}};
  const std::vector<WindowFacts> embedded_terminal = {WindowFacts{5, "XTerm", 50, 50}, editor_window};
  struct Case {
    const char* name;
    std::vector<std::optional<std::vector<WindowFacts>>> paths;
    bool grabbed, lock_free, whole, ready;
    Calls calls;
  };
  const Case cases[] = {
      {"focus on the frontmost window", {editor}, false, true, true, true,
       joined({first_look, saved, last_look, sent, {"wait 500", "read", "restore"}})},
      // A window that takes no focus stands above the focused one: nothing
      // about the focused window was checked, not even whether it is a
      // terminal.
      {"focus on another window", {elsewhere}, false, true, true, true, {"title Notes", "published", "focus"}},
      {"focus in no application window", {std::nullopt}, false, true, true, true,
       {"title Notes", "published", "focus"}},
      {"focus in a terminal inside the frontmost window", {embedded_terminal}, false, true, true, true,
       {"title Notes", "published", "focus"}},
      // Nothing was taken: nothing to give back.
      {"focus moved before the keystroke", {editor, elsewhere}, false, true, true, true,
       joined({first_look, saved, {"hold", "focus", "release"}})},
      {"a terminal got the focus before the keystroke", {editor, embedded_terminal}, false, true, true, true,
       joined({first_look, saved, {"hold", "focus", "release"}})},
      {"another program holds the keyboard", {editor}, true, true, true, true,
       joined({first_look, saved, {"hold", "focus", "pty 42", "grab", "release"}})},
      {"another run works on the clipboard", {editor}, false, false, true, true, joined({first_look, {"lock"}})},
      {"the clipboard could not be saved whole", {editor}, false, true, false, true,
       joined({first_look, {"lock", "snapshot"}})},
      {"the hand-back could not be started", {editor}, false, true, true, false,
       joined({first_look, {"lock", "snapshot", "prepare"}})},
  };
  for (const Case& c : cases) {
    ScriptedDesktop d;
    d.listed = notes;
    d.paths = c.paths;
    d.grabbed = c.grabbed;
    d.lock_free = c.lock_free;
    d.snapshot_whole = c.whole;
    d.restore_ready = c.ready;
    d.changes = {true};
    d.copied = "from the copy";
    const Context got = read_context(d);
    EXPECT_EQ(d.calls, c.calls) << c.name;
    EXPECT_EQ(got.app, "Notes") << c.name;
    const bool copied = c.calls.back() == "restore";
    EXPECT_EQ(got.path, copied ? SelectionPath::clipboard : SelectionPath::none) << c.name;
    EXPECT_EQ(got.selected, copied ? "from the copy" : "") << c.name;
  }
  // What a terminal publishes is still taken.
  ScriptedDesktop d;
  d.listed = FrontmostInfo{"XTerm", 42, 7};
  d.published = "ls -l";
  EXPECT_EQ(read_context(d).path, SelectionPath::ax);
}

TEST(ReadContext, AnUndecodableTextEmptiesOnlyItsOwnField) {
  const std::string bad = "caf\xE9";  // Latin-1 bytes where UTF-8 belongs
  ScriptedDesktop d;
  d.listed = FrontmostInfo{"Notes \xFF", 42, 7};
  d.title = bad;
  d.published = bad;  // counts as none: the copy is tried
  d.changes = {true};
  d.copied = "copied \xC3\xA9";
  EXPECT_EQ(emit_text(read_context(d)),
            "{\"app\":\"\",\"path\":\"clipboard\",\"selected\":\"copied \xC3\xA9\",\"url\":\"\","
            "\"window_title\":\"\"}"
            "\n");

  ScriptedDesktop copy_bad;
  copy_bad.listed = notes;
  copy_bad.title = "Draft";
  copy_bad.changes = {true};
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
