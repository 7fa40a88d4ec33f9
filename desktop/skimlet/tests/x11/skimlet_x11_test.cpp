// The real skimlet under a private X server with a window manager (openbox),
// against fixture applications, a GTK application, xterm and xclip: what it
// prints with no window, with a frontmost window (one that does not give its
// process id, one kept above, one whose type list starts with an unknown
// type, one with a huge title), with a published selection and with only a
// copyable one; that the clipboard afterwards holds exactly what it held
// before, and that a clipboard that cannot be saved whole (a slow owner) is
// not touched; that a held Shift delays the copy by at most 0.6 s and a held
// Control stays down; that a terminal gets no keystroke, nor does the
// focused window under a window without focus, so the job running in a
// terminal goes on undisturbed; and that every title is decoded by its type,
// a field that cannot be decoded staying empty on its own. Every wait is for
// an event and bounded; the clipboard is checked with xclip, a requestor
// independent of skimlet.
#include "fixture_targets.hpp"
#include "x11_helpers.hpp"

#include "qm/desktop_testing/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace qm::skimlet::testing {
namespace {

using namespace qm::desktop_testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

class SkimletX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Openbox keeps its log and settings under the test's own directory.
    wm_ = new Child({OPENBOX_BINARY, "--sm-disable"},
                    {"XDG_CONFIG_HOME=" + dir_->file("config"), "XDG_CACHE_HOME=" + dir_->file("cache")});
  }
  static void TearDownTestSuite() {
    delete wm_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(wm_->started());
    ASSERT_TRUE(wait_for_window_manager(deadline_in(seconds(60)))) << wm_->transcript();
  }

  // A fixture application; returns its window id once it is ready.
  std::string start_fixture(std::vector<std::string> args) {
    args.insert(args.begin(), SKIMLET_FIXTURE);
    fixtures_.push_back(std::make_unique<Child>(args, std::vector<std::string>{}));
    Child& f = *fixtures_.back();
    if (!f.started()) return {};
    const std::string prefix = "fixture ready window=";
    while (auto line = f.next_line(deadline_in(seconds(60))))
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    ADD_FAILURE() << "fixture not ready:\n" << f.transcript();
    return {};
  }

  // The GTK editor, once it is the active window.
  bool start_gtk_fixture(std::vector<std::string> args = {}) {
    args.insert(args.begin(), SKIMLET_GTK_FIXTURE);
    fixtures_.push_back(std::make_unique<Child>(args,
                                                std::vector<std::string>{"GDK_BACKEND=x11", "NO_AT_BRIDGE=1"}));
    Child& app = *fixtures_.back();
    bool ready = false;
    while (std::optional<std::string> line = ready ? std::nullopt : app.next_line(deadline_in(seconds(60))))
      ready = line->starts_with("fixture ready");
    if (!ready) {
      ADD_FAILURE() << "GTK fixture not ready:\n" << app.transcript();
      return false;
    }
    // The toolkit calls its window active when the window manager says so,
    // which can come before the keyboard focus does; skimlet sends nothing
    // to a window without the focus.
    const Deadline limit = deadline_in(seconds(60));
    while (focused_class() != "Skimlet-gtk-fixture") {
      if (Clock::now() > limit) {
        ADD_FAILURE() << "GTK fixture never got the focus: " << describe_focus();
        return false;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  // xterm of class `cls`, active, running a job that reads lines from the
  // terminal and reports on the returned relay's stderr: "ready" once it has
  // read the line "ready", then "finished:<line>" with the first other line.
  // An interrupt would end it, and any keystroke skimlet sent would land in
  // that line. Null (with the failure reported) when it does not get ready.
  // With `into` (a window id) the xterm goes inside that window, and gets the
  // focus there, instead of being a window of its own.
  Child* start_terminal_job(const std::string& cls, const std::string& into = "") {
    static int jobs = 0;
    const std::string report = dir_->file("report-" + std::to_string(++jobs));
    if (::mkfifo(report.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << report;
      return nullptr;
    }
    // The job's reports reach the test on the relay's stderr.
    fixtures_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec cat \"$0\" >&2", report}, std::vector<std::string>{}));
    Child* relay = fixtures_.back().get();
    const std::string job =
        "exec 3>\"$0\"; trap 'echo interrupted >&3; exit 1' INT; "
        "while IFS= read -r line && [ \"$line\" != ready ]; do :; done; echo ready >&3; "
        "while IFS= read -r line && [ \"$line\" = ready ]; do :; done; printf 'finished:%s\\n' \"$line\" >&3";
    std::vector<std::string> xterm = {XTERM_BINARY, "-class", cls, "-T", "job"};
    if (!into.empty()) xterm.insert(xterm.end(), {"-into", into});
    xterm.insert(xterm.end(), {"-e", "/bin/sh", "-c", job, report});
    fixtures_.push_back(std::make_unique<Child>(xterm, std::vector<std::string>{}));
    if (into.empty() ? !activate_class(cls, deadline_in(seconds(60))) : !focus_embedded(into, deadline_in(seconds(60)))) {
      ADD_FAILURE() << cls << " not focused, " << describe_focus();
      return nullptr;
    }
    // Keys that come before xterm has set itself up may be lost, and it
    // does not announce when it is: type "ready" until the job has read it.
    // From then on every key reaches the job, in order.
    for (const Deadline end = deadline_in(seconds(60)); Clock::now() < end;) {
      type_line("ready");
      if (relay->wait_for_line("ready", deadline_in(milliseconds(500)))) return relay;
    }
    ADD_FAILURE() << cls << " job not ready, " << describe_focus() << relay->transcript();
    return nullptr;
  }

  // The job's next line is exactly the next one typed: nothing came before.
  static void expect_job_reads_only_what_is_typed(Child& relay, const std::string& what) {
    type_line("go");
    const std::optional<std::string> line = relay.next_line(deadline_in(seconds(60)));
    EXPECT_EQ(line.value_or("(nothing)"), "finished:go") << what << " " << describe_focus();
  }

  // `app` (a fixture) got no copy keystroke: it reports a key pressed now
  // with no Insert before it. (A key pressed while a window is being
  // focused may be lost: press it until it comes.)
  static void expect_no_copy_keystroke(Child& app, const std::string& what) {
    for (const Deadline end = deadline_in(seconds(60)); Clock::now() < end;) {
      press_key("F5", true);
      press_key("F5", false);
      while (std::optional<std::string> line = app.next_line(deadline_in(milliseconds(500)))) {
        EXPECT_FALSE(line->starts_with("fixture key Insert")) << what << ": " << *line;
        if (line->starts_with("fixture key F5")) return;
      }
    }
    ADD_FAILURE() << what << ": the key pressed afterwards never came\n" << app.transcript();
  }

  static RunResult skimlet() {
    RunResult r = run_to_exit({SKIMLET_BINARY}, {}, deadline_in(seconds(60)));
    EXPECT_TRUE(r.exited) << "skimlet (or something holding its output open) ran past the deadline";
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    return r;
  }

  static std::string xclip_out(const std::string& target) {
    RunResult r = run_to_exit({XCLIP_BINARY, "-selection", "clipboard", "-t", target, "-o"}, {},
                              deadline_in(seconds(60)));
    EXPECT_TRUE(r.exited) << target;
    return r.out;
  }

  static TempDir* dir_;
  static Child* wm_;
  std::vector<std::unique_ptr<Child>> fixtures_;
};

