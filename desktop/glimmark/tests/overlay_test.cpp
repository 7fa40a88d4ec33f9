// The controller stepped by a test clock against a recorded host: start-up,
// acceptance over successive polls, screen moves, flight lengths, arrival,
// hold, fade and interruption.
#include "qm/glimmark/overlay.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/number.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <string>
#include <vector>

namespace qm::glimmark {
namespace {

using std::chrono::milliseconds;

// Runs the real controller against a host that records what it is asked to do, with time moving
// only when a test steps it. A test puts a command text into the host and steps to the next poll,
// which reads it and may start a flight; further steps carry the pointer through arrival, hold and
// fade. Results are read from the overlay's view and phase flags and from the host's counters and
// logs. The text stays in place between polls, so a command is read many times and only its stamp
// keeps it from flying again.
struct FakeHost : Host {
  Screens screen_set;
  std::optional<std::string> file;  // none: unreadable
  std::vector<std::string> logs;
  std::vector<Rect> placed;
  int raises = 0;
  int redraws = 0;
  int beeps = 0;
  int creates = 0;

  Screens screens() override { return screen_set; }
  void place_window(const Rect& frame) override { placed.push_back(frame); }
  void raise_window() override { ++raises; }
  void redraw() override { ++redraws; }
  void beep() override { ++beeps; }
  void log(const std::string& line) override { logs.push_back(line); }
  void create_command_file() override {
    ++creates;
    if (!file) file = "{}";
  }
  std::optional<std::string> read_command_file() override { return file; }
};

// Halves and quarters of these sizes are exact in a double, which lets many positions below be
// compared with plain equality.
const Screen kMain{1, {0, 0, 4096, 3072}, 1};
// At scale 2 this screen has 2560 x 2048 device pixels, the size a command must name to choose it.
const Screen kSide{2, {4096, 0, 1280, 1024}, 2};

// A host with two screens and an overlay started at time 0; `now` walks on.
struct Rig {
  // The overlay keeps a reference to this host, so the host is declared first and outlives it. A
  // copied Rig would hold an overlay still bound to the original's host.
  FakeHost host;
  // The overlay's constructor already asks for the screens and reads the file, so it is built only
  // after the host has been filled in.
  std::optional<Overlay> overlay;
  Time now{};

