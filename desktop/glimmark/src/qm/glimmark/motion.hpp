// The pointer's motion: how many frames a flight takes, the curve it follows,
// its easing and heading, the halo's breathing and the fade's steps. Each
// function is a plain formula of frame counts, so a test can check any frame
// without running a clock.
#pragma once

#include "qm/glimmark/geometry.hpp"

namespace qm::glimmark {

// A flight of `distance` points takes 60 frames up to 600 points, growing
// linearly to 120 frames at 1200 points and staying there beyond.
int flight_frames(double distance);

// The quadratic curve's control point: midway between start and target,
// raised by a fifth of the distance but never more than 80 points, so every
// path bows upwards.
Point control_point(Point start, Point target);

// Smoothstep easing of the flight's progress u in [0, 1].
double smoothstep(double u);

// The quadratic Bézier curve through start, control and target at e.
Point bezier(Point start, Point control, Point target, double e);

// The pointer's rotation at e: the curve's direction minus a quarter turn,
// since the pointer is drawn with its tip upwards.
double heading(Point start, Point control, Point target, double e);

// How far the halo's phase advances per frame, and its ring radius at a
// phase: it breathes between 26 and 38.
inline constexpr double pulse_step = 0.07;
double halo_radius(double phase);

// The fade takes 42 frames from full opacity to nothing.
inline constexpr double fade_step = 1.0 / 42;

}  // namespace qm::glimmark
