// The decision client record; see client.hpp.
#include "qm/decision/client.hpp"

#include <utility>

namespace qm::decision {

// The config is taken by value so its token, keys and address can be moved into the fields. `tls`
// must not be null, because tls() dereferences it unchecked.
DecisionClient::DecisionClient(DecisionClientConfig config, runtime::LogSink log,
                               std::shared_ptr<boost::asio::ssl::context> tls)
    : token_(std::move(config.token)),
      pinned_keys_(std::move(config.pinned_keys)),
      decide_url_(std::move(config.decide_url)),
      rpc_timeout_(config.rpc_timeout),
      continuation_wait_(config.continuation_wait),
      log_(std::move(log)),
      tls_(std::move(tls)) {}

DecisionClient::~DecisionClient() = default;

// Returns a copy made under the lock, so callers can walk it while other threads keep counting.
std::map<std::string, std::uint64_t> DecisionClient::fallback_counts() const {
  std::lock_guard lock(fallbacks_mu_);
  return fallbacks_;
}

void DecisionClient::count_fallback(const std::string& reason) {
  std::lock_guard lock(fallbacks_mu_);
  // A reason not seen before starts at zero, so its first count gives 1.
  ++fallbacks_[reason];
}

}  // namespace qm::decision
