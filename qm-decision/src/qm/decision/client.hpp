// The daemon's one decision client: what a decide request needs (the access
// token, the decide address, the time budget, its own HTTPS settings), the
// pinned keys that signed decision bundles are checked against, and the
// decision cache. Built once at start, after the pinned keys are decoded and
// before the IPC server, and shared by reference counting; building it cannot
// fail.
//
// The IPC server reads three things of it: whether any key is pinned (the
// hello's "signed_bundles" feature), the number of decide requests made to
// the service (the status op's "decision_rpcs") and, for summons, the cache.
//
// Thread safety: the fields set at construction never change; the cache and
// the fallback counts each have their own mutex; the request counter is
// atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qm/decision/cache.hpp"
#include "qm/decision/signature.hpp"
#include "qm/json/value.hpp"
#include "qm/platform/secret.hpp"
#include "qm/runtime/log.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qm::decision {

// How long one decide request to the service may take.
inline constexpr std::chrono::milliseconds RPC_TIMEOUT{300};
// How long a decide waits for the warm-up of the surface it continues on.
inline constexpr std::chrono::milliseconds CONTINUATION_WAIT{500};

struct DecisionClientConfig {
  platform::SecretString token;
  PinnedKeySet pinned_keys;
  // Absent: local decisions only. Present (even empty): ask the service.
  std::optional<std::string> decide_url;
  std::chrono::milliseconds rpc_timeout = RPC_TIMEOUT;
  std::chrono::milliseconds continuation_wait = CONTINUATION_WAIT;
};

class DecisionClient {
 public:
  // `tls` trusts exactly the built-in roots (its own context, not the
  // transport's).
  DecisionClient(DecisionClientConfig config, runtime::LogSink log, std::shared_ptr<boost::asio::ssl::context> tls);
  ~DecisionClient();
  DecisionClient(const DecisionClient&) = delete;
  DecisionClient& operator=(const DecisionClient&) = delete;

  const platform::SecretString& token() const { return token_; }
  const PinnedKeySet& pinned_keys() const { return pinned_keys_; }
  bool has_pinned_keys() const { return !pinned_keys_.empty(); }
  const std::optional<std::string>& decide_url() const { return decide_url_; }
  std::chrono::milliseconds rpc_timeout() const { return rpc_timeout_; }
  std::chrono::milliseconds continuation_wait() const { return continuation_wait_; }
  const runtime::LogSink& log() const { return log_; }
  boost::asio::ssl::context& tls() const { return *tls_; }

  // Decide requests made to the service so far.
  std::uint64_t rpc_count() const { return rpcs_.load(std::memory_order_relaxed); }
  // Counts one decide request to the service (raised once per attempt).
  void count_rpc() { rpcs_.fetch_add(1, std::memory_order_relaxed); }

  DecisionCache& cache() { return cache_; }

  // Local decisions made so far, per fallback reason.
  std::map<std::string, std::uint64_t> fallback_counts() const;
  void count_fallback(const std::string& reason);

 private:
  platform::SecretString token_;
  PinnedKeySet pinned_keys_;
  std::optional<std::string> decide_url_;
  std::chrono::milliseconds rpc_timeout_;
  std::chrono::milliseconds continuation_wait_;
  runtime::LogSink log_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  DecisionCache cache_;
  mutable std::mutex fallbacks_mu_;
  std::map<std::string, std::uint64_t> fallbacks_;
  std::atomic<std::uint64_t> rpcs_{0};
};

}  // namespace qm::decision
