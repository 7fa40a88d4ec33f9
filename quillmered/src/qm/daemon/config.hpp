// The daemon's configuration: command-line options, the environment and an
// optional env file turned into one read-only `DaemonConfig`, or into one
// error text that `main` shows above the usage text (exit code 2).
//
// The access token comes only from the environment or the env file, never
// from the command line (argv is visible to every user through ps). It is kept
// in a `SecretString`, whose bytes are zeroed when the record is released;
// the parser also zeroes its own copies of the environment on the way out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "qm/platform/secret.hpp"
#include "qm/runtime/duration.hpp"

namespace qm::daemon {

// Name to value, as UTF-8 text (bytes that are not UTF-8 are kept as they are).
using Environment = std::map<std::string, std::string>;

// A span of time that can reach 2^64 seconds (whole seconds plus
// nanoseconds); conversions to chrono types saturate (qm-runtime).
using Duration = runtime::LongDuration;

struct PinnedKeyText {
  std::string kid;
  std::string key;  // 43 characters of the unpadded base64url alphabet
  friend bool operator==(const PinnedKeyText&, const PinnedKeyText&) = default;
};

struct DaemonConfig {
  std::string workspace;
  std::string url;
  platform::SecretString token;
  std::string realtime_hosts;
  std::vector<PinnedKeyText> pinned_keys;
  std::optional<std::string> decide_url;
  std::uint64_t idle_seconds = 1800;          // whole seconds, 0 allowed
  Duration warm_timeout = Duration{10, 0};
  std::optional<std::uint64_t> idle_exit = 300;  // whole seconds; absent = off
  std::uint64_t cap = 16;
  std::uint64_t handles = 16;
  std::uint64_t inflight = 32;
  std::uint64_t events_queue = 512;
  std::uint64_t outage_queue = 512;
  std::optional<std::uint64_t> memory_budget;  // bytes
};

// Upper bound of the counts that size queues (`inflight`, which sizes a
// connection's outbound queue of 2 x inflight + 16 messages, and
// `events_queue`): larger values are refused so that every queue built from
// them can be created.
inline constexpr std::uint64_t MAX_QUEUE_COUNT = 1u << 20;

// One configuration error text, shown as "quillmered: <text>".
struct ConfigError {
  ConfigError() = default;
  explicit ConfigError(std::string text_) : text(std::move(text_)) {}
  std::string text;
};

template <class T>
using ConfigResult = boost::system::result<T, ConfigError>;

[[noreturn]] void throw_exception_from_error(const ConfigError& e, const boost::source_location& loc);

// Arguments after the program name; the environment snapshot.
ConfigResult<DaemonConfig> parse_config(const std::vector<std::string>& args, const Environment& environment);

// Releases the record; the token's bytes are zeroed first.
void drop_daemon_config(DaemonConfig&& config);

// "<scheme>://<host>": the scheme before the first "://" ("https" without
// one), the host up to the first "/" after it (port, user part and query
// included).
std::string reduce_to_origin(std::string_view url);

std::string no_service_url_error();

// Options by key: the option name without its two dashes.
using Options = std::map<std::string, std::string>;

// A whole number: one optional leading "+", then ASCII digits only, at most
// 2^64 - 1.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// The option as a whole number of at least 1, or `fallback` when absent.
ConfigResult<std::uint64_t> read_positive_option(const Options& options, const std::string& key,
                                                 std::uint64_t fallback);
// The option as whole seconds (0 allowed), or `fallback` when absent.
ConfigResult<std::uint64_t> read_whole_seconds(const Options& options, const std::string& key,
                                               std::uint64_t fallback);
ConfigResult<std::uint64_t> read_idle_seconds(const Options& options, std::uint64_t fallback);

// Floating-point text: optional sign, digits with an optional fraction and
// exponent, or inf / infinity / nan in any case. No spaces.
std::optional<double> parse_float_text(std::string_view text);

// Seconds as a duration rounded to the nearest nanosecond; nothing for a
// negative value, NaN, infinity or 2^64 seconds or more (minus zero is zero).
std::optional<Duration> duration_from_seconds(double seconds);

ConfigResult<std::vector<PinnedKeyText>> parse_pinned_keys(std::string_view text);
// One trimmed, non-empty entry; `as_written` is the entry before trimming.
ConfigResult<PinnedKeyText> parse_pinned_key(std::string_view entry, std::string_view as_written);

// --realtime-hosts, else QUILLMERE_REALTIME_HOSTS, else
// LOOMWELL_REALTIME_HOSTS (each taken when set, even empty), else "".
std::string realtime_hosts_fallback(const Options& options, const Environment& environment);

}  // namespace qm::daemon
