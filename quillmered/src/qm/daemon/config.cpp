// Building the `DaemonConfig`; see config.hpp.
#include "qm/daemon/config.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "qm/daemon/env_file.hpp"
#include "qm/json/fill.hpp"
#include "qm/unicode/utf8.hpp"
#include "qm/unicode/whitespace.hpp"

namespace qm::daemon {

namespace {

constexpr std::array<std::string_view, 7> TOKEN_VARIABLES = {
    "ZENTRI_MATRIX_TOKEN", "QUILLMERE_TOKEN",   "LOOMWELL_TOKEN",     "PAGEWICK_TOKEN",
    "MATRIX_ACCESS_TOKEN", "REMOTE_TASK_TOKEN", "ZENTRI_REMOTE_TOKEN"};

constexpr std::array<std::string_view, 5> URL_VARIABLES = {
    "ZENTRI_QUILLMERE_URL", "ZENTRI_LOOMWELL_URL", "ZENTRI_PAGEWICK_URL", "ZENTRI_API_ROOT", "REMOTE_TASK_URL"};

// Every option takes a value; the key is the name without its dashes, except
// that both spellings of the idle exit share one key.
struct OptionName {
  std::string_view name;
  std::string_view key;
};
constexpr std::array<OptionName, 17> OPTION_NAMES = {{
    {"--workspace", "workspace"},
    {"--url", "url"},
    {"--env-file", "env-file"},
    {"--idle-exit", "idle-exit"},
    {"--idle-exit-seconds", "idle-exit"},
    {"--idle-seconds", "idle-seconds"},
    {"--cap", "cap"},
    {"--realtime-hosts", "realtime-hosts"},
    {"--decide-url", "decide-url"},
    {"--warm-timeout", "warm-timeout"},
    {"--handles", "handles"},
    {"--inflight", "inflight"},
    {"--events-queue", "events-queue"},
    {"--outage-queue", "outage-queue"},
    {"--memory-budget-mb", "memory-budget-mb"},
    {"--pinned-keys", "pinned-keys"},
    {"--token", "token"},
}};

constexpr std::string_view TOKEN_REFUSAL =
    "--token is not accepted: argv is visible in ps. Set the token in the environment.";
constexpr std::string_view WARM_TIMEOUT_ERROR = "--warm-timeout takes seconds";
constexpr std::string_view MEMORY_BUDGET_ERROR = "--memory-budget-mb takes whole MiB (0 disables)";
constexpr std::uint64_t MIB = 1024 * 1024;

template <class T>
ConfigResult<T> fail(std::string text) {
  return ConfigResult<T>(boost::system::in_place_error, std::move(text));
}

std::string join(const auto& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

const std::string* find(const std::map<std::string, std::string>& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// The environment merged with the env file. It holds the token, so its
// values are zeroed when it goes.
struct MergedEnvironment {
  Environment values;
  ~MergedEnvironment() {
    for (auto& [name, value] : values) platform::secure_zero(value);
  }
};

struct TokenChoice {
  platform::SecretString token;
  std::optional<std::string> service_url;
};

std::optional<TokenChoice> choose_token(const Environment& environment) {
  for (std::string_view name : TOKEN_VARIABLES) {
    const std::string* value = find(environment, name);
    if (value == nullptr || value->empty()) continue;
    std::string_view text = *value;
    // "URL|token": the token with the service it belongs to.
    std::size_t bar = text.find('|');
    if (bar != std::string_view::npos && bar + 1 < text.size()) {
      std::string_view before = text.substr(0, bar);
      if (before.substr(0, 8) == "https://" || before.substr(0, 7) == "http://") {
        return TokenChoice{platform::SecretString(text.substr(bar + 1)), reduce_to_origin(before)};
      }
    }
    return TokenChoice{platform::SecretString(text), std::nullopt};
  }
  return std::nullopt;
}

// Decimal exponent of the leading significant digit of a plain decimal
// text (digits, an optional fraction, an optional exponent): only its sign
// matters, to tell overflow from underflow.
long long leading_magnitude(std::string_view text) {
  std::size_t exp_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exp_at);
  long long exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view e = text.substr(exp_at + 1);
    bool negative = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
    for (char c : e) {
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) return static_cast<long long>(whole.size() - first) - 1 + exponent;
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  std::size_t lead = fraction.find_first_not_of('0');
  if (lead == std::string_view::npos) return 0;
  return exponent - static_cast<long long>(lead) - 1;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

void throw_exception_from_error(const ConfigError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(e.text), loc);
}

std::string reduce_to_origin(std::string_view url) {
  std::string_view scheme = "https";
  std::string_view rest = url;
  if (std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  std::string_view host = rest.substr(0, rest.find('/'));
  return qm::fill("{}://{}", scheme, host);
}

std::string no_service_url_error() {
  return qm::fill("no service URL: pass --url or set one of {}", join(URL_VARIABLES));
}

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ConfigResult<std::uint64_t> read_positive_option(const Options& options, const std::string& key,
                                                 std::uint64_t fallback) {
  const std::string* text = find(options, key);
  if (text == nullptr) return fallback;
  std::optional<std::uint64_t> value = parse_whole_number(*text);
  if (!value || *value == 0) return fail<std::uint64_t>(qm::fill("--{} takes a positive number", key));
  return *value;
}

ConfigResult<std::uint64_t> read_whole_seconds(const Options& options, const std::string& key,
                                               std::uint64_t fallback) {
  const std::string* text = find(options, key);
  if (text == nullptr) return fallback;
  std::optional<std::uint64_t> value = parse_whole_number(*text);
  if (!value) return fail<std::uint64_t>(qm::fill("--{} takes whole seconds", key));
  return *value;
}

ConfigResult<std::uint64_t> read_idle_seconds(const Options& options, std::uint64_t fallback) {
  return read_whole_seconds(options, "idle-seconds", fallback);
}

std::optional<double> parse_float_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [ "." digits ] [ (e|E) [sign] digits ], with a digit somewhere
  // in the mantissa.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone out of range: too large reads as
    // infinity, too small as zero.
    value = leading_magnitude(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<Duration> duration_from_seconds(double seconds) {
  constexpr double two_to_64 = 18446744073709551616.0;
  if (std::isnan(seconds) || seconds < 0 || seconds >= two_to_64) return std::nullopt;  // inf >= 2^64
  const double whole = std::floor(seconds);
  const double fraction = seconds - whole;  // exact
  std::uint64_t secs = static_cast<std::uint64_t>(whole);
  // fraction = m * 2^e exactly, with m below 2^53; nanos = m * 1e9 / 2^-e,
  // rounded to nearest, ties to even.
  std::uint64_t nanos = 0;
  if (fraction > 0) {
    int e = 0;
    double m = std::frexp(fraction, &e);  // fraction = m * 2^e, 0.5 <= m < 1
    auto mantissa = static_cast<unsigned __int128>(std::ldexp(m, 53));
    int shift = 53 - e;  // fraction = mantissa / 2^shift, shift >= 54
    if (shift < 120) {
      unsigned __int128 scaled = mantissa * 1'000'000'000u;
      unsigned __int128 quotient = scaled >> shift;
      unsigned __int128 remainder = scaled - (quotient << shift);
      unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
      nanos = static_cast<std::uint64_t>(quotient);
    }
  }
  if (nanos >= 1'000'000'000) {
    if (secs == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++secs;
    nanos -= 1'000'000'000;
  }
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

ConfigResult<PinnedKeyText> parse_pinned_key(std::string_view entry, std::string_view as_written) {
  std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) {
    return fail<PinnedKeyText>(qm::fill("--pinned-keys: {} is not kid=key", as_written));
  }
  std::string_view kid = entry.substr(0, equals);
  std::string_view key = entry.substr(equals + 1);
  bool key_ok = key.size() == 43;
  for (char c : key) key_ok = key_ok && is_base64url_char(c);
  if (!key_ok || kid.empty()) {
    return fail<PinnedKeyText>(qm::fill("--pinned-keys: {} needs an unpadded base64url Ed25519 key", kid));
  }
  return PinnedKeyText{std::string(kid), std::string(key)};
}

ConfigResult<std::vector<PinnedKeyText>> parse_pinned_keys(std::string_view text) {
  std::vector<PinnedKeyText> keys;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    std::string_view trimmed = unicode::trim(piece, unicode::Space::unicode);
    if (!trimmed.empty()) {
      auto key = parse_pinned_key(trimmed, piece);
      if (!key) return fail<std::vector<PinnedKeyText>>(key.error().text);
      keys.push_back(std::move(*key));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

std::string realtime_hosts_fallback(const Options& options, const Environment& environment) {
  if (const std::string* value = find(options, "realtime-hosts")) return *value;
  if (const std::string* value = find(environment, "QUILLMERE_REALTIME_HOSTS")) return *value;
  if (const std::string* value = find(environment, "LOOMWELL_REALTIME_HOSTS")) return *value;
  return {};
}

ConfigResult<DaemonConfig> parse_config(const std::vector<std::string>& args, const Environment& environment) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view argument = args[i];
    std::string_view name = argument;
    std::optional<std::string_view> inline_value;
    if (std::size_t equals = argument.find('='); equals != std::string_view::npos && equals >= 2 &&
                                                 argument.substr(0, 2) == "--") {
      name = argument.substr(0, equals);
      inline_value = argument.substr(equals + 1);
    }
    const OptionName* known = nullptr;
    for (const auto& option : OPTION_NAMES) {
      if (option.name == name) known = &option;
    }
    if (known == nullptr) return fail<DaemonConfig>(qm::fill("unknown argument {}", name));
    if (known->key == "token") return fail<DaemonConfig>(std::string(TOKEN_REFUSAL));
    std::string value;
    if (inline_value) {
      value = std::string(*inline_value);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail<DaemonConfig>(qm::fill("{} needs a value", name));
    }
    options[std::string(known->key)] = std::move(value);
  }

  MergedEnvironment merged{environment};
  if (const std::string* path = find(options, "env-file")) {
    auto entries = read_env_file(*path);
    if (!entries) {
      return fail<DaemonConfig>(
          qm::fill("cannot read --env-file {}: {}", unicode::to_utf8_lossy(*path), entries.error().text));
    }
    for (auto& [name, value] : *entries) {
      merged.values.emplace(name, value);  // the environment always wins
      platform::secure_zero(value);
    }
  }

  DaemonConfig config;
  const std::string* workspace = find(options, "workspace");
  if (workspace == nullptr) return fail<DaemonConfig>("--workspace is required");
  config.workspace = *workspace;

  std::optional<TokenChoice> token = choose_token(merged.values);
  if (!token) return fail<DaemonConfig>(qm::fill("no access token: set one of {}", join(TOKEN_VARIABLES)));
  config.token = std::move(token->token);

  if (const std::string* url = find(options, "url")) {
    config.url = *url;
  } else {
    bool found = false;
    for (std::string_view name : URL_VARIABLES) {
      const std::string* value = find(merged.values, name);
      if (value == nullptr || value->empty()) continue;
      config.url = name == "REMOTE_TASK_URL" ? reduce_to_origin(*value) : *value;
      found = true;
      break;
    }
    if (!found) {
      if (!token->service_url) return fail<DaemonConfig>(no_service_url_error());
      config.url = *token->service_url;
    }
  }

  auto idle_exit = read_whole_seconds(options, "idle-exit", 300);
  if (!idle_exit) return fail<DaemonConfig>(idle_exit.error().text);
  config.idle_exit = *idle_exit == 0 ? std::nullopt : std::optional<std::uint64_t>(*idle_exit);

  double warm_timeout_seconds = 10;
  if (const std::string* text = find(options, "warm-timeout")) {
    std::optional<double> parsed = parse_float_text(*text);
    if (!parsed) return fail<DaemonConfig>(std::string(WARM_TIMEOUT_ERROR));
    warm_timeout_seconds = *parsed;
  }

  auto idle_seconds = read_idle_seconds(options, 1800);
  if (!idle_seconds) return fail<DaemonConfig>(idle_seconds.error().text);
  config.idle_seconds = *idle_seconds;

  auto cap = read_positive_option(options, "cap", 16);
  if (!cap) return fail<DaemonConfig>(cap.error().text);
  config.cap = *cap;

  std::optional<Duration> warm_timeout = duration_from_seconds(warm_timeout_seconds);
  if (!warm_timeout) return fail<DaemonConfig>(std::string(WARM_TIMEOUT_ERROR));
  config.warm_timeout = *warm_timeout;

  struct Count {
    const char* key;
    std::uint64_t fallback;
    std::uint64_t DaemonConfig::*field;
    bool sizes_a_queue;
  };
  for (const Count& count : {Count{"handles", 16, &DaemonConfig::handles, false},
                             Count{"inflight", 32, &DaemonConfig::inflight, true},
                             Count{"events-queue", 512, &DaemonConfig::events_queue, true},
                             Count{"outage-queue", 512, &DaemonConfig::outage_queue, false}}) {
    auto value = read_positive_option(options, count.key, count.fallback);
    if (!value) return fail<DaemonConfig>(value.error().text);
    if (count.sizes_a_queue && *value > MAX_QUEUE_COUNT) {
      return fail<DaemonConfig>(qm::fill("--{} takes a positive number no larger than {}", count.key, MAX_QUEUE_COUNT));
    }
    config.*count.field = *value;
  }

  if (const std::string* decide_url = find(options, "decide-url")) config.decide_url = *decide_url;

  if (const std::string* text = find(options, "memory-budget-mb")) {
    std::optional<std::uint64_t> mib = parse_whole_number(*text);
    // A budget must fit in a 64-bit byte count.
    if (!mib || *mib > std::numeric_limits<std::uint64_t>::max() / MIB) {
      return fail<DaemonConfig>(std::string(MEMORY_BUDGET_ERROR));
    }
    if (*mib != 0) config.memory_budget = *mib * MIB;
  }

  const std::string* pinned = find(options, "pinned-keys");
  auto keys = parse_pinned_keys(pinned != nullptr ? std::string_view(*pinned) : std::string_view());
  if (!keys) return fail<DaemonConfig>(keys.error().text);
  config.pinned_keys = std::move(*keys);

  config.realtime_hosts = realtime_hosts_fallback(options, merged.values);
  return config;
}

void drop_daemon_config(DaemonConfig&& config) {
  DaemonConfig released = std::move(config);
  released.token.clear();
}

}  // namespace qm::daemon
