// Signed bundle checks, RFC 3339 reading and Python-repr rendering; see
// bundle.hpp.
#include "qm/decision/bundle.hpp"

#include "qm/decision/canonical.hpp"
#include "qm/decision/values.hpp"
#include "qm/json/number.hpp"
#include "qm/protocol/text.hpp"

#include <charconv>
#include <cmath>

namespace qm::decision {
namespace {

// The five members every bundle must hold, in the order a missing one is
// named.
constexpr std::string_view signature_members[] = {"bundle_version", "issued_at", "expires_at", "kid", "signature"};

// Takes true as well as a number whose double equals 1, so 1, 1.0 and 1e0 pass alike, while the
// string "1" falls through to false.
bool version_is_one(const json::Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  if (const json::Number* n = v.as_number()) {
    const auto d = json::number_to_double(n->text, json::DoubleRange::saturate);
    return d && *d == 1.0;
  }
  return false;
}

// A linear scan in which the first key with a matching kid wins. The pointer leads into `keys`, so
// it is valid only while that set stays unchanged.
const PinnedKey* find_key(const PinnedKeySet& keys, std::string_view kid) {
  for (const PinnedKey& key : keys) {
    if (key.kid == kid) return &key;
  }
  return nullptr;
}

// A fixed-width field of ASCII digits.
std::optional<int> digits_field(std::string_view s) {
  // An empty field would read as 0 and a long one could overflow; the callers here pass two or
  // four bytes, so the result lies between 0 and 9999.
  int v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Two bytes read as a decimal integer with an optional sign ("05", "+5",
// "-5"); no range check.
std::optional<int> offset_field(std::string_view s) {
  // from_chars reads a leading minus but no plus, so the plus is taken off by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer has to reach the end of the field, else "5x" would pass as 5.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Any month outside 1 to 12 would get 31 from the default, so the month has to be checked before
// the call. February has 28 days in 1900, 29 in 2000 and 29 in 2024.
unsigned days_in_month(int year, int month) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    default: return 31;
  }
}

// Each nested value appends to the same string, so the text is built in one pass without joining
// parts. Numbers keep their stored spelling: 1.0 stays 1.0.
void append_repr(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: out += "None"; return;
    case json::Kind::boolean: out += *v.as_bool() ? "True" : "False"; return;
    case json::Kind::number: out += v.as_number()->text; return;
    case json::Kind::string: out += protocol::repr_quote(*v.as_string()); return;
    case json::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& item : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : *v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += protocol::repr_quote(key);
        out += ": ";
        append_repr(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::optional<BundleRejection> verify_bundle(const json::Value& bundle, const PinnedKeySet& keys,
                                             std::chrono::system_clock::time_point arrival) {
  const json::Object* obj = bundle.as_object();
  if (!obj) return BundleRejection("not an object");

  // Collects every absent name instead of stopping at the first. Only presence counts: a null
  // member passes here and fails at its own check. Once this is through, the bundle.find results
  // dereferenced below cannot be null.
  std::string missing;
  for (std::string_view name : signature_members) {
    if (obj->find(name) != obj->end()) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) return "unsigned (missing " + missing + ")";

  const json::Value& version = *bundle.find("bundle_version");
  if (!version_is_one(version)) return "bundle_version " + repr_value(version);

  const json::Value& kid = *bundle.find("kid");
  // A kid that is not a string takes the same path as an unknown one; repr_value keeps them apart
  // in the text, 7 against '7'.
  const PinnedKey* key = kid.is_string() ? find_key(keys, *kid.as_string()) : nullptr;
  if (!key) return "kid " + repr_value(kid) + " is not pinned for this environment";

  const auto message = bundle_signing_text(bundle);
  if (!message) return BundleRejection("bad signature (no canonical form)");

  const std::string* signature_text = bundle.find_string("signature");
  const auto signature =
      signature_text ? protocol::decode_base64url_unpadded(*signature_text) : std::nullopt;
  // The order of these tests matters: the decoded bytes must exist before their size is read, and
  // only a signature of exactly 64 bytes reaches the Ed25519 check.
  if (!signature || signature->size() != 64 || !ed25519_verify(key->key, *message, *signature)) {
    return BundleRejection("bad signature");
  }

  // Read after the signature check, so a bundle with altered times is refused as badly signed and
  // not for its times.
  const auto issued_at = parse_rfc3339(*bundle.find("issued_at"));
  const auto expires_at = parse_rfc3339(*bundle.find("expires_at"));
  if (!issued_at || !expires_at) return BundleRejection("unreadable issued_at or expires_at");

  const double now = system_time_seconds(arrival);
  // The moment of expiry itself counts as expired, the same rule the cache applies to its entries.
  if (now >= *expires_at) return BundleRejection("expired on arrival");
  // The slack allows for clocks that disagree. With now at 1000, an issued_at of 1060 passes and
  // 1060.5 is refused.
  if (*issued_at > now + ISSUED_AT_SLACK_SECONDS) return BundleRejection("issued in the future");
  return std::nullopt;
}

std::optional<std::string> bundle_signing_text(const json::Value& bundle) {
  // Works on a copy, so the caller's bundle keeps its signature. A value that is not an object has
  // nothing to erase and is written as it is.
  json::Value unsigned_copy = bundle;
  if (json::Object* obj = unsigned_copy.as_object()) obj->erase("signature");
  if (!check_canonical_numbers(unsigned_copy)) return std::nullopt;
  return canonical_json(unsigned_copy, CanonicalForm::signing);
}

std::optional<double> parse_rfc3339(const json::Value& value) {
  const std::string* text = value.as_string();
  if (!text) return std::nullopt;
  return parse_rfc3339_text(*text);
}

std::optional<double> parse_rfc3339_text(std::string_view s) {
  // Date and time: 19 ASCII bytes, then at least one more character.
  if (s.size() < 20) return std::nullopt;
  for (std::size_t i = 0; i < 19; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return std::nullopt;
  }
  // With the separators fixed, every field sits at a known offset: in "2024-02-29T12:00:00Z" the
  // month starts at 5, the day at 8 and the hour at 11.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto year = digits_field(s.substr(0, 4));
  const auto month = digits_field(s.substr(5, 2));
  const auto day = digits_field(s.substr(8, 2));
  const auto hour = digits_field(s.substr(11, 2));
  const auto minute = digits_field(s.substr(14, 2));
  const auto second = digits_field(s.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  // The month was checked just before, as days_in_month needs. This refuses 2023-02-29 but takes
  // 2024-02-29.
  if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month)) return std::nullopt;
  // Only upper bounds are needed, since digits_field never gives a negative. A second of 60 runs
  // into the next minute, so 23:59:60 equals 00:00:00 of the next day.
  if (*hour > 23 || *minute > 59 || *second > 61) return std::nullopt;

  // The 64-bit operands keep the sum from overflowing an int: 1970-01-02T00:00:01 gives 1 * 86400
  // + 1 = 86401.
  const std::int64_t whole = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                             std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second;
  double t = static_cast<double>(whole);

  std::string_view rest = s.substr(19);
  // At least 20 bytes were required above, so `rest` is not empty and front() is valid.
  if (rest.front() == '.') {
    // n counts the dot too: ".25Z" stops at 3, and 1 means a dot with no digits, which is refused.
    std::size_t n = 1;
    while (n < rest.size() && is_ascii_digit(rest[n])) ++n;
    if (n == 1) return std::nullopt;
    // "0." and the digits, read as the nearest double.
    std::string fraction = "0";
    fraction.append(rest.substr(0, n));
    double f = 0;
    auto [ptr, ec] = std::from_chars(fraction.data(), fraction.data() + fraction.size(), f);
    if (ec != std::errc{} || ptr != fraction.data() + fraction.size()) return std::nullopt;
    t += f;
    rest.remove_prefix(n);
  }
  if (rest == "Z" || rest == "z") return t;
  // What is left must be exactly a numeric zone such as "+05:30", so trailing text fails on the
  // length.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  const auto off_hours = offset_field(rest.substr(1, 2));
  const auto off_minutes = offset_field(rest.substr(4, 2));
  if (!off_hours || !off_minutes) return std::nullopt;
  const double offset = static_cast<double>(*off_hours * 3600 + *off_minutes * 60);
  // A zone ahead of UTC shows a later clock, so its offset is subtracted: 12:00:00+05:30 is
  // 06:30:00Z.
  return rest[0] == '+' ? t - offset : t + offset;
}

// Counts in years that begin in March, which puts the leap day at the end of the year, and in eras
// of 400 years, each 146097 days long.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted first: y = -1 gives era -1
  // instead of 0, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // With March as month 0, the first term is the number of days before the month: 31 for April (mp
  // 1) and 61 for May (mp 2).
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01, era is 4 and doe
  // 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

double system_time_seconds(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Whole seconds and nanoseconds of the distance from the epoch, so that a
  // time before it is the negation of the same split.
  const bool before = since < 0;
  // Negating after the cast to unsigned gives the right magnitude even for the smallest 64-bit
  // value, whose signed negation would overflow.
  const auto magnitude = before ? -static_cast<std::uint64_t>(since) : static_cast<std::uint64_t>(since);
  // Present-day nanosecond counts are beyond what a double holds exactly, so whole seconds and
  // remainder are converted apart. For -1.5 s the magnitude splits into 1 and 0.5, and the sign
  // returns below.
  const double seconds =
      static_cast<double>(magnitude / 1'000'000'000) + static_cast<double>(magnitude % 1'000'000'000) / 1e9;
  return before ? -seconds : seconds;
}

std::string repr_value(const json::Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

}  // namespace qm::decision
