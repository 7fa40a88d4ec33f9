// Canonical JSON writer and the canonical-number test; see canonical.hpp.
#include "qm/decision/canonical.hpp"

#include "qm/json/number.hpp"
#include "qm/json/write.hpp"
#include "qm/unicode/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace qm::decision {
namespace {

constexpr std::uint64_t max_safe_integer = std::uint64_t{1} << 53;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a decimal digit string when it fits in 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view digits) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The stored text read as the nearest double, saturating: infinities for
// overflow, a signed zero for underflow. None when it is no number text.
std::optional<double> read_double(std::string_view text) {
  auto r = json::number_to_double(text, json::DoubleRange::saturate);
  if (!r) return std::nullopt;
  return *r;
}

// An integer text (optional sign, digits) whose magnitude a double holds
// exactly and which JavaScript would print in plain decimal: written without
// going through a double.
std::optional<std::string> small_integer_text(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return std::nullopt;
  const auto v = read_u64(digits);
  if (!v || *v > max_safe_integer) return std::nullopt;
  std::string out;
  if (negative && *v != 0) out.push_back('-');
  out += std::to_string(*v);
  return out;
}

void write_value(const json::Value& v, std::string& out, CanonicalForm form);

void write_number(const json::Number& n, std::string& out, CanonicalForm form) {
  if (form == CanonicalForm::display) {
    out += n.text;
  } else {
    out += signing_number_text(n.text);
  }
}

void write_object(const json::Object& obj, std::string& out, CanonicalForm form) {
  const bool signing = form == CanonicalForm::signing;
  const std::string_view sep = signing ? "," : ", ";
  const std::string_view colon = signing ? ":" : ": ";
  out.push_back('{');
  if (signing) {
    // Only the order of the members changes; sort references to them.
    std::vector<const json::Object::value_type*> members;
    members.reserve(obj.size());
    for (const auto& member : obj) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return compare_utf16_keys(a->first, b->first); });
    bool first = true;
    for (const auto* member : members) {
      if (!first) out += sep;
      first = false;
      write_json_string(member->first, out);
      out += colon;
      write_value(member->second, out, form);
    }
  } else {
    bool first = true;
    for (const auto& [key, value] : obj) {
      if (!first) out += sep;
      first = false;
      write_json_string(key, out);
      out += colon;
      write_value(value, out, form);
    }
  }
  out.push_back('}');
}

void write_value(const json::Value& v, std::string& out, CanonicalForm form) {
  switch (v.kind()) {
    case json::Kind::null: out += "null"; return;
    case json::Kind::boolean: out += *v.as_bool() ? "true" : "false"; return;
    case json::Kind::number: write_number(*v.as_number(), out, form); return;
    case json::Kind::string: write_json_string(*v.as_string(), out); return;
    case json::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& item : *v.as_array()) {
        if (!first) out += form == CanonicalForm::signing ? "," : ", ";
        first = false;
        write_value(item, out, form);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::object: write_object(*v.as_object(), out, form); return;
  }
}

// The UTF-16 code unit at `index` (0 or 1) of one character.
char16_t utf16_unit(char32_t cp, int index) {
  if (cp < 0x10000) return static_cast<char16_t>(cp);
  const char32_t v = cp - 0x10000;
  return index == 0 ? static_cast<char16_t>(0xD800 + (v >> 10)) : static_cast<char16_t>(0xDC00 + (v & 0x3FF));
}

}  // namespace

void write_canonical_json(const json::Value& value, std::string& out, CanonicalForm form) {
  write_value(value, out, form);
}

std::string canonical_json(const json::Value& value, CanonicalForm form) {
  std::string out;
  write_value(value, out, form);
  return out;
}

void write_json_string(std::string_view text, std::string& out) {
  // The compact writer escapes exactly the same set.
  json::write_string(out, text);
}

bool compare_utf16_keys(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const unicode::Char ca = unicode::decode_at(a, i);
    const unicode::Char cb = unicode::decode_at(b, j);
    if (ca.cp != cb.cp) {
      // Two different characters differ in their first unit, or share a
      // high surrogate and differ in the second.
      const char16_t ua = utf16_unit(ca.cp, 0);
      const char16_t ub = utf16_unit(cb.cp, 0);
      if (ua != ub) return ua < ub;
      return utf16_unit(ca.cp, 1) < utf16_unit(cb.cp, 1);
    }
    i += ca.size;
    j += cb.size;
  }
  return i >= a.size() && j < b.size();
}

std::string signing_number_text(std::string_view text) {
  if (auto small = small_integer_text(text)) return *small;
  const auto d = read_double(text);
  if (!d || !std::isfinite(*d) || *d == 0) return "0";
  return json::format_double(*d, json::DoubleLayout::ecmascript);
}

bool has_canonical_number(std::string_view text) {
  const auto d = read_double(text);
  if (!d || !std::isfinite(*d)) return false;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (!all_digits(digits)) return true;  // a fraction or an exponent: the nearest double will do
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  // Integers of up to 15 digits are all held exactly.
  if (digits.size() <= 15) return true;
  // The exact decimal value of the double (a whole number at this size).
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(*d), std::chars_format::fixed, 0);
  if (r.ec != std::errc{}) return false;
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)) == digits;
}

bool check_canonical_numbers(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::number: return has_canonical_number(value.as_number()->text);
    case json::Kind::array:
      for (const json::Value& item : *value.as_array()) {
        if (!check_canonical_numbers(item)) return false;
      }
      return true;
    case json::Kind::object:
      for (const auto& [key, item] : *value.as_object()) {
        if (!check_canonical_numbers(item)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace qm::decision
