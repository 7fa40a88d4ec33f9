// Building the `DaemonConfig`; see config.hpp.
//
// Every option is one row of `OPTIONS`: its flag, its key, its default, the
// parser that reads its text into its field, and its place in the usage
// text, which is built from the same rows.
#include "qm/daemon/config.hpp"

#include <array>
#include <limits>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "qm/daemon/env_file.hpp"
#include "qm/daemon/usage.hpp"
#include "qm/json/fill.hpp"
#include "qm/transport/address.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::daemon {

namespace {

constexpr std::array<std::string_view, 7> TOKEN_VARIABLES = {
    "ZENTRI_MATRIX_TOKEN", "QUILLMERE_TOKEN",   "LOOMWELL_TOKEN",     "PAGEWICK_TOKEN",
    "MATRIX_ACCESS_TOKEN", "REMOTE_TASK_TOKEN", "ZENTRI_REMOTE_TOKEN"};

constexpr std::array<std::string_view, 5> URL_VARIABLES = {
    "ZENTRI_QUILLMERE_URL", "ZENTRI_LOOMWELL_URL", "ZENTRI_PAGEWICK_URL", "ZENTRI_API_ROOT", "REMOTE_TASK_URL"};

constexpr std::string_view TOKEN_REFUSAL =
    "--token is not accepted: argv is visible in ps. Set the token in the environment.";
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

// ---- parsers: an option's text (and its key, for the error) to a value ----

ConfigResult<std::string> text(std::string_view, std::string_view value) {
  return ConfigResult<std::string>(boost::system::in_place_value, value);
}

ConfigResult<std::optional<std::string>> optional_text(std::string_view, std::string_view value) {
  return std::optional<std::string>(value);
}

ConfigResult<std::uint64_t> positive(std::string_view key, std::string_view value) {
  std::optional<std::uint64_t> number = parse_whole_number(value);
  if (!number || *number == 0) return fail<std::uint64_t>(qm::fill("--{} takes a positive number", key));
  return *number;
}

// A positive count that sizes a queue.
ConfigResult<std::uint64_t> queue_count(std::string_view key, std::string_view value) {
  auto number = positive(key, value);
  if (number && *number > MAX_QUEUE_COUNT) {
    return fail<std::uint64_t>(qm::fill("--{} takes a positive number no larger than {}", key, MAX_QUEUE_COUNT));
  }
  return number;
}

ConfigResult<std::uint64_t> whole_seconds(std::string_view key, std::string_view value) {
  std::optional<std::uint64_t> number = parse_whole_number(value);
  if (!number) return fail<std::uint64_t>(qm::fill("--{} takes whole seconds", key));
  return *number;
}

// Whole seconds, 0 turning the feature off.
ConfigResult<std::optional<std::uint64_t>> whole_seconds_or_off(std::string_view key, std::string_view value) {
  auto seconds = whole_seconds(key, value);
  if (!seconds) return fail<std::optional<std::uint64_t>>(seconds.error().text);
  return *seconds == 0 ? std::nullopt : std::optional<std::uint64_t>(*seconds);
}

std::string takes_seconds(std::string_view key) { return qm::fill("--{} takes seconds", key); }

// Only the number's spelling; `seconds` checks the value as well.
ConfigResult<void> seconds_text(std::string_view key, std::string_view value) {
  if (!parse_float_text(value)) return fail<void>(takes_seconds(key));
  return {};
}

ConfigResult<Duration> seconds(std::string_view key, std::string_view value) {
  std::optional<double> number = parse_float_text(value);
  std::optional<Duration> duration = number ? duration_from_seconds(*number) : std::nullopt;
  if (!duration) return fail<Duration>(takes_seconds(key));
  return *duration;
}

// Whole MiB as bytes, 0 turning the budget off; a budget must fit in a
// 64-bit byte count.
ConfigResult<std::optional<std::uint64_t>> mib_or_off(std::string_view key, std::string_view value) {
  std::optional<std::uint64_t> mib = parse_whole_number(value);
  if (!mib || *mib > std::numeric_limits<std::uint64_t>::max() / MIB) {
    return fail<std::optional<std::uint64_t>>(qm::fill("--{} takes whole MiB (0 disables)", key));
  }
  return *mib == 0 ? std::nullopt : std::optional<std::uint64_t>(*mib * MIB);
}

ConfigResult<std::vector<PinnedKeyText>> pinned_keys(std::string_view, std::string_view value) {
  return parse_pinned_keys(value);
}

// ---- the option table ----

// Reads an option's text into its field of the record.
using Store = ConfigResult<void> (*)(std::string_view key, std::string_view value, DaemonConfig& config);

template <auto parser, auto field>
ConfigResult<void> store(std::string_view key, std::string_view value, DaemonConfig& config) {
  auto parsed = parser(key, value);
  if (!parsed) return fail<void>(parsed.error().text);
  config.*field = std::move(*parsed);
  return {};
}

// How an option shows in the usage text.
enum class Shown { not_shown, required, optional, optional_on_next_line };

struct Option {
  std::string_view flag;
  std::string_view key;  // shared by two spellings of one option
  // Read as if given when the option is absent; without one the field stays
  // empty.
  std::optional<std::string_view> default_value;
  // Null for the env file, the realtime hosts (with their fallbacks, see
  // `realtime_hosts_fallback`) and the refused token, which `parse_config`
  // takes itself, and for a second spelling, read through the first's row.
  // (An optional rather than a null pointer: g++'s UndefinedBehaviorSanitizer
  // makes comparing a function's address a run-time act, and the table is
  // checked at compile time.)
  std::optional<Store> parser_and_field;
  std::string_view value_name;
  Shown shown;
};

// Every option takes a value. In the order of the usage text.
constexpr std::array<Option, 17> OPTIONS = {{
    {"--workspace", "workspace", {}, store<text, &DaemonConfig::workspace>, "DIR", Shown::required},
    {"--url", "url", {}, store<text, &DaemonConfig::url>, "URL", Shown::optional},
    {"--env-file", "env-file", {}, std::nullopt, "FILE", Shown::optional},
    {"--idle-exit", "idle-exit", "300", store<whole_seconds_or_off, &DaemonConfig::idle_exit>, "SECS",
     Shown::optional},
    {"--idle-exit-seconds", "idle-exit", {}, std::nullopt, {}, Shown::not_shown},
    {"--idle-seconds", "idle-seconds", "1800", store<whole_seconds, &DaemonConfig::idle_seconds>, "SECS",
     Shown::optional_on_next_line},
    {"--cap", "cap", "16", store<positive, &DaemonConfig::cap>, "N", Shown::optional},
    {"--realtime-hosts", "realtime-hosts", {}, std::nullopt, "API=RT,...", Shown::optional},
    {"--decide-url", "decide-url", {}, store<optional_text, &DaemonConfig::decide_url>, "URL", Shown::optional},
    {"--warm-timeout", "warm-timeout", "10", store<seconds, &DaemonConfig::warm_timeout>, "SECS",
     Shown::optional_on_next_line},
    {"--handles", "handles", "16", store<positive, &DaemonConfig::handles>, "N", Shown::optional},
    {"--inflight", "inflight", "32", store<queue_count, &DaemonConfig::inflight>, "N", Shown::optional},
    {"--events-queue", "events-queue", "512", store<queue_count, &DaemonConfig::events_queue>, "N",
     Shown::optional},
    {"--outage-queue", "outage-queue", "512", store<positive, &DaemonConfig::outage_queue>, "N", Shown::optional},
    {"--memory-budget-mb", "memory-budget-mb", {}, store<mib_or_off, &DaemonConfig::memory_budget>, "MIB",
     Shown::optional_on_next_line},
    {"--pinned-keys", "pinned-keys", {}, store<pinned_keys, &DaemonConfig::pinned_keys>, "KID=KEY,...",
     Shown::optional},
    {"--token", "token", {}, std::nullopt, {}, Shown::not_shown},
}};

// The options read in steps of their own: the workspace is required, the URL
// falls back on the environment.
constexpr std::array<std::string_view, 2> OWN_STEPS = {"workspace", "url"};

// The order in which the other options are read, which decides the error a
// command line with several faults gets: the warm timeout's spelling is
// checked before the idle seconds and the cap, its value after them.
struct Step {
  std::string_view key;
  ConfigResult<void> (*spelling_only)(std::string_view key, std::string_view value) = nullptr;
};
constexpr std::array<Step, 12> READ_ORDER = {{
    {"idle-exit"},
    {"warm-timeout", seconds_text},
    {"idle-seconds"},
    {"cap"},
    {"warm-timeout"},
    {"handles"},
    {"inflight"},
    {"events-queue"},
    {"outage-queue"},
    {"decide-url"},
    {"memory-budget-mb"},
    {"pinned-keys"},
}};

constexpr const Option* option_with_parser(std::string_view key) {
  for (const Option& option : OPTIONS) {
    if (option.key == key && option.parser_and_field.has_value()) return &option;
  }
  return nullptr;
}

// Every option with a parser is read exactly once, by a step of its own or
// in `READ_ORDER`.
constexpr bool every_option_read_once() {
  for (const Step& step : READ_ORDER) {
    if (option_with_parser(step.key) == nullptr) return false;
  }
  for (const Option& option : OPTIONS) {
    if (!option.parser_and_field.has_value()) continue;
    int reads = 0;
    for (std::string_view own : OWN_STEPS) reads += own == option.key ? 1 : 0;
    for (const Step& step : READ_ORDER) reads += step.key == option.key && step.spelling_only == nullptr ? 1 : 0;
    if (reads != 1) return false;
  }
  return true;
}
static_assert(every_option_read_once());

const Option& option_for(std::string_view key) { return *option_with_parser(key); }

// The option's value, or its default, into its field.
ConfigResult<void> read_option(const Option& option, const Options& given, DaemonConfig& config) {
  if (const std::string* value = find(given, option.key)) return (*option.parser_and_field)(option.key, *value, config);
  if (option.default_value) return (*option.parser_and_field)(option.key, *option.default_value, config);
  return {};
}

std::string build_usage_text() {
  const std::string next_line = "\n" + std::string(21, ' ');
  std::string out = "usage: quillmered";
  for (const Option& option : OPTIONS) {
    std::string shown = qm::fill("{} {}", option.flag, option.value_name);
    switch (option.shown) {
      case Shown::not_shown:
        continue;
      case Shown::required:
        out += " " + shown;
        break;
      case Shown::optional:
        out += " [" + shown + "]";
        break;
      case Shown::optional_on_next_line:
        out += next_line + "[" + shown + "]";
        break;
    }
  }
  out += "\nThe token is read from the environment (or --env-file), never from argv:\n  ";
  out += join(TOKEN_VARIABLES);
  out += "\nExit: 0 stopped or idle, 2 configuration, 3 another daemon holds this workspace or another process "
         "listens on its socket.";
  return out;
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

// The argument loop: each option by its key, the last one given winning.
ConfigResult<Options> read_arguments(const std::vector<std::string>& args) {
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
    const Option* known = nullptr;
    for (const Option& option : OPTIONS) {
      if (option.flag == name) known = &option;
    }
    if (known == nullptr) return fail<Options>(qm::fill("unknown argument {}", name));
    if (known->key == "token") return fail<Options>(std::string(TOKEN_REFUSAL));
    std::string value;
    if (inline_value) {
      value = std::string(*inline_value);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail<Options>(qm::fill("{} needs a value", name));
    }
    options[std::string(known->key)] = std::move(value);
  }
  return options;
}

}  // namespace

