// Where the service lives: the WebSocket address of a room's surface derived
// from the configured API root, the API host, the realtime-host map with its
// acceptance rule, and the form of an address that may be shown to people
// (user information removed).
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qm::transport {

// API host to realtime host, both lower case.
using RealtimeHosts = std::map<std::string, std::string>;

// Parses the realtime-hosts setting: comma-separated API=RT pairs; each side
// trimmed of white space and lower-cased; pieces without "=" or with an empty
// side are skipped; a later pair for the same API host wins. Never fails.
RealtimeHosts parse_realtime_hosts(std::string_view text);

struct AddressError {
  // Not an aggregate, so that result<std::string, AddressError> stays
  // unambiguous.
  AddressError() = default;
  explicit AddressError(std::string t) : text(std::move(t)) {}
  std::string text;
};

[[noreturn]] void throw_exception_from_error(AddressError const& e, boost::source_location const& loc);

// A WebSocket address taken apart for connecting. User information is
// dropped here: it never reaches the wire.
struct ServiceUrl {
  std::string scheme;       // lower case
  bool secure = false;      // wss
  bool supported = false;   // ws or wss
  std::string host;         // lower case; an IPv6 literal without brackets
  std::uint16_t port = 0;   // explicit, or the scheme's default
  std::string host_header;  // host, bracketed for IPv6, with ":port" when one was written
  std::string target;       // path (at least "/") and query; bytes that may not
                            // appear in a request line are percent-encoded
};

// Parses an absolute URL; the error texts are the parser's own ("relative URL
// without a base", "empty host", "invalid port number", ...).
boost::system::result<ServiceUrl, AddressError> parse_service_url(std::string_view address);

// The service's WebSocket address for a room's surface: "no API root given"
// or "not an http(s) or ws(s) origin: {}" on failure.
boost::system::result<std::string, AddressError> websocket_address(std::string_view api_root,
                                                                   std::string_view room,
                                                                   std::string_view kind);

// The lower-cased host name of the API root, without user information or port.
std::string api_host(std::string_view api_root);

// Whether the mapped host `rt` may stand in for `api_host`: every label is
// letters, digits and "-", and rt's parent domain is api_host's parent or
// api_host itself.
bool realtime_host_acceptable(std::string_view rt, std::string_view api_host);

// "wss://" + rt + the path and query of `ws_address`.
std::string realtime_address(std::string_view rt, std::string_view ws_address);

// The address with any user information ("user:pass@") removed from its
// authority: the form used in logs and in texts sent to clients.
std::string without_user_info(std::string_view address);

// `text` in double quotes with quotes, backslashes and control characters
// escaped, as configuration values are shown in messages.
std::string quote_for_message(std::string_view text);

}  // namespace qm::transport