TempDir* SkimletX11::dir_ = nullptr;
Child* SkimletX11::wm_ = nullptr;

TEST_F(SkimletX11, NoWindowPrintsEmptyFields) {
  EXPECT_EQ(skimlet().out, R"({"app":"","path":"none","selected":"","url":"","window_title":""})"
                           "\n");
}

TEST_F(SkimletX11, TheFrontmostWindowsClassAndTitle) {
  start_fixture({"window", "Fixture-Older", "older window"});
  start_fixture({"window", "Fixture-Notes", "Draft 2/3 \xE2\x80\x94 notes \xE2\x9C\x93"});
  // No selection anywhere: the copy changes nothing and the clipboard stays
  // empty.
  const RunResult r = skimlet();
  EXPECT_EQ(r.out, "{\"app\":\"Fixture-Notes\",\"path\":\"none\",\"selected\":\"\",\"url\":\"\","
                   "\"window_title\":\"Draft 2\\/3 \xE2\x80\x94 notes \xE2\x9C\x93\"}\n");
  EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0");
}

TEST_F(SkimletX11, APublishedSelectionIsTakenAndTheClipboardLeftAlone) {
  const std::string clipboard_owner = start_fixture({"clipboard"});
  start_fixture({"window", "Fixture-Editor", "editor", "--primary", "chosen \"words\"", "--copy", "not this"});
  EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Editor","path":"ax","selected":"chosen \"words\"","url":"",)"
                           R"("window_title":"editor"})"
                           "\n");
  EXPECT_EQ(selection_owner("CLIPBOARD"), clipboard_owner) << "the clipboard was taken over";
}

