// The pure parts of the exchange with the decide endpoint: where the request
// goes, whether the token can stand in a header, and how the endpoint's
// answer is read (Server-Timing, the body as a decision, and the one kind of
// broken body that counts as "no canonical form"). The network half lives in
// http.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qm/json/value.hpp"

namespace qm::decision {

// The route appended to the base of the decide address.
inline constexpr std::string_view DECIDE_ROUTE = "/api/v1/collab/decide";

// The decide address without its trailing "/" and, once each and in this
// order, without a trailing "/api/v1/loomwell" and "/api/v1/pagewick", so
// that the service's API root may be given as it is.
std::string decide_base_url(std::string_view url);

// Whether `value` may be sent as a header value: no byte below 0x20 other
// than tab, and no 0x7F.
bool is_header_value(std::string_view value);

// Whether a received header value is kept for reading: printable ASCII
// (space included) and tab only.
bool is_visible_header_value(std::string_view value);

// The "decide" duration of a Server-Timing value ("db;dur=3, decide;dur=7"
// gives 7): the first entry named exactly "decide" settles it; a duration
// that does not read as a decimal number gives none.
std::optional<double> parse_server_timing(std::optional<std::string_view> header);

// Whether the raw body holds a \u escape of a lone UTF-16 surrogate. The
// scan ignores where strings begin and end, and stops with false at the
// first \u escape whose four digits do not read as hexadecimal.
bool has_lone_surrogate_escape(std::string_view body);

// A body read as a decision: the parsed value, or the fallback reason
// ("UnicodeDecodeError", "no canonical form", "JSONDecodeError").
std::variant<json::Value, std::string> read_decision_body(std::string_view body);

}  // namespace qm::decision
