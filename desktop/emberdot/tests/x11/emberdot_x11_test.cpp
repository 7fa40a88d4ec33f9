// The real emberdot under a private X server with a system tray (trayer):
// the mark docks in the tray and a screenshot shows it (a red dot and light
// text on its badge, nothing of it anywhere else); no top-level window of
// its own shows; resting the pointer on it shows a tool tip window named
// "Ostrel screen recording"; two copies show two marks side by side. Every
// wait is for an event and bounded.
//
// Set QM_DESKTOP_SHOTS to a directory to keep the screenshot as a PNG.
#include "tray_helpers.hpp"

#include "qm/desktop_testing/process.hpp"
#include "qm/desktop_testing/xsession.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace qm::emberdot::testing {
namespace {

using namespace qm::desktop_testing;
using std::chrono::seconds;

const std::string kTitle = "\xE2\x8F\xBA REC";

bool is_red(Rgb p) { return p.r > 180 && p.g < 90 && p.b < 90; }
bool is_light(Rgb p) { return p.r > 200 && p.g > 200 && p.b > 200; }

class EmberdotX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X display";
    tray_ = std::make_unique<Child>(std::vector<std::string>{TRAYER_BINARY, "--edge", "top", "--align", "left",
                                                             "--widthtype", "request", "--height", "24",
                                                             "--transparent", "false"},
                                    std::vector<std::string>{"NO_AT_BRIDGE=1"});
    ASSERT_TRUE(tray_->started());
    ASSERT_TRUE(wait_for_tray(deadline_in(seconds(60)))) << tray_->transcript();
  }

  std::unique_ptr<Child> start_emberdot() {
    return std::make_unique<Child>(std::vector<std::string>{EMBERDOT_BINARY}, std::vector<std::string>{});
  }

  // Red and light pixels inside and outside the marks.
  struct Seen {
    std::vector<int> red, light;
    int red_elsewhere = 0;
  };
  // The marks are mapped before they are drawn: look until every one shows
  // (at most 10 s).
  Seen look(const std::vector<Rect>& marks, const char* shot_name) {
    const Deadline deadline = deadline_in(seconds(60));
    Seen s;
    Image shot;
    do {
      shot = x_.screenshot();
      s = count(shot, marks);
    } while (!all_drawn(s) && Clock::now() < deadline);
    if (const char* keep = std::getenv("QM_DESKTOP_SHOTS")) shot.save_png(std::string(keep) + "/" + shot_name);
    return s;
  }
  static bool all_drawn(const Seen& s) {
    for (std::size_t i = 0; i < s.red.size(); ++i)
      if (s.red[i] <= 20 || s.light[i] <= 20) return false;
    return true;
  }
  static Seen count(const Image& shot, const std::vector<Rect>& marks) {
    Seen s;
    s.red.assign(marks.size(), 0);
    s.light.assign(marks.size(), 0);
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        const Rgb p = shot.at(x, y);
        bool inside = false;
        for (std::size_t i = 0; i < marks.size(); ++i) {
          if (!marks[i].contains(x, y)) continue;
          inside = true;
          s.red[i] += is_red(p);
          s.light[i] += is_light(p);
        }
        if (!inside) s.red_elsewhere += is_red(p);
      }
    }
    return s;
  }

  XSession x_;
  std::unique_ptr<Child> tray_;
};

TEST_F(EmberdotX11, TheMarkShowsInTheTrayWithItsToolTip) {
  auto emberdot = start_emberdot();
  ASSERT_TRUE(emberdot->started());
  int top_level = -1;
  const std::vector<Rect> marks = wait_for_marks(kTitle, 1, deadline_in(seconds(60)), &top_level);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(top_level, 0) << "the mark sits inside the tray, not in a window of its own";
  const Rect m = marks[0];
  EXPECT_GE(m.height, 16);
  EXPECT_GT(m.width, m.height) << "the dot and the text side by side";

  const Seen seen = look(marks, "emberdot-mark.png");
  EXPECT_GT(seen.red[0], 20) << "the record dot";
  EXPECT_GT(seen.light[0], 20) << "the text";
  EXPECT_EQ(seen.red_elsewhere, 0);

  const ToolTip tip = hover_for_tool_tip(m.x + m.width / 2, m.y + m.height / 2, deadline_in(seconds(60)));
  EXPECT_EQ(tip.name, "Ostrel screen recording");
  EXPECT_GT(tip.where.width, 0);
  EXPECT_FALSE(tip.where.contains(m.x + m.width / 2, m.y + m.height / 2)) << "the tip does not cover the mark";
}

TEST_F(EmberdotX11, TwoCopiesShowTwoMarks) {
  auto first = start_emberdot();
  auto second = start_emberdot();
  const std::vector<Rect> marks = wait_for_marks(kTitle, 2, deadline_in(seconds(60)));
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_FALSE(overlap(marks[0], marks[1])) << "two marks, side by side";
  const Seen seen = look(marks, "emberdot-two-marks.png");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GT(seen.red[i], 20) << i;
    EXPECT_GT(seen.light[i], 20) << i;
  }
  // Ending a copy removes its mark.
  second->stop();
  EXPECT_EQ(wait_for_marks(kTitle, 1, deadline_in(seconds(60))).size(), 1u);
}

// Without a display emberdot says why, and `--help` is answered anywhere.
TEST(EmberdotCommandLine, SaysWhyItCannotStartAndAnswersHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    int status;
    std::string out, err_starts;
  };
  const std::string usage_start = "usage: emberdot [--help]\n";
  const Case cases[] = {
      {"DISPLAY not set", {}, {"DISPLAY"}, 1, "", "emberdot: cannot open the X display (DISPLAY is not set)\n"},
      {"no server there", {}, {"DISPLAY=:9999"}, 1, "", "emberdot: cannot open the X display :9999\n"},
      {"--help without a display", {"--help"}, {"DISPLAY"}, 0, "usage", ""},
      {"--help with one", {"--help"}, {}, 0, "usage", ""},
      {"an unknown argument", {"--tray"}, {}, 2, "", "emberdot: unknown argument --tray\n" + usage_start},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {EMBERDOT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_to_exit(argv, c.env, deadline_in(seconds(60)));
    ASSERT_TRUE(r.exited) << c.name << ": it must not wait for anything";
    EXPECT_EQ(r.exit_status, c.status) << c.name;
    if (c.out == "usage") {
      EXPECT_TRUE(r.out.starts_with(usage_start)) << c.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << c.name << ": " << r.err;
    if (c.err_starts.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::emberdot::testing