TEST_F(SkimletX11, ASelectionLeftInAnotherApplicationIsNotTheFrontmostOnes) {
  start_fixture({"window", "Fixture-Behind", "behind", "--primary", "stale words"});
  start_fixture({"window", "Fixture-Front", "front"});
  EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Front","path":"none","selected":"","url":"","window_title":"front"})"
                           "\n");
}

TEST_F(SkimletX11, TheCopyPathRestoresEveryTargetAndItsBytes) {
  // An owner that answers at once, and one that sends its large value in
  // pieces over about 0.7 s: more than any one answer is waited for, well
  // within what the whole snapshot may take.
  for (const std::vector<std::string>& owner_args : {std::vector<std::string>{"clipboard"},
                                                    std::vector<std::string>{"clipboard", "--incr-pause-ms", "60"}}) {
    const std::string what = owner_args.size() > 1 ? "INCR in pieces" : "at once";
    fixtures_.clear();
    const std::string clipboard_owner = start_fixture(owner_args);
    const std::string targets_before = xclip_out("TARGETS");
    const std::vector<FixtureTarget> before = clipboard_before();
    for (const FixtureTarget& t : before) ASSERT_TRUE(xclip_out(t.name) == t.bytes) << t.name << " " << what;
    start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});

    const RunResult r = skimlet();
    EXPECT_EQ(r.out, R"({"app":"Fixture-Viewer","path":"clipboard","selected":"copied words","url":"",)"
                     R"("window_title":"viewer"})"
                     "\n")
        << what;
    ASSERT_TRUE(fixtures_.back()->wait_for_line("fixture copied shift=0", deadline_in(seconds(60))))
        << fixtures_.back()->transcript();

    // Another program serves the clipboard now: the same targets, the same
    // bytes.
    const std::string owner = selection_owner("CLIPBOARD");
    EXPECT_NE(owner, "0x0") << what;
    EXPECT_NE(owner, clipboard_owner) << what;
    EXPECT_EQ(xclip_out("TARGETS"), targets_before) << what;
    for (const FixtureTarget& t : before) EXPECT_TRUE(xclip_out(t.name) == t.bytes) << t.name << " " << what;
  }

  // That owner gives the clipboard up to the next program that takes it.
  start_fixture({"clipboard"});
  EXPECT_EQ(xclip_out("UTF8_STRING"), clipboard_before()[0].bytes);
}

TEST_F(SkimletX11, AnEmptyClipboardIsEmptyAgainAfterTheCopy) {
  start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});
  ASSERT_EQ(selection_owner("CLIPBOARD"), "0x0");
  EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Viewer","path":"clipboard","selected":"copied words","url":"",)"
                           R"("window_title":"viewer"})"
                           "\n");
  EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0");
}

TEST_F(SkimletX11, AModifierOtherThanControlStillHeldAfterTheWaitStopsTheCopy) {
  // Each would turn the copy into another chord (Ctrl+Shift+Insert pastes
  // in some programs).
  for (const char* key : {"Shift_L", "Alt_L", "Super_L"}) {
    fixtures_.clear();
    const std::string owner = start_fixture({"clipboard"});
    start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});
    Child& viewer = *fixtures_.back();
    press_key(key, true);
    const RunResult r = skimlet();
    press_key(key, false);
    EXPECT_EQ(r.out, R"({"app":"Fixture-Viewer","path":"none","selected":"","url":"","window_title":"viewer"})"
                     "\n")
        << key;
    expect_no_copy_keystroke(viewer, key);
    EXPECT_EQ(selection_owner("CLIPBOARD"), owner) << key;
    // (How long it waits for the modifier, and that the wait is bounded, is
    // counted in polls on a fake clock in ModifierWait; a run past the
    // deadline would show as not exited.)
    EXPECT_TRUE(r.exited) << key;
  }
}

