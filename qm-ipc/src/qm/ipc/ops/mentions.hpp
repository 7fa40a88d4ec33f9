// Finding mentions in a surface's text: the lines a change added (compared by
// lines through a counting map, so moved lines are not new), whether a line
// mentions one of the watched names as a word of its own, and who the
// surface's awareness peers are. Pure functions; the mentions watch task
// (watch_tasks.hpp) runs them on every scan.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qm/json/value.hpp"

namespace qm::ipc {

// The lines of `text`: separated by a line feed, a carriage return right
// before the line feed dropped, a last line without a line feed kept, no
// line after a final line feed. Lines that are empty or only Unicode white
// space are left out.
std::vector<std::string_view> meaningful_lines(std::string_view text);

// The lines of `now` that `before` did not hold, in order: each line of
// `before` pays for one equal line of `now`; the rest are added lines.
std::vector<std::string_view> added_lines(std::string_view before, std::string_view now);

// Whether `line` mentions one of `names` ("@name", letter case ignored) as a
// word of its own: not right after a word character, and followed by the end
// of the line or a non-word character; a "-", "." or ":" right after the
// name counts as an end only when the line ends there or a non-word
// character follows it. Word characters are the Unicode letters
// (Alphabetic), numbers (Nd, Nl, No) and "_". Leading "@" characters of a
// name are ignored; a name made only of them is skipped.
bool line_mentions(std::string_view line, const std::vector<std::string>& names);

// The surface's awareness peers by their "who" text: a user object's
// "userId" when present (the empty text when it is not a text), else its
// "name" when that is a text, else the empty text. A later peer replaces an
// earlier one with the same "who".
std::map<std::string, json::Value> peers_by_who(const std::vector<json::Value>& users);

}  // namespace qm::ipc
