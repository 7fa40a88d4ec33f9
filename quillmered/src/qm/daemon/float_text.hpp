// Floating-point text as the command line spells it.
#pragma once

#include <optional>
#include <string_view>

namespace qm::daemon {

// Floating-point text: optional sign, digits with an optional fraction and
// exponent, or inf / infinity / nan in any case. No spaces. Values too large
// read as infinity, too small as zero.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace qm::daemon
