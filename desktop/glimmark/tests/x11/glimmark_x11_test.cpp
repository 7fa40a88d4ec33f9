// The real glimmark under a private X server (no window manager, no
// compositor): it logs its start, accepts a command, flies to the target and
// beeps; a screenshot taken during the hold shows the blue pointer and the
// label box at the target and nothing anywhere else; a click on the pointer
// reaches the window below it. Every wait is for an event (a log line, the
// bell, an X event) and bounded.
//
// Set QM_DESKTOP_SHOTS to a directory to keep the screenshot as a PNG.
#include "qm/desktop_testing/process.hpp"
#include "qm/desktop_testing/xsession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace qm::desktop_testing;
using std::chrono::seconds;

// The backdrop's colour, which the overlay must leave untouched outside the
// target's neighbourhood.
constexpr Rgb kBackdrop{0x80, 0x80, 0x80};
// The pointer's colour, opaque.
constexpr Rgb kBlue{51, 158, 255};
constexpr Rgb kWhite{255, 255, 255};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a screenshot during the hold shows around the target (tx, ty).
struct Hold {
  int pointer = 0;        // opaque blue pixels in the triangle's box
  int box_width = 0;      // the label box's blue run, from 18 px right of the target
  int box_height = 0;     // from its top down to 8 px above the target
  int white_in_box = 0;   // the label's text
  int white_elsewhere = 0;
  int ring = 0;           // halo pixels on the line left of the pointer
};

Hold look_at_hold(const Image& shot, int tx, int ty) {
  Hold h;
  // The pointer: an opaque blue triangle around the target (tip 25 px above,
  // base 13 px below, 44 px wide).
  for (int y = ty - 25; y <= ty + 13; ++y)
    for (int x = tx - 22; x <= tx + 22; ++x) h.pointer += near(shot.at(x, y), kBlue, 2);
  // The label box: opaque blue, from 18 px right of the target, its bottom
  // 8 px above it.
  // 8 px in from its left edge, clear of its rounded corners.
  const int inside = tx + 26;
  if (!near(shot.at(inside, ty - 12), kBlue, 2)) return h;
  int right = inside;
  while (right < shot.width - 1 && near(shot.at(right + 1, ty - 12), kBlue, 2)) ++right;
  h.box_width = right + 1 - (tx + 18);
  int top = ty - 12;
  while (top > 0 && near(shot.at(inside, top - 1), kBlue, 2)) --top;
  h.box_height = (ty - 8) - top;
  if (h.box_width > 0) {
    for (int y = ty - 90; y <= ty + 90; ++y) {
      for (int x = tx - 90; x <= tx + 260; ++x) {
        if (!near(shot.at(x, y), kWhite, 60)) continue;
        bool in_box = x > tx + 18 && x < right && y > top && y < ty - 8;
        ++(in_box ? h.white_in_box : h.white_elsewhere);
      }
    }
  }
  // The halo ring (radius 26 to 38) crosses the line left of the pointer.
  for (int x = tx - 45; x <= tx - 23; ++x) {
    Rgb p = shot.at(x, ty);
    h.ring += p.b > 150 && p.b > p.r + 60;
  }
  return h;
}

class GlimmarkX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X display";
    ASSERT_TRUE(x_.map_backdrop(kBackdrop, deadline_in(seconds(60))));
    ASSERT_TRUE(x_.watch_bell());
    // The backdrop fills the screen before the overlay starts (this first
    // screenshot also pays the server's slow first read of its frame buffer).
    const Image before = x_.screenshot();
    ASSERT_FALSE(before.pixels.empty());
    ASSERT_EQ(std::count(before.pixels.begin(), before.pixels.end(), kBackdrop), std::ssize(before.pixels));
  }

  // No accessibility bus here: keep GTK from warning about it on stderr.
  std::unique_ptr<Child> start(const std::string& command_path, std::vector<std::string> env = {}) {
    env.push_back("OSTREL_POINTER_CMD=" + command_path);
    env.push_back("NO_AT_BRIDGE=1");
    return std::make_unique<Child>(std::vector<std::string>{GLIMMARK_BINARY}, env);
  }

  std::string up_line(const std::string& path, int scale = 1) const {
    return "glimmark up on " + std::to_string(x_.width() / scale) + "x" + std::to_string(x_.height() / scale) +
           " \xE2\x80\x94 watching " + path;
  }

  // The program's own log lines, without whatever the libraries may print.
  static std::vector<std::string> log_lines(const Child& c) {
    std::vector<std::string> out;
    for (const auto& l : c.lines())
      if (l.starts_with("glimmark ")) out.push_back(l);
    return out;
  }

  XSession x_;
  TempDir dir_;
};