  explicit Rig(std::optional<std::string> file = std::nullopt, Screens screens = {{kMain, kSide}, 0}) {
    host.screen_set = std::move(screens);
    host.file = std::move(file);
    overlay.emplace(host, "/run/cmd.json", now);
  }
  // However long the step, advance is called once, so a repeating timer fires at most once in it.
  // Counting frames or pulses needs one step per frame.
  void step(Duration d) {
    now += d;
    overlay->advance(now);
  }
  // Writes the file and lets the next poll see it.
  void command(std::string text) {
    host.file = std::move(text);
    // Polls lie 250 ms apart on a grid from time 0, so a step of this length meets exactly one of
    // them wherever it starts. A flight begun by that poll gets its first tick in a later step.
    step(poll_interval);
  }
  // Frames until the flight lands (bounded).
  int fly_to_end() {
    int frames = 0;
    // The bound turns a flight that never ends into a wrong count instead of a hang.
    while (overlay->flying() && frames < 1000) {
      step(frame_interval);
      ++frames;
    }
    return frames;
  }
};

TEST(Overlay, StartCreatesTheFileTakesItsTsAndLogs) {
  Rig fresh;
  EXPECT_EQ(fresh.host.creates, 1);
  EXPECT_EQ(fresh.host.file, "{}");
  EXPECT_EQ(fresh.overlay->last_ts(), 0);
  ASSERT_EQ(fresh.host.placed.size(), 1u);
  EXPECT_EQ(fresh.host.placed[0], kMain.frame);
  EXPECT_EQ(fresh.host.logs, std::vector<std::string>{"glimmark up on 4096x3072 \xE2\x80\x94 watching /run/cmd.json"});
  EXPECT_EQ(fresh.overlay->view().pos, (Point{2048, 1536}));
  // The pointer stays invisible until the first flight sets its opacity to 1.
  EXPECT_EQ(fresh.overlay->view().alpha, 0);

  // A command already in the file at start is never shown.
  Rig old(R"({"ts": 5, "nx": 0.5, "ny": 0.5})");
  EXPECT_EQ(old.overlay->last_ts(), 5);
  // This is one late wake and therefore a single poll, which finds a stamp equal to the one taken
  // at start.
  old.step(poll_interval * 4);
  EXPECT_FALSE(old.overlay->flying());
  EXPECT_EQ(old.host.logs.size(), 1u);
  old.command(R"({"ts": 6, "nx": 0.5, "ny": 0.5})");
  EXPECT_TRUE(old.overlay->flying());
  EXPECT_EQ(old.host.logs.back(), "glimmark accepted ts=6.0 nx=0.5 ny=0.5");
}

TEST(Overlay, NoScreenStartsAtADefaultSizeAndDropsCommandsAfterLoggingThem) {
  Rig rig(std::nullopt, Screens{});
  EXPECT_EQ(rig.host.placed.at(0), (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(rig.host.logs.at(0), "glimmark up on 1440x900 \xE2\x80\x94 watching /run/cmd.json");
  EXPECT_FALSE(rig.overlay->current_screen());
  // The poll takes the stamp and logs the command before it looks for a screen, so the line
  // appears although nothing flies.
  rig.command(R"({"ts": 1, "nx": 0.5, "ny": 0.5})");
  EXPECT_EQ(rig.host.logs.back(), "glimmark accepted ts=1.0 nx=0.5 ny=0.5");
  EXPECT_FALSE(rig.overlay->flying());
}

TEST(Overlay, OnlyANewerCompleteCommandAdvancesTheStamp) {
  Rig rig;
  rig.command(R"({"ts": 3, "nx": 0.1})");  // no "ny": looked at again, stamp kept
  EXPECT_EQ(rig.overlay->last_ts(), 0);
  EXPECT_FALSE(rig.overlay->flying());
  rig.command(R"({"ts": 3, "nx": 0.1, "ny": 0.2})");
  EXPECT_EQ(rig.overlay->last_ts(), 3);
  EXPECT_TRUE(rig.overlay->flying());
  // The flight lasts about a second, during which further polls read the same text again; the
  // single accepted line counted below covers those too.
  rig.fly_to_end();
  rig.command(R"({"ts": 3, "nx": 0.9, "ny": 0.9})");   // equal
  rig.command(R"({"ts": "4", "nx": 0.9, "ny": 0.9})");  // string
  rig.host.file.reset();                                // unreadable
  rig.step(poll_interval);
  EXPECT_EQ(rig.overlay->last_ts(), 3);
  EXPECT_FALSE(rig.overlay->flying());
  EXPECT_EQ(std::count_if(rig.host.logs.begin(), rig.host.logs.end(),
                          [](const std::string& l) { return l.starts_with("glimmark accepted"); }),
            1);
}

TEST(Overlay, CornersOfTheChosenScreenInUpwardCoordinates) {
  struct Case {
    const char* text;
    Point target;
  };
  // The command's ny grows downwards and the view's y upwards: 0.75 gives 3072 - 2304 = 768. The
  // stamps rise from case to case because one overlay takes them all, and an equal stamp would be
  // ignored.
  const Case cases[] = {
      {R"({"ts": 1, "nx": 0, "ny": 0})", {0, 3072}},     // top-left
      {R"({"ts": 2, "nx": 1, "ny": 1})", {4096, 0}},     // bottom-right
      {R"({"ts": 3, "nx": 0.25, "ny": 0.75})", {1024, 768}},
  };
  Rig rig;
  for (const Case& c : cases) {
    rig.command(c.text);
    rig.fly_to_end();
    // On the last frame the eased progress is exactly 1, so the pointer lands on the target
    // without rounding.
    EXPECT_EQ(rig.overlay->view().pos, c.target) << c.text;
  }
}

TEST(Overlay, FlightsOf300And900And2000PointsTake60And90And120Frames) {
  struct Case {
    double dx;
    int frames;
  };
  const Case cases[] = {{300, 60}, {900, 90}, {2000, 120}};
  // Each case needs a new rig, because a flight starts wherever the previous one ended.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dx);
    Rig rig;  // pointer at the centre (2048, 1536); x / 4096 is exact in binary
    // An ny of 0.5 keeps the flight level, so its length is dx itself. For 300 the nx is 1748 /
    // 4096 = 0.4267578125.
    rig.command(qm::fill(R"({"ts": 1, "nx": {}, "ny": 0.5})",
                         json::format_double((2048 - c.dx) / 4096, json::DoubleLayout::ecmascript)));
    EXPECT_EQ(rig.fly_to_end(), c.frames);
    EXPECT_EQ(rig.host.beeps, 1);
    EXPECT_EQ(rig.overlay->view().pos, (Point{2048 - c.dx, 1536}));
  }
}

TEST(Overlay, LabelAppearsOnArrivalWithTheBeepAndGoesWithTheFade) {
  Rig rig;
  // The target lies 0.1 of 3072, about 307 points, above the centre. That is under 600, so the
  // flight takes the shortest length of 60 frames.
  rig.command(R"({"ts": 1, "nx": 0.5, "ny": 0.4, "label": "Send"})");
  // This reference follows the overlay's own view, so v shows the new state after each step.
  const View& v = rig.overlay->view();
  EXPECT_EQ(v.alpha, 1);
  EXPECT_EQ(v.label, "Send");
  int frames = 0;
  while (rig.overlay->flying()) {
    EXPECT_FALSE(v.show_label);
    EXPECT_EQ(rig.host.beeps, 0);
    EXPECT_EQ(v.halo, 0);
    rig.step(frame_interval);
    ++frames;
  }
  EXPECT_EQ(frames, 60);
  EXPECT_TRUE(v.show_label);
  EXPECT_EQ(v.angle, 0);
  EXPECT_EQ(rig.host.beeps, 1);
  EXPECT_TRUE(rig.overlay->pulsing());

  // The halo breathes by 0.07 rad a frame for the eight seconds of the hold.
  rig.step(frame_interval);
  EXPECT_DOUBLE_EQ(v.halo, std::fabs(std::sin(0.07)) * 12 + 26);
  rig.step(frame_interval);
  EXPECT_DOUBLE_EQ(v.halo, std::fabs(std::sin(0.14)) * 12 + 26);
  // Together with the two frames before it, this step ends 1 ms short of the eight seconds, so the
  // next one lands exactly on the end of the hold. It counts as one late wake and advances the
  // halo by a single pulse.
  rig.step(hold_length - frame_interval * 2 - milliseconds(1));
  EXPECT_TRUE(rig.overlay->holding());
  rig.step(milliseconds(1));
  EXPECT_FALSE(rig.overlay->holding());
  EXPECT_FALSE(rig.overlay->pulsing());
  EXPECT_TRUE(rig.overlay->fading());
  const double held_halo = v.halo;

  // The fade: 1/42 less each frame, the halo frozen, label until the end.
  rig.step(frame_interval);
  EXPECT_DOUBLE_EQ(v.alpha, 1 - 1.0 / 42);
  EXPECT_EQ(v.halo, held_halo);
  EXPECT_TRUE(v.show_label);
  int fade_frames = 1;
  while (rig.overlay->fading() && fade_frames < 100) {
    rig.step(frame_interval);
    ++fade_frames;
  }
  // The opacity comes from repeated subtraction of a rounded 1/42, so a tiny remainder may be left
  // after 42 frames and cost one more.
  EXPECT_GE(fade_frames, 42);
  EXPECT_LE(fade_frames, 43);
  EXPECT_EQ(v.alpha, 0);
  EXPECT_EQ(v.halo, 0);
  EXPECT_FALSE(v.show_label);
  // The poll started at time 0 and keeps to whole multiples of its interval, so the next one is
  // the first multiple after now.
  EXPECT_EQ(rig.overlay->next_due(), rig.now - (rig.now % poll_interval) + poll_interval)
      << "only the poll keeps running";
}

TEST(Overlay, EmptyLabelNeverShowsAndAbsentLabelReplacesTheOldOne) {
  Rig rig;
  rig.command(R"({"ts": 1, "nx": 0.5, "ny": 0.4, "label": "Send"})");
  rig.fly_to_end();
  // Starting a flight replaces the label and hides it at once, so both can be checked before the
  // pointer arrives.
  rig.command(R"({"ts": 2, "nx": 0.5, "ny": 0.6})");
  EXPECT_EQ(rig.overlay->view().label, "");
  EXPECT_FALSE(rig.overlay->view().show_label);
}

TEST(Overlay, ASecondCommandDuringTheHoldFliesAtOnceWithoutFading) {
  Rig rig;
  rig.command(R"({"ts": 1, "nx": 0.5, "ny": 0.4, "label": "One"})");
  rig.fly_to_end();
  // One pulse fires in this long step, enough to give the halo the radius above 0 that is expected
  // further down.
  rig.step(std::chrono::seconds(2));
  ASSERT_TRUE(rig.overlay->pulsing());
  // This is a copy, since the view's own position changes with the next flight.
  const Point from = rig.overlay->view().pos;
  rig.command(R"({"ts": 2, "nx": 0.1, "ny": 0.1, "label": "Two"})");
  EXPECT_TRUE(rig.overlay->flying());
  EXPECT_FALSE(rig.overlay->pulsing());
  EXPECT_FALSE(rig.overlay->holding());
  EXPECT_FALSE(rig.overlay->fading());
  EXPECT_EQ(rig.overlay->view().alpha, 1);
  EXPECT_FALSE(rig.overlay->view().show_label);
  const double halo = rig.overlay->view().halo;
  EXPECT_GT(halo, 0);
  // The new flight starts where the pointer was, and the halo keeps its
  // radius while it flies.
  rig.step(frame_interval * 5);
  EXPECT_EQ(rig.overlay->view().halo, halo);
  Point p = rig.overlay->view().pos;
  // Five frames of time in one step make a single tick. That is 1 of this flight's 120 frames, and
  // easing keeps it to less than a point, whereas a jump to another starting point would show.
  EXPECT_LT(std::hypot(p.x - from.x, p.y - from.y), 40);
  // The old hold's end would have come 6 s later: it must not fade the new one.
  rig.fly_to_end();
  // More than eight seconds have now passed since the first arrival but only six since the second,
  // so a hold timer left over from the first would already have started the fade.
  rig.step(std::chrono::seconds(6));
  EXPECT_EQ(rig.overlay->view().alpha, 1);
  EXPECT_TRUE(rig.overlay->pulsing());
}

TEST(Overlay, PixelSizesMoveTheWindowToTheirScreenOnce) {
  Rig rig;
  rig.command(R"({"ts": 1, "nx": 1, "ny": 1, "sw": 2560, "sh": 2048})");
  ASSERT_EQ(rig.host.placed.size(), 2u);
  EXPECT_EQ(rig.host.placed[1], kSide.frame);
  EXPECT_EQ(rig.host.logs.back(), "glimmark moved to 1280x1024 at (4096,0)");
  EXPECT_EQ(rig.overlay->current_screen(), kSide);
  EXPECT_EQ(rig.overlay->view().width, 1280);
  rig.fly_to_end();
  // The target is relative to the window, so the screen's desktop offset of 4096 does not appear
  // in it.
  EXPECT_EQ(rig.overlay->view().pos, (Point{1280, 0}));

  rig.command(R"({"ts": 2, "nx": 0, "ny": 0, "sw": 2560, "sh": 2048})");
  EXPECT_EQ(rig.host.placed.size(), 2u);  // already there
  // A size that fits no screen is not an error: the main screen is used, and since the window is
  // on the side screen it has to move back.
  rig.command(R"({"ts": 3, "nx": 0, "ny": 0, "sw": 1, "sh": 1})");  // no match: main
  EXPECT_EQ(rig.host.placed.size(), 3u);
  EXPECT_EQ(rig.host.logs.back(), "glimmark moved to 4096x3072 at (0,0)");
}

TEST(Overlay, AnUnplaceableTargetDoesNotLoseThePointerForLaterCommands) {
  Rig rig;
  // Both coordinates are finite, so the command is accepted, but multiplied by the screen's size
  // they overflow to infinity.
  rig.command(R"({"ts": 1, "nx": 1e308, "ny": -1e308, "label": "far"})");
  EXPECT_EQ(rig.host.logs.back(), "glimmark accepted ts=1.0 nx=1e+308 ny=-1e+308");
  // A flight ends by its frame count and not by reaching a place, so this one finishes too, after
  // the 120 frames of any long distance.
  rig.fly_to_end();
  // The new flight starts from the middle of the view, (2048, 1536), and covers 1024 points in 102
  // frames, well within the loop's bound.
  rig.command(R"({"ts": 2, "nx": 0.25, "ny": 0.5})");
  int frames = 0;
  while (rig.overlay->flying() && frames < 200) {
    rig.step(frame_interval);
    ++frames;
    const View& v = rig.overlay->view();
    ASSERT_TRUE(std::isfinite(v.pos.x) && std::isfinite(v.pos.y) && std::isfinite(v.angle)) << "frame " << frames;
  }
  EXPECT_EQ(rig.overlay->view().pos, (Point{1024, 1536}));
}

TEST(Overlay, LateWakeFiresEachRepeatingTimerOnceAndKeepsItsCadence) {
  Rig rig;
  rig.command(R"({"ts": 1, "nx": 0.5, "ny": 0.4})");
  const Time started = rig.now;
  // Ten frames fall due in this step but only one tick runs, hence the single redraw. Starting the
  // flight raised the window without asking for a redraw.
  rig.step(frame_interval * 10 + milliseconds(3));  // the loop was stalled
  int redraws = rig.host.redraws;
  EXPECT_EQ(redraws, 1);
  // The next frame is on the original grid, not 1/60 s after the late one.
  EXPECT_EQ(rig.overlay->next_due(), started + frame_interval * 11);
  // The flight has 60 frames and the late wake used up one of them, so 59 remain and the pointer
  // arrives later by the time lost.
  EXPECT_EQ(rig.fly_to_end(), 59);  // frames count ticks, not time
}

}  // namespace
}  // namespace qm::glimmark
