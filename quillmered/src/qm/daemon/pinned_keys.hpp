// The pinned decision keys: "kid=key" entries checked as text while the
// configuration is read, and decoded to key bytes when the daemon starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "qm/daemon/config_error.hpp"
#include "qm/decision/signature.hpp"

namespace qm::daemon {

struct PinnedKeyText {
  std::string kid;
  std::string key;  // 43 characters of the unpadded base64url alphabet
  friend bool operator==(const PinnedKeyText&, const PinnedKeyText&) = default;
};

// Comma-separated entries; blank ones (after trimming Unicode spaces) are
// skipped. The first entry that is not kid=key with a well-formed key ends
// the reading.
ConfigResult<std::vector<PinnedKeyText>> parse_pinned_keys(std::string_view text);
// One trimmed, non-empty entry; `as_written` is the entry before trimming.
ConfigResult<PinnedKeyText> parse_pinned_key(std::string_view entry, std::string_view as_written);

// The first key whose text does not decode to 32 bytes.
struct BadPinnedKey {
  std::string kid;
  std::string key;
};

boost::system::result<decision::PinnedKeySet, BadPinnedKey> decode_pinned_keys(
    const std::vector<PinnedKeyText>& texts);

}  // namespace qm::daemon