TEST_F(SkimletX11, EachTitleIsDecodedByItsTypeAndAFailureStaysInItsField) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string app, title;
  };
  const Case cases[] = {
      {"_NET_WM_NAME not UTF-8: WM_NAME as Latin-1",
       {"Fixture-Latin", "bad \xFF title", "--wm-name", "STRING", "caf\xE9 \xA9"},
       "Fixture-Latin",
       "caf\xC3\xA9 \xC2\xA9"},
      {"WM_NAME as compound text",
       {"Fixture-Compound", "-", "--wm-name", "COMPOUND_TEXT", "\xCE\xB5\xCE\xBB \xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9"},
       "Fixture-Compound",
       "\xCE\xB5\xCE\xBB \xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9"},
      {"a Latin-1 class", {"Caf\xE9", "-", "--wm-name", "STRING", "\xFF"}, "Caf\xC3\xA9", "\xC3\xBF"},
      {"nothing decodes",
       {"Fixture-Broken", "bad \xFF title", "--wm-name", "UTF8_STRING", "also \xFF"},
       "Fixture-Broken",
       ""},
  };
  for (const Case& c : cases) {
    fixtures_.clear();
    std::vector<std::string> args = {"window"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--primary", "chosen words"});
    ASSERT_NE(start_fixture(args), "") << c.name;
    EXPECT_EQ(skimlet().out, "{\"app\":\"" + c.app + "\",\"path\":\"ax\",\"selected\":\"chosen words\",\"url\":\"\","
                             "\"window_title\":\"" + c.title + "\"}\n")
        << c.name;
  }
}

TEST_F(SkimletX11, AFrontmostWindowWithoutProcessIdIsFoundThroughItsConnection) {
  start_fixture({"window", "Fixture-Behind", "behind"});
  start_fixture({"window", "Fixture-Anonymous", "anonymous", "--no-pid", "--copy", "copied words"});
  EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Anonymous","path":"clipboard","selected":"copied words","url":"",)"
                           R"("window_title":"anonymous"})"
                           "\n");
}

TEST_F(SkimletX11, AWindowOfATerminalOrOfAProcessThatCannotBeToldGetsNoKeystroke) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a process holding a pseudo-terminal", {"--pty"}},
      // As a terminal forwarded from another host, or from a sandbox, says:
      // another live process, which the window's connection is not.
      {"_NET_WM_PID naming another process", {"--pid", std::to_string(::getpid())}},
  };
  for (const Case& c : cases) {
    fixtures_.clear();
    std::vector<std::string> args = {"window", "Fixture-Shell", "shell", "--copy", "never copied"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    start_fixture(args);
    EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Shell","path":"none","selected":"","url":"","window_title":"shell"})"
                             "\n")
        << c.name;
    expect_no_copy_keystroke(*fixtures_.back(), c.name);
    EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0") << c.name;
  }
}

TEST_F(SkimletX11, TheJobInATerminalInsideTheFrontmostWindowReadsNothing) {
  // A window holding an xterm (as a tabbed container does): the focus is in
  // the xterm, the frontmost window is the container. By its class, and
  // under a class no list knows (found by the pseudo-terminal it holds).
  for (const std::string cls : {"XTerm", "Fixture-Term"}) {
    fixtures_.clear();
    const std::string box = start_fixture({"window", "Fixture-Box", "box", "--copy", "box words"});
    ASSERT_NE(box, "");
    Child* relay = start_terminal_job(cls, box);
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Box","path":"none","selected":"","url":"","window_title":"box"})"
                             "\n")
        << cls;
    expect_job_reads_only_what_is_typed(*relay, cls + " inside another window");
    EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0") << cls;
  }
}

