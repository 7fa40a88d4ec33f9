// The real skimlet under a private X server with a window manager (openbox),
// against fixture applications, a GTK application and xterm: what it prints
// with no window, with a frontmost window (one that does not give its
// process id included), with a published selection and with only a copyable
// one; that the clipboard afterwards holds exactly what it held before; that
// a held Shift delays the copy by at most 0.6 s; that a terminal gets no
// keystroke, so the job running in it goes on undisturbed; and that every
// title is decoded by its type, a field that cannot be decoded staying empty
// on its own. Every wait is for an event and bounded; the clipboard is
// checked with xclip, a requestor independent of skimlet.
#include "fixture_targets.hpp"
#include "x11_helpers.hpp"

#include "qm/desktop_testing/process.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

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
  const std::string clipboard_owner = start_fixture({"clipboard"});
  const std::string targets_before = xclip_out("TARGETS");
  const std::vector<FixtureTarget> before = clipboard_before();
  for (const FixtureTarget& t : before) ASSERT_EQ(xclip_out(t.name), t.bytes) << t.name;
  start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});

  const RunResult r = skimlet();
  EXPECT_EQ(r.out, R"({"app":"Fixture-Viewer","path":"clipboard","selected":"copied words","url":"",)"
                   R"("window_title":"viewer"})"
                   "\n");
  ASSERT_TRUE(fixtures_.back()->wait_for_line("fixture copied shift=0", deadline_in(seconds(60))))
      << fixtures_.back()->transcript();

  // Another program serves the clipboard now: the same targets, the same
  // bytes.
  const std::string owner = selection_owner("CLIPBOARD");
  EXPECT_NE(owner, "0x0");
  EXPECT_NE(owner, clipboard_owner);
  EXPECT_EQ(xclip_out("TARGETS"), targets_before);
  for (const FixtureTarget& t : before) EXPECT_EQ(xclip_out(t.name), t.bytes) << t.name;

  // That owner gives the clipboard up to the next program that takes it.
  start_fixture({"clipboard"});
  EXPECT_EQ(xclip_out("UTF8_STRING"), before[0].bytes);
}

TEST_F(SkimletX11, AnEmptyClipboardIsEmptyAgainAfterTheCopy) {
  start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});
  ASSERT_EQ(selection_owner("CLIPBOARD"), "0x0");
  EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Viewer","path":"clipboard","selected":"copied words","url":"",)"
                           R"("window_title":"viewer"})"
                           "\n");
  EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0");
}

TEST_F(SkimletX11, AHeldShiftDelaysTheCopyAtMostSixTenthsOfASecond) {
  start_fixture({"window", "Fixture-Viewer", "viewer", "--copy", "copied words"});
  press_shift(true);
  const RunResult r = skimlet();
  press_shift(false);
  // The copy waited the whole 0.6 s for Shift, then went ahead with Shift
  // still down.
  EXPECT_EQ(r.out, R"({"app":"Fixture-Viewer","path":"clipboard","selected":"copied words","url":"",)"
                   R"("window_title":"viewer"})"
                   "\n");
  EXPECT_TRUE(fixtures_.back()->wait_for_line("fixture copied shift=1", deadline_in(seconds(60))))
      << fixtures_.back()->transcript();
  // (That the wait is bounded is counted in polls in ModifierWait; a run
  // past the deadline would show as not exited.)
  EXPECT_GE(r.took, milliseconds(600));
  EXPECT_TRUE(r.exited);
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

TEST_F(SkimletX11, AWindowOfAProcessHoldingAPseudoTerminalGetsNoKeystroke) {
  start_fixture({"window", "Fixture-Shell", "shell", "--pty", "--copy", "never copied"});
  EXPECT_EQ(skimlet().out, R"({"app":"Fixture-Shell","path":"none","selected":"","url":"","window_title":"shell"})"
                           "\n");
  EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0");
}

TEST_F(SkimletX11, TheJobInAFrontmostTerminalRunsOnUndisturbed) {
  // xterm as itself, and under a class no list knows (found by the
  // pseudo-terminal it holds). Its job reads lines from the terminal: an
  // interrupt would end it, and any keystroke skimlet sent would land in the
  // line after "ready".
  for (const std::string cls : {"XTerm", "Fixture-Term"}) {
    fixtures_.clear();
    const std::string report = dir_->file("report-" + cls);
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    // The job's reports reach the test on the relay's stderr.
    fixtures_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec cat \"$0\" >&2", report}, std::vector<std::string>{}));
    Child& relay = *fixtures_.back();
    const std::string job =
        "exec 3>\"$0\"; trap 'echo interrupted >&3; exit 1' INT; "
        "while IFS= read -r line && [ \"$line\" != ready ]; do :; done; echo ready >&3; "
        "while IFS= read -r line && [ \"$line\" = ready ]; do :; done; printf 'finished:%s\\n' \"$line\" >&3";
    fixtures_.push_back(std::make_unique<Child>(
        std::vector<std::string>{XTERM_BINARY, "-class", cls, "-T", "job", "-e", "/bin/sh", "-c", job, report},
        std::vector<std::string>{}));
    ASSERT_TRUE(activate_class(cls, deadline_in(seconds(60)))) << cls << " " << describe_focus();
    // Keys that come before xterm has set itself up may be lost, and it
    // does not announce when it is: type "ready" until the job has read it.
    // From then on every key reaches the job, in order.
    bool ready = false;
    for (const Deadline end = deadline_in(seconds(60)); !ready && Clock::now() < end;) {
      type_line("ready");
      ready = relay.wait_for_line("ready", deadline_in(milliseconds(500)));
    }
    ASSERT_TRUE(ready) << cls << " " << describe_focus() << relay.transcript();

    EXPECT_EQ(skimlet().out, "{\"app\":\"" + cls + "\",\"path\":\"none\",\"selected\":\"\",\"url\":\"\","
                             "\"window_title\":\"job\"}\n")
        << cls;
    type_line("go");
    const std::optional<std::string> line = relay.next_line(deadline_in(seconds(60)));
    EXPECT_EQ(line.value_or("(nothing)"), "finished:go") << cls << " " << describe_focus();
  }
}

TEST_F(SkimletX11, TheCopyKeystrokeReachesAGtkApplication) {
  fixtures_.push_back(std::make_unique<Child>(std::vector<std::string>{SKIMLET_GTK_FIXTURE},
                                              std::vector<std::string>{"GDK_BACKEND=x11", "NO_AT_BRIDGE=1"}));
  Child& app = *fixtures_.back();
  std::optional<std::string> ready;
  while ((ready = app.next_line(deadline_in(seconds(60)))))
    if (ready->starts_with("fixture ready")) break;
  ASSERT_TRUE(ready) << app.transcript();
  ASSERT_EQ(selection_owner("PRIMARY"), "0x0") << "the selection must be reachable by the copy only";
  EXPECT_EQ(skimlet().out, R"({"app":"Skimlet-gtk-fixture","path":"clipboard","selected":"second words","url":"",)"
                           R"("window_title":"gtk editor"})"
                           "\n");
  EXPECT_EQ(selection_owner("CLIPBOARD"), "0x0") << "the empty clipboard is empty again";
}

}  // namespace
}  // namespace qm::skimlet::testing
