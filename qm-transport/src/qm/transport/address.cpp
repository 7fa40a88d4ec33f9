// Service addressing and realtime-host rules.
#include "qm/transport/address.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/unicode/case.hpp"
#include "qm/unicode/utf8.hpp"
#include "qm/unicode/whitespace.hpp"

#include <optional>
#include <stdexcept>

namespace qm::transport {
namespace {

using unicode::Space;

// A scheme's prefix ("https://", in lower case) compared as URL schemes are,
// without regard to case.
bool has_scheme(std::string_view s, std::string_view prefix) {
  // Keeps s[i] in range below. Only s is lowered, so a prefix passed with capitals would never
  // match.
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The authority of an absolute address: [begin, end) after "://".
struct Authority {
  std::size_t begin = 0;
  std::size_t end = 0;
};

Authority authority_of(std::string_view address) {
  std::size_t at = address.find("://");
  std::size_t begin = at == std::string_view::npos ? 0 : at + 3;
  std::size_t end = address.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = address.size();
  return {begin, end};
}

// The part after the first dot, when that part itself holds a dot.
std::optional<std::string_view> parent_domain(std::string_view host) {
  std::size_t dot = host.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = host.substr(dot + 1);
  // "rt.a.b" has the parent "a.b", but "a.b" has none, because "b" holds no dot. This keeps two
  // hosts from counting as related just because they share a top-level name.
  if (rest.find('.') == std::string_view::npos) return std::nullopt;
  return rest;
}

// Refuses an empty host, doubled dots and a leading or trailing dot, since each leaves an empty
// label. As ":", "/" and "@" are not allowed either, an accepted host cannot bring a port, path or
// user information with it.
bool labels_ok(std::string_view host) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

void append_escaped(std::string& out, char32_t cp) {
  static char const hex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    unsigned d = (cp >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(hex[d]);
      started = true;
    }
  }
  out.push_back('}');
}

}  // namespace

// Boost.System calls this, found by argument-dependent lookup, when value() is used on a result
// that holds an AddressError. It must not return.
void throw_exception_from_error(AddressError const& e, boost::source_location const&) {
  throw std::runtime_error(e.text);
}

boost::system::result<ServiceUrl, AddressError> parse_service_url(std::string_view address) {
  std::size_t colon = address.find(':');
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The colon > 0 test comes before address[0], so an empty address or one starting with ":" is
  // never indexed.
  bool scheme_ok = colon != std::string_view::npos && colon > 0 && is_alpha(address[0]);
  for (std::size_t i = 0; scheme_ok && i < colon; ++i) {
    char c = address[i];
    scheme_ok = is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return AddressError("relative URL without a base");
  ServiceUrl url;
  url.scheme = unicode::to_lower(address.substr(0, colon));
  // A valid scheme without "://" after it is reported as a missing host, not as a bad scheme.
  if (address.substr(colon, 3) != "://") return AddressError("empty host");
  std::string_view rest = address.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Takes the last "@", so one inside the password is dropped along with the rest of the user
  // information.
  std::size_t user = authority.rfind('@');
  if (user != std::string_view::npos) authority = authority.substr(user + 1);

  std::string_view host = authority;
  std::string_view port_text;
  bool has_port = false;
  // A bracketed literal is handled apart because its own colons would otherwise be taken for the
  // port separator. "[::1]:80" gives the host "::1" and the port text "80".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return AddressError("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return AddressError("invalid IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
    if (host.empty()) return AddressError("invalid IPv6 address");
    for (char c : host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return AddressError("invalid IPv6 address");
    }
  } else {
    // Splits at the last colon. Any earlier colon stays in the host and is refused by the
    // character check below.
    std::size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port_text = authority.substr(pc + 1);
      has_port = true;
    }
    if (host.empty()) return AddressError("empty host");
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
      if (!ok) return AddressError("invalid domain character");
    }
  }
  url.host = unicode::to_lower(host);
  url.secure = url.scheme == "wss";
  // Another scheme is not an error here: parsing goes on and the caller learns of it from this
  // flag.
  url.supported = url.secure || url.scheme == "ws";
  std::uint16_t default_port = (url.scheme == "wss" || url.scheme == "https") ? 443 : 80;
  // A colon with nothing after it counts as no port: has_port is cleared, so the default is used
  // and host_header shows none.
  if (has_port && !port_text.empty()) {
    unsigned long value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return AddressError("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so value never exceeds 655359 before the refusal and cannot
      // overflow however long the text is.
      if (value > 65535) return AddressError("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
  } else {
    has_port = false;
    url.port = default_port;
  }
  // A colon can only come from a bracketed literal, since the other branch refuses it, so it is
  // enough to tell that the brackets must go back on.
  bool v6 = url.host.find(':') != std::string::npos;
  url.host_header = v6 ? "[" + url.host + "]" : url.host;
  // A port that was written is kept even when it equals the default. It is printed from the
  // number, so "0443" becomes ":443".
  if (has_port) url.host_header += ":" + std::to_string(url.port);

  // Path and query, without the fragment; bytes that may not stand in a
  // request line are percent-encoded so that nothing from the address can
  // break the request apart.
  tail = tail.substr(0, tail.find('#'));
  std::string target;
  // A query directly after the host gets a slash in front: "?a=1" becomes "/?a=1".
  if (tail.empty() || tail.front() != '/') target = "/";
  static char const hex[] = "0123456789ABCDEF";
  // The byte must be unsigned: where char is signed, values from 0x80 up would be negative and
  // break both the range test and the index into hex.
  for (unsigned char c : tail) {
    // "%" is not in the list, so sequences that are already encoded pass through without being
    // encoded twice.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      target.push_back('%');
      target.push_back(hex[c >> 4]);
      target.push_back(hex[c & 0xF]);
    } else {
      target.push_back(static_cast<char>(c));
    }
  }
  url.target = std::move(target);
  return url;
}

