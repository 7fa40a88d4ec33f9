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
#include <vector>

#include "qm/daemon/config_error.hpp"
#include "qm/daemon/float_text.hpp"
#include "qm/daemon/pinned_keys.hpp"
#include "qm/daemon/seconds.hpp"
#include "qm/platform/secret.hpp"

namespace qm::daemon {

// Name to value, as UTF-8 text (bytes that are not UTF-8 are kept as they are).
using Environment = std::map<std::string, std::string>;

// Every field is set by `parse_config`; the defaults are in its option
// table (config.cpp), beside the options that override them.
struct DaemonConfig {
  std::string workspace;
  std::string url;
  platform::SecretString token;
  std::string realtime_hosts;
  std::vector<PinnedKeyText> pinned_keys;
  std::optional<std::string> decide_url;
  std::uint64_t idle_seconds{};  // whole seconds, 0 allowed
  Duration warm_timeout;
  std::optional<std::uint64_t> idle_exit;  // whole seconds; absent = off
  std::uint64_t cap{};
  std::uint64_t handles{};
  std::uint64_t inflight{};
  std::uint64_t events_queue{};
  std::uint64_t outage_queue{};
  std::optional<std::uint64_t> memory_budget;  // bytes
};

// Upper bound of the counts that size queues (`inflight`, which sizes a
// connection's outbound queue of 2 x inflight + 16 messages, and
// `events_queue`): larger values are refused so that every queue built from
// them can be created.
inline constexpr std::uint64_t MAX_QUEUE_COUNT = 1u << 20;

// Arguments after the program name; the environment snapshot.
ConfigResult<DaemonConfig> parse_config(const std::vector<std::string>& args, const Environment& environment);

// Releases the record; the token's bytes are zeroed first.
void drop_daemon_config(DaemonConfig&& config);

// "<scheme>://<host>": the scheme before the first "://" ("https" without
// one), the host up to the first "/" after it (port, user part and query
// included).
std::string reduce_to_origin(std::string_view url);

std::string no_service_url_error();

// Why `url` cannot serve as the service URL (it gives no WebSocket address:
// empty, a scheme other than http(s) or ws(s), no host), or nothing.
std::optional<std::string> service_url_problem(std::string_view url);

// Options by key: the option name without its two dashes.
using Options = std::map<std::string, std::string>;

// A whole number: one optional leading "+", then ASCII digits only, at most
// 2^64 - 1.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// --realtime-hosts, else QUILLMERE_REALTIME_HOSTS, else
// LOOMWELL_REALTIME_HOSTS (each taken when set, even empty), else "".
std::string realtime_hosts_fallback(const Options& options, const Environment& environment);

}  // namespace qm::daemon