TEST_F(SkimletX11, NothingIsSentWhileAnotherProgramHoldsTheKeyboard) {
  // As an xterm in secure keyboard mode does, behind the focused editor.
  ASSERT_TRUE(start_gtk_fixture());
  ASSERT_NE(start_fixture({"grab"}), "");
  Child& grabber = *fixtures_.back();
  ASSERT_EQ(focused_class(), "Skimlet-gtk-fixture") << describe_focus();
  EXPECT_EQ(skimlet().out, R"({"app":"Skimlet-gtk-fixture","path":"none","selected":"","url":"",)"
                           R"("window_title":"gtk editor"})"
                           "\n");
  expect_no_copy_keystroke(grabber, "the program holding the keyboard");
  EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0");
}

TEST_F(SkimletX11, TheJobInAFrontmostTerminalRunsOnUndisturbed) {
  // xterm as itself, and under a class no list knows (found by the
  // pseudo-terminal it holds).
  for (const std::string cls : {"XTerm", "Fixture-Term"}) {
    fixtures_.clear();
    Child* relay = start_terminal_job(cls);
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(skimlet().out, "{\"app\":\"" + cls + "\",\"path\":\"none\",\"selected\":\"\",\"url\":\"\","
                             "\"window_title\":\"job\"}\n")
        << cls;
    expect_job_reads_only_what_is_typed(*relay, cls);
  }
}

TEST_F(SkimletX11, TheJobInAFocusedTerminalReadsNothingWhileAnotherWindowStandsAboveIt) {
  // A window that takes no focus (as a clock) above the focused terminal:
  // it is the frontmost window, but a keystroke would reach the terminal.
  Child* relay = start_terminal_job("XTerm");
  ASSERT_NE(relay, nullptr);
  start_fixture({"window", "Fixture-Clock", "clock", "--no-focus"});
  ASSERT_EQ(focused_class(), "XTerm") << describe_focus();
  EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Clock","path":"none","selected":"","url":"","window_title":"clock"})"
                           "\n");
  expect_job_reads_only_what_is_typed(*relay, "under a window without focus");

  // A note kept above every window stands outside the ordinary layer: the
  // terminal under it is the frontmost window, and gets no keystroke.
  fixtures_.clear();
  relay = start_terminal_job("XTerm");
  ASSERT_NE(relay, nullptr);
  start_fixture({"window", "Fixture-Note", "note", "--above", "--copy", "note words"});
  ASSERT_TRUE(activate_class("XTerm", deadline_in(seconds(60)))) << describe_focus();
  EXPECT_EQ(skimlet().out, R"({"app":"XTerm","path":"none","selected":"","url":"","window_title":"job"})"
                           "\n");
  expect_job_reads_only_what_is_typed(*relay, "under a note kept above");
  EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0");
}

TEST_F(SkimletX11, ANoteKeptAboveIsPassedOverForTheApplicationUnderIt) {
  ASSERT_TRUE(start_gtk_fixture());
  start_fixture({"window", "Fixture-Note", "note", "--above", "--copy", "note words"});
  ASSERT_TRUE(activate_class("Skimlet-gtk-fixture", deadline_in(seconds(60)))) << describe_focus();
  EXPECT_EQ(skimlet().out, R"({"app":"Skimlet-gtk-fixture","path":"clipboard","selected":"second words","url":"",)"
                           R"("window_title":"gtk editor"})"
                           "\n");
}

TEST_F(SkimletX11, AWindowIsOfTheFirstTypeInItsListThatIsKnown) {
  start_fixture({"window", "Fixture-Behind", "behind"});
  start_fixture({"window", "Fixture-Override", "override", "--types",
                 "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE,_NET_WM_WINDOW_TYPE_NORMAL", "--copy", "copied words"});
  EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Override","path":"clipboard","selected":"copied words","url":"",)"
                           R"("window_title":"override"})"
                           "\n");
}

