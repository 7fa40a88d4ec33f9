// Checking and decoding the pinned keys; see pinned_keys.hpp.
#include "qm/daemon/pinned_keys.hpp"

#include <algorithm>

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "qm/unicode/whitespace.hpp"

namespace qm::daemon {

namespace {

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// T is named at each call, since the text alone cannot tell which result type is meant.
template <class T>
ConfigResult<T> key_error(std::string text) {
  return ConfigResult<T>(boost::system::in_place_error, std::move(text));
}

}  // namespace

ConfigResult<PinnedKeyText> parse_pinned_key(std::string_view entry, std::string_view as_written) {
  // Only the first "=" splits, so a padded key keeps its trailing "=" and fails the length check
  // below.
  std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) {
    return key_error<PinnedKeyText>(qm::fill("--pinned-keys: {} is not kid=key", as_written));
  }
  std::string_view kid = entry.substr(0, equals);
  std::string_view key = entry.substr(equals + 1);
  if (kid.empty()) return key_error<PinnedKeyText>(qm::fill("--pinned-keys: {} names no key id", entry));
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters (258 bits, two of them
  // spare).
  bool key_ok = key.size() == 43;
  for (char c : key) key_ok = key_ok && is_base64url_char(c);
  if (!key_ok) {
    return key_error<PinnedKeyText>(qm::fill("--pinned-keys: {} needs an unpadded base64url Ed25519 key", kid));
  }
  return PinnedKeyText{std::string(kid), std::string(key)};
}

// Empty text gives an empty list, not an error. Entries keep their order, and a repeated kid is
// kept as a further entry.
ConfigResult<std::vector<PinnedKeyText>> parse_pinned_keys(std::string_view text) {
  std::vector<PinnedKeyText> keys;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    std::string_view trimmed = unicode::trim(piece, unicode::Space::unicode);
    if (!trimmed.empty()) {
      auto key = parse_pinned_key(trimmed, piece);
      // The text is wrapped anew because the list's result is a different type from the single
      // key's.
      if (!key) return key_error<std::vector<PinnedKeyText>>(key.error().text);
      keys.push_back(std::move(*key));
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma the text is empty: one more round finds a blank piece, skips it and
    // ends.
    text.remove_prefix(comma + 1);
  }
  return keys;
}

boost::system::result<decision::PinnedKeySet, BadPinnedKey> decode_pinned_keys(
    const std::vector<PinnedKeyText>& texts) {
  decision::PinnedKeySet keys;
  for (const PinnedKeyText& text : texts) {
    auto bytes = protocol::decode_base64url_unpadded(text.key);
    // Must come before the copy below, which writes as many bytes as were decoded and checks no
    // bound itself.
    if (!bytes || bytes->size() != 32) return BadPinnedKey{text.kid, text.key};
    decision::PinnedKey key;
    key.kid = text.kid;
    std::copy(bytes->begin(), bytes->end(), key.key.begin());
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace qm::daemon
