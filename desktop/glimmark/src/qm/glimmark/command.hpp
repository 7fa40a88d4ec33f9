// The command file's vocabulary: which texts hold a new command, the time
// stamp a file already holds at start-up, and the log lines that report what
// the overlay did. Pure functions of their inputs, so the acceptance rules can
// be checked without a window or a file.
#pragma once

#include "qm/glimmark/geometry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qm::glimmark {

// Where the commands are read from when OSTREL_POINTER_CMD is not set.
inline constexpr std::string_view default_command_path = "/tmp/pointer-cmd.json";

// The command file named by OSTREL_POINTER_CMD's value (null when it is not
// set): an empty value names no file, so it means the default too.
std::string command_path_from(const char* env_value);

// The longest label laid out, in characters (code points); a longer one is
// cut there and ends in "…". A label is a word or two: the bound keeps a
// huge one from holding up the drawing.
inline constexpr std::size_t max_label_length = 200;

// An accepted command. "sw" and "sh" are 0 when absent or not numbers,
// `label` is empty when absent or not a string, and bounded as above.
struct Command {
  double ts = 0;
  double nx = 0;
  double ny = 0;
  double sw = 0;
  double sh = 0;
  std::string label;
};

// The command in `text` when it is new: a JSON object whose "ts" is a number
// greater than `last_ts` and whose "nx" and "ny" are numbers. Anything else
// (unparsable text, an old or repeated "ts", a missing coordinate) gives none,
// and the caller keeps its `last_ts`, so the file is looked at again on the
// next poll. Numbers too large for a double count as not numbers.
std::optional<Command> accept_command(std::string_view text, double last_ts);

// The "ts" a command file holds at start-up, so a command written before the
// program started is never shown; none when the text is not an object with a
// number "ts".
std::optional<double> startup_ts(std::string_view text);

// A double as the log lines print it: the shortest decimal that reads back as
// the same value, always with a fraction or an exponent ("1.0", "0.25",
// "1e-05").
std::string log_number(double v);

// "glimmark up on {}x{} — watching {}"
std::string up_line(const Rect& start_frame, std::string_view command_path);
// "glimmark accepted ts={} nx={} ny={}"
std::string accepted_line(const Command& c);
// "glimmark moved to {}x{} at ({},{})"
std::string moved_line(const Rect& screen_frame);

}  // namespace qm::glimmark
