// Text as the window system hands it over, turned into the UTF-8 the output
// is written in. Every field is decoded on its own: one that cannot be
// decoded is left empty and takes nothing else with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::skimlet {

// ISO 8859-1 bytes (X's STRING type) as UTF-8: every byte is the code point
// of its value.
std::string latin1_to_utf8(std::string_view bytes);

// `s` when it is valid UTF-8, none otherwise.
std::optional<std::string> checked_utf8(std::optional<std::string> s);

}  // namespace qm::skimlet