RealtimeHosts parse_realtime_hosts(std::string_view text) {
  RealtimeHosts hosts;
  std::size_t start = 0;
  // The bound includes size() because a trailing comma leaves start there; the piece is then
  // empty, is skipped, and the loop ends. " A.x = B.x ,junk," gives the single entry "a.x" to
  // "b.x".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Splits at the first "=", so any further one belongs to the value.
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string key = unicode::to_lower(unicode::trim(piece.substr(0, eq), Space::unicode));
      std::string value = unicode::to_lower(unicode::trim(piece.substr(eq + 1), Space::unicode));
      if (!key.empty() && !value.empty()) hosts[std::move(key)] = std::move(value);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hosts;
}

boost::system::result<std::string, AddressError> websocket_address(std::string_view api_root,
                                                                   std::string_view room,
                                                                   std::string_view kind) {
  std::string_view root = api_root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // Reached for a root made only of slashes as well as for an empty one.
  if (root.empty()) return AddressError{"no API root given"};

  std::string base;
  // The scheme is rewritten to its WebSocket counterpart and the number cut off is the prefix's
  // length. TLS is kept as configured: https and wss give wss, http and ws give ws.
  if (has_scheme(root, "https://")) {
    base = "wss://" + std::string(root.substr(8));
  } else if (has_scheme(root, "http://")) {
    base = "ws://" + std::string(root.substr(7));
  } else if (has_scheme(root, "wss://")) {
    base = "wss://" + std::string(root.substr(6));
  } else if (has_scheme(root, "ws://")) {
    base = "ws://" + std::string(root.substr(5));
  } else {
    // The root is shown without any user information it may carry.
    return AddressError{qm::fill("not an http(s) or ws(s) origin: {}",
                                   quote_for_message(without_user_info(api_root)))};
  }
  // A root that already contains either API path is used as it stands, so the path is not added
  // twice. The search is case-sensitive.
  if (base.find("/api/v1/loomwell") == std::string::npos && base.find("/api/v1/pagewick") == std::string::npos) {
    base += "/api/v1/loomwell";
  }
  std::string address = qm::fill("{}/{}/ws", base, protocol::percent_encode(room));
  // An empty kind and "markdown" lead to the same address, with no query.
  if (!kind.empty() && kind != "markdown") {
    address += "?kind=";
    address += protocol::percent_encode(kind);
  }
  return {boost::system::in_place_value, std::move(address)};
}

std::string api_host(std::string_view api_root) {
  std::size_t at = api_root.find("://");
  std::string_view rest = at == std::string_view::npos ? api_root : api_root.substr(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User information has to go before the cut at ":". From "u:p@h:80" this order leaves "h"; the
  // other way round would leave "u".
  std::size_t user = rest.rfind('@');
  if (user != std::string_view::npos) rest = rest.substr(user + 1);
  rest = rest.substr(0, rest.find(':'));
  return unicode::to_lower(rest);
}

// Accepts a sibling or a direct child of the API host. "rt.a.b" passes for "api.a.b" because both
// have the parent "a.b", and for "a.b" because that is its own parent; "x.rt.a.b" fails for both.
// The comparison is exact, so both names must arrive in the same case.
bool realtime_host_acceptable(std::string_view rt, std::string_view api_host) {
  if (!labels_ok(rt)) return false;
  auto rt_parent = parent_domain(rt);
  if (!rt_parent) return false;
  if (*rt_parent == api_host) return true;
  auto api_parent = parent_domain(api_host);
  return api_parent && *api_parent == *rt_parent;
}

std::string realtime_address(std::string_view rt, std::string_view ws_address) {
  std::size_t at = ws_address.find("://");
  // The search starts after "://" so that the scheme's slashes are not taken for the path. Without
  // a scheme or a path the tail is empty.
  std::size_t from = at == std::string_view::npos ? std::string_view::npos : ws_address.find_first_of("/?", at + 3);
  std::string_view tail = from == std::string_view::npos ? std::string_view{} : ws_address.substr(from);
  // The result uses wss even when ws_address is ws. rt goes in unchecked, so
  // realtime_host_acceptable has to be asked beforehand.
  return qm::fill("wss://{}{}", rt, tail);
}

std::string without_user_info(std::string_view address) {
  Authority a = authority_of(address);
  std::string_view authority = address.substr(a.begin, a.end - a.begin);
  // Looks only inside the authority, so an "@" in the path or query is left alone.
  std::size_t user = authority.rfind('@');
  if (user == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, a.begin));
  out += authority.substr(user + 1);
  out += address.substr(a.end);
  return out;
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  unicode::for_each_char(text, [&](unicode::Char c) {
    char32_t cp = c.cp;
    // Each return leaves only the lambda, ending the work for one character; the closing quote is
    // still added at the end.
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\t': out += "\\t"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case 0: out += "\\0"; return;
      default: break;
    }
    // Covers the control characters without a short escape above, along with DEL and the range
    // 0x80 to 0x9F. Other characters, accented letters included, are written unchanged.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      append_escaped(out, cp);
    } else {
      unicode::append_utf8(out, cp);
    }
  });
  out += '"';
  return out;
}

}  // namespace qm::transport