TEST_F(GlimmarkX11, FliesToTheCommandLabelsItAndLetsClicksThrough) {
  const std::string cmd = dir_.file("pointer-cmd.json");
  auto glimmark = start(cmd);
  ASSERT_TRUE(glimmark->started());
  ASSERT_TRUE(glimmark->wait_for_line(up_line(cmd), deadline_in(seconds(60)))) << glimmark->transcript();

  // The command file was created, private to the user.
  EXPECT_EQ(slurp(cmd), "{}");
  struct stat st {};
  ASSERT_EQ(::lstat(cmd.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The pointer starts at the centre; the target is 480 px left of it.
  const int tx = x_.width() / 4, ty = x_.height() / 2;
  write_file_atomically(cmd, R"({"ts": 1, "nx": 0.25, "ny": 0.5, "label": "Send"})");
  ASSERT_TRUE(glimmark->wait_for_line("glimmark accepted ts=1.0 nx=0.25 ny=0.5", deadline_in(seconds(60))))
      << glimmark->transcript();
  // Arrival rings the bell; the hold lasts 8 s from there. The label and the
  // halo come with the frames drawn after the bell: look until they show.
  // Only the hold shows them opaque (the pointer fades after it), so a shot
  // that shows them was taken inside the hold, however late it came; the
  // deadline only stops a hang.
  ASSERT_TRUE(x_.wait_bell(deadline_in(seconds(60))));
  const auto arrived = Clock::now();
  const auto give_up = deadline_in(seconds(60));
  Image shot;
  Hold seen;
  do {
    shot = x_.screenshot();
    ASSERT_EQ(shot.width, x_.width());
    seen = look_at_hold(shot, tx, ty);
  } while (!(seen.box_width > 0 && seen.ring > 1) && Clock::now() < give_up);
  if (const char* keep = std::getenv("QM_DESKTOP_SHOTS")) shot.save_png(std::string(keep) + "/glimmark-hold.png");

  std::printf("hold seen %d ms after the bell: pointer %d px, label box %dx%d px with %d text px, halo %d px\n",
              int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived).count()),
              seen.pointer, seen.box_width, seen.box_height, seen.white_in_box, seen.ring);
  const Rgb at_box = shot.at(tx + 26, ty - 12);
  EXPECT_TRUE(near(shot.at(tx, ty), kBlue, 2));
  EXPECT_TRUE(near(at_box, kBlue, 2)) << at_box.r << "," << at_box.g << "," << at_box.b;
  EXPECT_GT(seen.pointer, 600) << "a triangle of side 44 covers about 840 px";
  EXPECT_GT(seen.box_width, 16 + 20) << "padding plus the width of \"Send\"";
  EXPECT_LT(seen.box_width, 16 + 80);
  EXPECT_GE(seen.box_height, 8 + 14) << "padding plus a 16 px line";
  EXPECT_LE(seen.box_height, 8 + 30);
  EXPECT_GT(seen.white_in_box, 30) << "the label's text";
  EXPECT_EQ(seen.white_elsewhere, 0);
  EXPECT_GT(seen.ring, 1) << "halo ring";

  // Nothing anywhere else: the backdrop shows through untouched.
  int elsewhere = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      bool near_target = x >= tx - 90 && x <= tx + 260 && y >= ty - 90 && y <= ty + 90;
      if (!near_target && !(shot.at(x, y) == kBackdrop)) ++elsewhere;
    }
  }
  EXPECT_EQ(elsewhere, 0) << "pixels changed away from the target";
  // Inside the neighbourhood, the corners stay clear too.
  EXPECT_EQ(shot.at(tx - 85, ty - 85), kBackdrop);
  EXPECT_EQ(shot.at(tx - 85, ty + 85), kBackdrop);

  // The overlay is a viewable window above the backdrop covering the
  // target...
  EXPECT_TRUE(x_.covered_above_backdrop(tx, ty)) << "no window above the backdrop at the target";
  // ...yet a click on the pointer reaches the backdrop below it.
  x_.click(tx, ty);
  int cx = -1, cy = -1;
  ASSERT_TRUE(x_.wait_backdrop_press(deadline_in(seconds(60)), cx, cy));
  EXPECT_EQ(cx, tx);
  EXPECT_EQ(cy, ty);

  // An equal stamp is not a new command; a newer one is, and its exact log
  // line follows the ignored one. A target far beyond the screen (nx times
  // the width still finite, ny's overflowing) is flown to without harm, and
  // the next command is still obeyed.
  write_file_atomically(cmd, R"({"ts": 1, "nx": 0.75, "ny": 0.25})");
  write_file_atomically(cmd, R"({"ts": 2.5, "nx": 1e300, "ny": -1e308, "sw": 1, "sh": 1})");
  ASSERT_TRUE(glimmark->wait_for_line("glimmark accepted ts=2.5 nx=1e+300 ny=-1e+308", deadline_in(seconds(60))))
      << glimmark->transcript();
  write_file_atomically(cmd, R"({"ts": 3, "nx": 0.5, "ny": 0.5})");
  ASSERT_TRUE(glimmark->wait_for_line("glimmark accepted ts=3.0 nx=0.5 ny=0.5", deadline_in(seconds(60))))
      << glimmark->transcript();
  glimmark->stop();
  const std::vector<std::string> want = {up_line(cmd), "glimmark accepted ts=1.0 nx=0.25 ny=0.5",
                                         "glimmark accepted ts=2.5 nx=1e+300 ny=-1e+308",
                                         "glimmark accepted ts=3.0 nx=0.5 ny=0.5"};
  EXPECT_EQ(log_lines(*glimmark), want) << glimmark->transcript();
}