TEST_F(SkimletX11, AHugeTitleAndClassAreCutOnACharacterBoundary) {
  // 9 MB of euro signs (three bytes each): 4096 bytes hold 1365 of them and
  // the first byte of the next.
  const std::string cls = "Fixture-" + std::string(6000, 'c');
  start_fixture({"window", cls, "\xE2\x82\xAC", "--title-repeat", "3000000", "--primary", "chosen words"});
  std::string title;
  for (int i = 0; i < 1365; ++i) title += "\xE2\x82\xAC";
  // WM_CLASS holds "skimlet-fixture", a NUL, then the class.
  const std::string app = cls.substr(0, 4096 - 16);
  EXPECT_EQ(skimlet().out, "{\"app\":\"" + app + "\xE2\x80\xA6\",\"path\":\"ax\",\"selected\":\"chosen words\","
                           "\"url\":\"\",\"window_title\":\"" + title + "\xE2\x80\xA6\"}\n");
}

TEST_F(SkimletX11, AClipboardItsSlowOwnerCannotHandOverInTimeIsNotTouched) {
  // Every answer comes after 0.6 s, past the 0.5 s one is waited for.
  const std::string owner = start_fixture({"clipboard", "--delay-ms", "600"});
  Child& slow = *fixtures_.back();
  start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});
  EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Viewer","path":"none","selected":"","url":"","window_title":"viewer"})"
                           "\n");
  // The viewer would have taken the clipboard on the keystroke.
  EXPECT_EQ(selection_owner("CLIPBOARD"), owner);
  // The late answer to skimlet goes out before xclip asks: the server may
  // give xclip's window the id skimlet's had.
  ASSERT_TRUE(slow.wait_for_line("fixture answered TARGETS", deadline_in(seconds(60)))) << slow.transcript();
  for (const FixtureTarget& t : clipboard_before()) EXPECT_TRUE(xclip_out(t.name) == t.bytes) << t.name;
}

TEST_F(SkimletX11, ALargeImageHeldByXclipIsSavedWholeOrNotTakenAtAll) {
  struct Case {
    std::size_t size;
    bool must_copy;  // small enough to be read whole on any machine
  };
  for (const Case c : {Case{3u << 20, true}, Case{20u << 20, false}}) {
    fixtures_.clear();
    // Bytes without a pattern xclip or the server could shorten.
    std::string image(c.size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& b : image) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<char>(x);
    }
    const std::string file = dir_->file("image.png");
    write_file_atomically(file, image);
    // In the foreground (-quiet), so it is our child; it says so once it
    // owns the clipboard.
    fixtures_.push_back(std::make_unique<Child>(
        std::vector<std::string>{XCLIP_BINARY, "-selection", "clipboard", "-t", "image/png", "-quiet", "-i", file},
        std::vector<std::string>{}));
    ASSERT_TRUE(fixtures_.back()->wait_for_line("Waiting for selection requests, Control-C to quit",
                                                deadline_in(seconds(60))))
        << fixtures_.back()->transcript();
    const std::string xclip_window = selection_owner("CLIPBOARD");
    start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});

    const std::string out = skimlet().out;
    if (out.find(R"("path":"clipboard")") != std::string::npos) {
      EXPECT_EQ(out, R"({"app":"Fixture-Viewer","path":"clipboard","selected":"copied words","url":"",)"
                     R"("window_title":"viewer"})"
                     "\n");
    } else {
      EXPECT_FALSE(c.must_copy) << c.size << " bytes not read whole";
      EXPECT_EQ(out, R"({"app":"Fixture-Viewer","path":"none","selected":"","url":"","window_title":"viewer"})"
                     "\n");
      EXPECT_EQ(selection_owner("CLIPBOARD"), xclip_window) << "not taken";
    }
    EXPECT_EQ(xclip_out("TARGETS"), "TARGETS\nimage/png\n") << c.size;
    EXPECT_TRUE(xclip_out("image/png") == image) << c.size << " bytes not given back as they were";
  }
  // The owner skimlet left gives way to one that ends with the test.
  start_fixture({"clipboard"});
}

TEST_F(SkimletX11, AControlKeyTheUserHoldsIsStillDownAfterTheCopy) {
  start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});
  press_key("Control_L", true);
  const RunResult r = skimlet();
  const bool still_down = key_is_down("Control_L");
  press_key("Control_L", false);
  EXPECT_TRUE(still_down);
  EXPECT_EQ(r.out, R"({"app":"Fixture-Viewer","path":"clipboard","selected":"copied words","url":"",)"
                   R"("window_title":"viewer"})"
                   "\n");
  ASSERT_TRUE(fixtures_.back()->wait_for_line("fixture copied shift=0", deadline_in(seconds(60))))
      << fixtures_.back()->transcript();

  // Held by nobody, the Control skimlet pressed is up again.
  EXPECT_EQ(skimlet().out, r.out);
  EXPECT_FALSE(key_is_down("Control_L"));
}