void throw_exception_from_error(const ConfigError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(e.text), loc);
}

const std::string& usage_text() {
  static const std::string text = build_usage_text();
  return text;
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

std::optional<std::string> service_url_problem(std::string_view url) {
  // The address every surface's link is derived from: one that cannot give
  // a WebSocket address would fail every open and retry for ever.
  auto address = transport::websocket_address(url, "room", "");
  if (!address) return qm::fill("cannot use the service URL: {}", address.error().text);
  auto parsed = transport::parse_service_url(*address);
  if (!parsed || parsed->port == 0) {
    return qm::fill("cannot use the service URL {}: {}",
                    transport::quote_for_message(transport::without_user_info(url)),
                    parsed ? std::string("port 0 cannot be connected to") : parsed.error().text);
  }
  return std::nullopt;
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

std::string realtime_hosts_fallback(const Options& options, const Environment& environment) {
  if (const std::string* value = find(options, "realtime-hosts")) return *value;
  if (const std::string* value = find(environment, "QUILLMERE_REALTIME_HOSTS")) return *value;
  if (const std::string* value = find(environment, "LOOMWELL_REALTIME_HOSTS")) return *value;
  return {};
}

ConfigResult<DaemonConfig> parse_config(const std::vector<std::string>& args, const Environment& environment) {
  auto options = read_arguments(args);
  if (!options) return fail<DaemonConfig>(options.error().text);

  MergedEnvironment merged{environment};
  if (const std::string* path = find(*options, "env-file")) {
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
  if (find(*options, "workspace") == nullptr) return fail<DaemonConfig>("--workspace is required");
  (void)read_option(option_for("workspace"), *options, config);
  // An empty path would serve whatever directory the daemon was started in.
  if (config.workspace.empty()) return fail<DaemonConfig>("--workspace is empty: name the workspace directory");

  std::optional<TokenChoice> token = choose_token(merged.values);
  if (!token) return fail<DaemonConfig>(qm::fill("no access token: set one of {}", join(TOKEN_VARIABLES)));
  config.token = std::move(token->token);

  if (find(*options, "url") != nullptr) {
    (void)read_option(option_for("url"), *options, config);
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
  if (auto problem = service_url_problem(config.url)) return fail<DaemonConfig>(std::move(*problem));

  for (const Step& step : READ_ORDER) {
    const Option& option = option_for(step.key);
    ConfigResult<void> read;
    if (step.spelling_only != nullptr) {
      if (const std::string* value = find(*options, step.key)) read = step.spelling_only(step.key, *value);
    } else {
      read = read_option(option, *options, config);
    }
    if (!read) return fail<DaemonConfig>(read.error().text);
  }

  config.realtime_hosts = realtime_hosts_fallback(*options, merged.values);
  return config;
}

void drop_daemon_config(DaemonConfig&& config) {
  DaemonConfig released = std::move(config);
  released.token.clear();
}

}  // namespace qm::daemon
