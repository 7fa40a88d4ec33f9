// Address, header and answer reading of the decide exchange; see
// exchange.hpp.
#include "qm/decision/exchange.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "qm/decision/values.hpp"
#include "qm/json/read.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::decision {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Narrows the view without copying, so the result lives only as long as the text behind `s`.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only `a` is lowered, so `b` must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, which is undefined
    // behaviour.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// A decimal floating-point text: an optional sign, then digits with an
// optional fraction (at least one digit in all) and an optional exponent, or
// the words of infinity and not-a-number in any letter case.
std::optional<double> read_decimal(std::string_view s) {
  bool negative = false;
  // The sign is taken off here because from_chars accepts no leading "+"; it is put back on the
  // way out.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." alone does not.
  std::size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
    // Refuses "1e" and "1e+", where from_chars would read the 1 and stop before the "e".
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: tell overflow from underflow by the
    // exponent's sign (a huge mantissa with a small exponent cannot reach
    // here, it reads fine).
    std::size_t e = s.find_first_of("eE");
    // For example, "1e-400" becomes 0 and "1e400" becomes infinity.
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Four bytes at `pos` read as hexadecimal (a "+" may stand for the first
// digit, as a lenient reader takes it).
std::optional<unsigned> read_hex4(std::string_view s, std::size_t pos) {
  // Too few bytes left is a failed read, so callers may pass a position at or just past the end of
  // an escape.
  if (pos + 4 > s.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[pos + i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else if (c == '+' && i == 0) {
      d = 0;
    } else {
      return std::nullopt;
    }
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

// All trailing slashes go first, since one left in place would hide the tail behind it. Each tail
// is then tested once, in list order, so an address ending in the second tail followed by the
// first loses both, while the reverse order loses only the last.
std::string decide_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  for (std::string_view tail : {std::string_view("/api/v1/loomwell"), std::string_view("/api/v1/pagewick")}) {
    if (ends_with(url, tail)) url.remove_suffix(tail.size());
  }
  return std::string(url);
}

bool is_header_value(std::string_view value) {
  // Reading the bytes as unsigned matters: as negative chars, those from 0x80 up would fall below
  // 0x20 and be refused. They pass here, unlike in is_visible_header_value.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_visible_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  }
  return true;
}

std::optional<double> parse_server_timing(std::optional<std::string_view> header) {
  // An absent header reads as empty text, whose single empty entry matches no name and gives none.
  std::string_view text = header.value_or(std::string_view{});
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    std::size_t dur = entry.find(";dur=");
    // Without ";dur=" the name is the whole entry, as substr takes npos to mean the rest. An entry
    // "decide;desc=x;dur=7" therefore has the name "decide;desc=x" and is passed over.
    std::string_view name = entry.substr(0, dur);
    if (name == "decide") {
      if (dur == std::string_view::npos) return std::nullopt;
      // Everything after the five characters of ";dur=" must be the number, so "7;desc=x" gives
      // none.
      return read_decimal(entry.substr(dur + 5));
    }
    if (comma == std::string_view::npos) return std::nullopt;
    text.remove_prefix(comma + 1);
  }
}

bool has_lone_surrogate_escape(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= body.size() || body[i + 1] != 'u') {
      i += 2;
      continue;
    }
    auto unit = read_hex4(body, i + 2);
    if (!unit) return false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      std::size_t next = i + 6;
      bool paired = next + 1 < body.size() && body[next] == '\\' && body[next + 1] == 'u';
      if (paired) {
        auto low = read_hex4(body, next + 2);
        paired = low && *low >= 0xDC00 && *low <= 0xDFFF;
      }
      if (!paired) return true;
      i += 12;
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      // A low surrogate reached here has no high one before it, because a proper pair is skipped
      // whole.
      return true;
    } else {
      i += 6;
    }
  }
  return false;
}

std::variant<json::Value, std::string> read_decision_body(std::string_view body) {
  // Tested before parsing, so that bad bytes get their own reason instead of a parse error.
  if (!unicode::is_valid_utf8(body)) return std::string("UnicodeDecodeError");
  auto parsed = json::parse(body);
  // The scan runs only once the parser has refused the body, to choose the reason. fetch_decision
  // compares against the exact text "no canonical form", so the two must change together.
  if (!parsed) return std::string(has_lone_surrogate_escape(body) ? "no canonical form" : "JSONDecodeError");
  return std::move(*parsed);
}

}  // namespace qm::decision
