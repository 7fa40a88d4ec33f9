// Signed decision bundles: the checks a decision from the service must pass
// before it is trusted when keys are pinned, and two helpers the decision
// code shares: `parse_rfc3339` (the bundle's timestamps, and a decision's
// "expires_at" for the cache) and `repr_value` (values shown in rejection and
// refusal texts, written the way a Python repr would write them).
//
// A bundle is the decision object itself with five more members:
// "bundle_version" (1), "issued_at" and "expires_at" (RFC 3339 texts), "kid"
// (the id of a pinned key) and "signature" (64 bytes of Ed25519, unpadded
// base64url). The signature covers the bundle without "signature", written in
// the signing form of canonical.hpp; member order, spacing and number
// spelling of the received text play no part.
//
// Thread safety: pure functions; the time of arrival is passed in.
#pragma once

#include "qm/decision/signature.hpp"
#include "qm/json/value.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::decision {

// Why a bundle was refused. The texts are fixed:
//   "not an object"
//   "unsigned (missing bundle_version, issued_at, ...)"
//   "bundle_version 2"
//   "kid 'k1' is not pinned for this environment"
//   "bad signature (no canonical form)"
//   "bad signature"
//   "unreadable issued_at or expires_at"
//   "expired on arrival"
//   "issued in the future"
using BundleRejection = std::string;

// How far "issued_at" may lie after the time of arrival.
inline constexpr double ISSUED_AT_SLACK_SECONDS = 60.0;

// None when the bundle is accepted, else the text of the first failed check,
// in the order: object, presence of the five members, version, key id,
// canonical form, signature, readable timestamps, expiry, issue time.
// Never changes the bundle. `keys` should not be empty (no key can match).
std::optional<BundleRejection> verify_bundle(const json::Value& bundle, const PinnedKeySet& keys,
                                             std::chrono::system_clock::time_point arrival);

// The text each check of verify_bundle writes into, without the signature's
// own member: the bundle minus "signature" in the signing form. None when a
// number in it has no signing form. Used to sign bundles in tests and tools.
std::optional<std::string> bundle_signing_text(const json::Value& bundle);

// Seconds since 1970-01-01T00:00:00Z of an RFC 3339 time written
// YYYY-MM-DDTHH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM); none for anything else
// (not a string, a lower-case "t", a day the month does not have, no zone,
// text after the zone...). Leap seconds 60 and 61 are counted on.
std::optional<double> parse_rfc3339(const json::Value& value);
std::optional<double> parse_rfc3339_text(std::string_view text);

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar
// (negative before it). Month 1 to 12.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Seconds since the epoch as a double: whole seconds plus the nanoseconds
// divided by 1e9, negated before the epoch.
double system_time_seconds(std::chrono::system_clock::time_point t);

// Python-repr style: None, True, False, numbers as their stored text,
// strings quoted as repr_quote quotes them, [a, b], {'k': v} in stored key
// order.
std::string repr_value(const json::Value& value);

}  // namespace qm::decision