TEST_F(GlimmarkX11, ALabelNearTheRightEdgeShowsWholeLeftOfThePointer) {
  const std::string cmd = dir_.file("pointer-cmd.json");
  auto glimmark = start(cmd);
  ASSERT_TRUE(glimmark->wait_for_line(up_line(cmd), deadline_in(seconds(60)))) << glimmark->transcript();
  write_file_atomically(cmd, R"({"ts": 1, "nx": 0.97, "ny": 0.5, "label": "Send it"})");
  ASSERT_TRUE(x_.wait_bell(deadline_in(seconds(60))));
  const int tx = static_cast<int>(x_.width() * 0.97), ty = x_.height() / 2;
  // The label's white text: all of it left of the pointer, none cut off at
  // the edge on its right. Look until it shows (the deadline stops a hang).
  int left = 0, right = 0;
  const auto give_up = deadline_in(seconds(60));
  do {
    const Image shot = x_.screenshot();
    left = right = 0;
    for (int y = ty - 60; y <= ty + 60; ++y)
      for (int x = 0; x < shot.width; ++x)
        if (near(shot.at(x, y), kWhite, 60)) ++(x < tx - 18 ? left : right);
  } while (left <= 60 && Clock::now() < give_up);
  EXPECT_GT(left, 60) << "the label's text, left of the pointer";
  EXPECT_EQ(right, 0) << "text right of the pointer, where the edge would cut it";
}

TEST_F(GlimmarkX11, APlantedSymlinkIsNeitherFollowedNorRead) {
  const std::string target = dir_.file("victim");
  const std::string cmd = dir_.file("pointer-cmd.json");
  ASSERT_EQ(::symlink(target.c_str(), cmd.c_str()), 0);
  auto glimmark = start(cmd);
  ASSERT_TRUE(glimmark->started());
  ASSERT_TRUE(glimmark->wait_for_line(up_line(cmd), deadline_in(seconds(60)))) << glimmark->transcript();
  glimmark->stop();
  const std::vector<std::string> want = {"glimmark ignores " + cmd + ": not a regular file of this user",
                                         up_line(cmd)};
  EXPECT_EQ(log_lines(*glimmark), want) << glimmark->transcript();
  struct stat st {};
  EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the symlink's target was created";
}

// A command file of gigabytes is turned away by its size and reported once,
// and the next command of a sane size is obeyed, its label of tens of
// kilobytes cut to a drawable length.
TEST_F(GlimmarkX11, AHugeCommandFileIsReportedOnceAndTheNextCommandObeyed) {
  const std::string cmd = dir_.file("pointer-cmd.json");
  {
    std::ofstream(cmd) << R"({"ts": 1, "nx": 0.5, "ny": 0.5})";
  }
  ASSERT_EQ(::truncate(cmd.c_str(), 3LL << 30), 0);  // sparse: no disk is spent
  auto glimmark = start(cmd);
  ASSERT_TRUE(glimmark->started());
  ASSERT_TRUE(glimmark->wait_for_line(up_line(cmd), deadline_in(seconds(60)))) << glimmark->transcript();

  write_file_atomically(cmd, R"({"ts": 2, "nx": 0.25, "ny": 0.5, "label": ")" + std::string(60000, 'W') + "\"}");
  ASSERT_TRUE(glimmark->wait_for_line("glimmark accepted ts=2.0 nx=0.25 ny=0.5", deadline_in(seconds(60))))
      << glimmark->transcript();
  ASSERT_TRUE(x_.wait_bell(deadline_in(seconds(60))));
  glimmark->stop();
  const std::vector<std::string> want = {"glimmark ignores " + cmd + ": larger than 65536 bytes", up_line(cmd),
                                         "glimmark accepted ts=2.0 nx=0.25 ny=0.5"};
  EXPECT_EQ(log_lines(*glimmark), want) << glimmark->transcript();
}

// Screens are measured in logical units; a scaled desktop's are smaller than
// its device pixels.
TEST_F(GlimmarkX11, ReportsItsScreenInLogicalUnitsWhenScaled) {
  const std::string cmd = dir_.file("pointer-cmd.json");
  auto glimmark = start(cmd, {"GDK_SCALE=2"});
  ASSERT_TRUE(glimmark->started());
  EXPECT_TRUE(glimmark->wait_for_line(up_line(cmd, 2), deadline_in(seconds(60)))) << glimmark->transcript();
}

}  // namespace