TEST_F(SkimletX11, TheCopyKeystrokeReachesAGtkApplication) {
  ASSERT_TRUE(start_gtk_fixture());
  ASSERT_EQ(selection_owner("PRIMARY"), "0x0") << "the selection must be reachable by the copy only";
  EXPECT_EQ(skimlet().out, R"({"app":"Skimlet-gtk-fixture","path":"clipboard","selected":"second words","url":"",)"
                           R"("window_title":"gtk editor"})"
                           "\n");
  EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0") << "the empty clipboard is empty again";
}

TEST_F(SkimletX11, ACopyThatComesLateIsUndoneToo) {
  // An application busy for 0.7 s before it copies: after the answer's
  // wait, within the watch for a late copy.
  const std::string owner = start_fixture({"clipboard"});
  start_fixture({"window", "Fixture-Busy", "busy", "--copy", "copied words", "--copy-delay-ms", "700"});
  Child& busy = *fixtures_.back();
  const std::string out = skimlet().out;
  // A machine slow enough to take the 0.7 s as in time gives the copy.
  const std::string in_time = R"({"app":"Fixture-Busy","path":"clipboard","selected":"copied words","url":"",)"
                              R"("window_title":"busy"})"
                              "\n";
  EXPECT_TRUE(out == in_time ||
              out == R"({"app":"Fixture-Busy","late_copy":true,"path":"none","selected":"","url":"","window_title":"busy"})"
                     "\n")
      << out;
  ASSERT_TRUE(busy.wait_for_line("fixture copied shift=0", deadline_in(seconds(60)))) << busy.transcript();
  // Taken back from the application: the same targets and bytes as before,
  // from another program.
  ASSERT_TRUE(busy.wait_for_line("fixture lost selection", deadline_in(seconds(60)))) << busy.transcript();
  EXPECT_NE(selection_owner("CLIPBOARD"), owner);
  for (const FixtureTarget& t : clipboard_before()) EXPECT_TRUE(xclip_out(t.name) == t.bytes) << t.name;
}

TEST_F(SkimletX11, AGtkEditorCopyingALargeSelectionGetsTheClipboardBackEitherWay) {
  // 5 MB of text: in time for the answer on a fast machine, late on a slow
  // one, or copied in time with its text not read within the wait for it
  // (then the answer has none); the clipboard is the user's again in every
  // case.
  start_fixture({"clipboard"});
  ASSERT_TRUE(start_gtk_fixture({"--select-mb", "5"}));
  const RunResult r = skimlet();
  const std::string& out = r.out;
  const bool in_time = out.find(R"("path":"clipboard","selected":"second words, and more)") != std::string::npos;
  const std::set<std::string> without_text = {
      R"({"app":"Skimlet-gtk-fixture","late_copy":true,"path":"none","selected":"","url":"","window_title":"gtk editor"})"
      "\n",
      R"({"app":"Skimlet-gtk-fixture","path":"none","selected":"","url":"","window_title":"gtk editor"})"
      "\n"};
  EXPECT_TRUE(in_time || without_text.contains(out)) << out.substr(0, 200) << r.err;
  if (in_time) {
    EXPECT_GT(out.size(), 5u << 20);
  }
  for (const FixtureTarget& t : clipboard_before()) EXPECT_TRUE(xclip_out(t.name) == t.bytes) << t.name;
}

