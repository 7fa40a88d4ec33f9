// The comparison of the credential local clients present: the token's
// fingerprint (`protocol::fingerprint_of` the access token: 16 lower-case hex
// digits, the first 8 bytes of its SHA-256 digest), which a protocol 2 hello
// and a protocol 1 opening carry as "fp", so that the token itself never
// travels over the workspace socket. The comparison takes the same time
// wherever the first difference lies, so that a local process cannot find
// the fingerprint digit by digit by timing refusals.
#pragma once

#include <string_view>

namespace qm::ipc {

// True when both texts have the same length and every byte is equal; once
// the lengths match every byte pair is looked at. An empty `presented`
// never matches.
bool credential_matches(std::string_view presented, std::string_view fingerprint);

}  // namespace qm::ipc
