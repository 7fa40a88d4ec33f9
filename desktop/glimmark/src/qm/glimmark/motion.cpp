// The pointer's motion formulas.
#include "qm/glimmark/motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm::glimmark {

// Plain arithmetic on points, with no state kept between calls. A caller takes flight_frames and
// control_point once per flight, then feeds smoothstep's result to bezier and heading on each
// frame.
int flight_frames(double distance) {
  double r = distance / 600;
  if (r <= 1) return 60;
  if (r > 2) return 120;
  // The cast drops the fraction: 601 points give 60.1 and so 60 frames.
  return static_cast<int>(r * 60);
}

Point control_point(Point start, Point target) {
  double d = std::hypot(target.x - start.x, target.y - start.y);
  // The cap takes over from 400 points.
  return {(start.x + target.x) / 2, (start.y + target.y) / 2 + std::min(0.2 * d, 80.0)};
}

double smoothstep(double u) { return u * u * (3 - 2 * u); }

Point bezier(Point s, Point c, Point t, double e) {
  double a = (1 - e) * (1 - e), b = 2 * e * (1 - e), q = e * e;
  return {a * s.x + b * c.x + q * t.x, a * s.y + b * c.y + q * t.y};
}

double heading(Point s, Point c, Point t, double e) {
  double dx = 2 * e * (t.x - c.x) + 2 * (1 - e) * (c.x - s.x);
  double dy = 2 * e * (t.y - c.y) + 2 * (1 - e) * (c.y - s.y);
  return std::atan2(dy, dx) - std::numbers::pi / 2;
}

double halo_radius(double phase) { return std::fabs(std::sin(phase)) * 12 + 26; }

}  // namespace qm::glimmark