TEST_F(SkimletX11, OverlappingRunsLeaveTheClipboardAsItWas) {
  start_fixture({"clipboard"});
  start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});
  const std::string copied = R"({"app":"Fixture-Viewer","path":"clipboard","selected":"copied words","url":"",)"
                             R"("window_title":"viewer"})"
                             "\n";
  const std::string none = R"({"app":"Fixture-Viewer","path":"none","selected":"","url":"","window_title":"viewer"})"
                           "\n";
  // Two runs started together, however they interleave: one at a time
  // works on the clipboard (the other after it, or not at all), and it ends
  // as it was.
  for (int trial = 0; trial < 4; ++trial) {
    RunResult runs[2];
    std::thread a([&] { runs[0] = run_to_exit({SKIMLET_BINARY}, {}, deadline_in(seconds(60))); });
    std::thread b([&] { runs[1] = run_to_exit({SKIMLET_BINARY}, {}, deadline_in(seconds(60))); });
    a.join();
    b.join();
    int copies = 0;
    for (const RunResult& r : runs) {
      EXPECT_TRUE(r.exited) << trial;
      EXPECT_TRUE(r.out == copied || r.out == none) << trial << ": " << r.out;
      copies += r.out == copied;
    }
    EXPECT_GE(copies, 1) << trial;
    for (const FixtureTarget& t : clipboard_before()) EXPECT_TRUE(xclip_out(t.name) == t.bytes) << t.name << " " << trial;
  }
}

TEST_F(SkimletX11, NoKeystrokeWhenWhatGivesTheClipboardBackCannotStart) {
  // One process per user (prlimit --nproc=1), for a user who has one
  // already: the owner process cannot be started. Run as another user than
  // root, whom no such limit binds.
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    ASSERT_TRUE(allow_local_user("nobody"));
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  // prlimit runs as that user already, and the build may lie in a folder
  // only its owner can enter (a private clone): skimlet is run from a copy
  // anyone can reach.
  std::string skimlet_for_user = SKIMLET_BINARY;
  std::unique_ptr<char, void (*)(char*)> reachable(nullptr, [](char* dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::free(dir);
  });
  if (!as_user.empty()) {
    reachable.reset(::strdup("/tmp/skimlet-as-user-XXXXXX"));
    ASSERT_NE(::mkdtemp(reachable.get()), nullptr);
    ASSERT_EQ(::chmod(reachable.get(), 0755), 0);
    skimlet_for_user = std::string(reachable.get()) + "/skimlet";
    const RunResult copied = run_to_exit({"/bin/cp", SKIMLET_BINARY, skimlet_for_user}, {}, deadline_in(seconds(60)));
    ASSERT_TRUE(copied.exited && copied.err.empty()) << copied.err;
    ASSERT_EQ(::chmod(skimlet_for_user.c_str(), 0755), 0);
  }
  for (const bool limited : {true, false}) {
    const std::string what = limited ? "one process" : "no limit";
    fixtures_.clear();
    const std::string owner = start_fixture({"clipboard"});
    std::vector<std::string> viewer_args = as_user;
    viewer_args.insert(viewer_args.end(), {SKIMLET_FIXTURE, "window", "Fixture-Viewer", "viewer", "--copy", "copied words"});
    fixtures_.push_back(std::make_unique<Child>(viewer_args, std::vector<std::string>{}));
    Child& viewer = *fixtures_.back();
    bool ready = false;
    while (std::optional<std::string> line = ready ? std::nullopt : viewer.next_line(deadline_in(seconds(60))))
      ready = line->starts_with("fixture ready");
    ASSERT_TRUE(ready) << what << "\n" << viewer.transcript();

    std::vector<std::string> run = as_user;
    if (limited) run.insert(run.end(), {"/usr/bin/prlimit", "--nproc=1", "--"});
    run.push_back(skimlet_for_user);
    const RunResult r = run_to_exit(run, {}, deadline_in(seconds(60)));
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(r.err, "") << what;
    if (limited) {
      EXPECT_EQ(r.out, R"({"app":"Fixture-Viewer","path":"none","selected":"","url":"","window_title":"viewer"})"
                       "\n");
      expect_no_copy_keystroke(viewer, what);
      EXPECT_EQ(selection_owner("CLIPBOARD"), owner) << "not taken";
    } else {
      EXPECT_EQ(r.out, R"({"app":"Fixture-Viewer","path":"clipboard","selected":"copied words","url":"",)"
                       R"("window_title":"viewer"})"
                       "\n");
    }
    for (const FixtureTarget& t : clipboard_before()) EXPECT_TRUE(xclip_out(t.name) == t.bytes) << t.name << " " << what;
  }
}

}  // namespace
}  // namespace qm::skimlet::testing
