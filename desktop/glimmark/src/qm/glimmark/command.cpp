// Reading commands and writing the log lines.
#include "qm/glimmark/command.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/number.hpp"
#include "qm/json/read.hpp"

#include <cmath>

namespace qm::glimmark {

// The null test must come first, as the second one reads through the pointer.
std::string command_path_from(const char* env_value) {
  return env_value && *env_value ? std::string(env_value) : std::string(default_command_path);
}

namespace {

// A member that is a JSON number a double can hold.
std::optional<double> number_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v) return std::nullopt;
  std::optional<double> d = v->as_double();
  // A missing member, a non-number and a non-finite value all look the same to the callers.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// Whole numbers of a frame, as the log prints them.
std::string whole(double v) {
  // Rounding cannot make NaN or an infinity whole, so these take the other layout.
  if (!std::isfinite(v)) return json::format_double(v, json::DoubleLayout::python_repr);
  double r = std::round(v);
  // -0.4 rounds to -0.0, which equals 0 and is replaced by a positive zero.
  if (r == 0) r = 0;  // no "-0"
  return json::format_double(r, json::DoubleLayout::ecmascript);
}

// `s` (valid UTF-8) cut after `max_label_length` code points, marked with
// an ellipsis when something was cut.
std::string bounded_label(const std::string& s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    // At the 201st code point's first byte count is 200, so the text before it is kept; exactly
    // 200 code points return unchanged. Cutting at a first byte never splits a character.
    if (count++ == max_label_length) return s.substr(0, i) + "\xE2\x80\xA6";
  }
  return s;
}

}  // namespace

std::optional<Command> accept_command(std::string_view text, double last_ts) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& o = *parsed;
  std::optional<double> ts = number_member(o, "ts");
  // Written as a negated "greater", so a NaN last_ts refuses the command too.
  if (!ts || !(*ts > last_ts)) return std::nullopt;
  std::optional<double> nx = number_member(o, "nx");
  std::optional<double> ny = number_member(o, "ny");
  if (!nx || !ny) return std::nullopt;
  Command c;
  c.ts = *ts;
  c.nx = *nx;
  c.ny = *ny;
  // Optional, unlike the coordinates: 0 is a size screen_for never matches, and there it means the
  // main screen.
  c.sw = number_member(o, "sw").value_or(0);
  c.sh = number_member(o, "sh").value_or(0);
  if (const std::string* label = o.find_string("label")) c.label = bounded_label(*label);
  return c;
}

// Asks less than accept_command: a file lacking coordinates still yields its "ts".
std::optional<double> startup_ts(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return number_member(*parsed, "ts");
}

std::string log_number(double v) { return json::format_double(v, json::DoubleLayout::python_repr); }

// Sizes are printed rounded, so 1919.6 appears as 1920.
std::string up_line(const Rect& start_frame, std::string_view command_path) {
  return fill("glimmark up on {}x{} \xE2\x80\x94 watching {}", whole(start_frame.width),
              whole(start_frame.height), command_path);
}

std::string accepted_line(const Command& c) {
  return fill("glimmark accepted ts={} nx={} ny={}", log_number(c.ts), log_number(c.nx), log_number(c.ny));
}

std::string moved_line(const Rect& f) {
  return fill("glimmark moved to {}x{} at ({},{})", whole(f.width), whole(f.height), whole(f.x), whole(f.y));
}

}  // namespace qm::glimmark
