// Text as the window system hands it over, turned into the UTF-8 the output
// is written in. Every field is decoded on its own: one that cannot be
// decoded is left empty and takes nothing else with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::skimlet {

// ISO 8859-1 bytes (X's STRING type) as UTF-8: every byte is the code point
// of its value.
std::string latin1_to_utf8(std::string_view bytes);

// `s` when it is valid UTF-8, none otherwise.
std::optional<std::string> checked_utf8(std::optional<std::string> s);

// The most of a window's title or class that is read, in bytes. A name is a
// line or two; a window that sets megabytes would otherwise cost a run
// seconds and memory, and print them.
inline constexpr std::size_t max_name_bytes = 4096;

// Ends a name that was cut, as glimmark ends a cut label.
inline constexpr std::string_view cut_mark = "\xE2\x80\xA6";  // …

// The first part of UTF-8 text cut after some byte: `bytes` without the
// character cut in two at its end (a lead byte followed by fewer continuation
// bytes than it announces). Anything else is left as it is, so a text that
// is ill-formed before the cut still fails its check.
std::string_view whole_characters(std::string_view bytes);

}  // namespace qm::skimlet
