// The decision cache and its summon-grant lookup; see cache.hpp.
#include "qm/decision/cache.hpp"

#include "qm/decision/bundle.hpp"
#include "qm/decision/client.hpp"
#include "qm/json/fill.hpp"
#include "qm/platform/random.hpp"
#include "qm/protocol/text.hpp"

#include <bit>

namespace qm::decision {
namespace {

// SipHash-1-3 with a key drawn once per process: cheap, and keyed so that
// the bucket of a task reference cannot be predicted from outside.
struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

const SipKey& sip_key() {
  static const SipKey key{platform::urandom_u64(), platform::urandom_u64()};
  return key;
}

std::uint64_t siphash13(const SipKey& key, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(data[i + static_cast<std::size_t>(b)]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The length of the decision's "collaborators" "summon" array, 0 when any
// step of the way is missing or of another type.
const json::Array* summon_grants(const json::Value& decision) {
  const json::Value* collaborators = decision.find("collaborators");
  if (!collaborators) return nullptr;
  const json::Value* summon = collaborators->find("summon");
  return summon ? summon->as_array() : nullptr;
}

bool is_current(double expiry, double now) { return expiry > now; }

}  // namespace

std::size_t TaskRefHash::operator()(std::string_view text) const noexcept {
  return static_cast<std::size_t>(siphash13(sip_key(), text));
}

void purge_expired(DecisionCache& cache, double now) {
  std::erase_if(cache.live, [now](const auto& entry) { return !is_current(entry.second.expiry, now); });
  std::erase_if(cache.unverified, [now](const auto& entry) { return !is_current(entry.second, now); });
}

void cache_decision(DecisionCache& cache, std::string_view task_ref, std::string_view room, json::Value decision,
                    double now) {
  purge_expired(cache, now);
  std::optional<double> expiry;
  if (const json::Value* expires_at = decision.find("expires_at")) expiry = parse_rfc3339(*expires_at);
  if (auto it = cache.unverified.find(task_ref); it != cache.unverified.end()) cache.unverified.erase(it);
  cache.live.insert_or_assign(std::string(task_ref),
                              CachedDecision{std::string(room), expiry.value_or(now + DECISION_TTL_SECONDS),
                                             std::move(decision)});
}

void cache_fallback_decision(DecisionCache& cache, std::string_view task_ref, std::string_view room,
                             json::Value decision, double now) {
  purge_expired(cache, now);
  cache.live.insert_or_assign(std::string(task_ref),
                              CachedDecision{std::string(room), now + DECISION_TTL_SECONDS, std::move(decision)});
}

void mark_unverified(DecisionCache& cache, std::string_view task_ref, double now) {
  purge_expired(cache, now);
  if (auto it = cache.live.find(task_ref); it != cache.live.end()) cache.live.erase(it);
  cache.unverified.insert_or_assign(std::string(task_ref), now + DECISION_TTL_SECONDS);
}

protocol::Result<SummonGrant> find_summon_grant(const DecisionCache& cache, std::string_view task_ref,
                                                std::int64_t index, double now) {
  const std::string quoted = protocol::repr_quote(task_ref);
  if (auto it = cache.unverified.find(task_ref); it != cache.unverified.end() && is_current(it->second, now)) {
    return protocol::make_error(protocol::ErrorCode::decision_unverified,
                                fill("the bundle for {} failed verification; decide again", quoted));
  }
  const auto it = cache.live.find(task_ref);
  if (it == cache.live.end() || !is_current(it->second.expiry, now)) {
    return protocol::make_error(protocol::ErrorCode::decision_expired,
                                fill("no live bundle for {}; decide again", quoted));
  }
  const json::Array* grants = summon_grants(it->second.decision);
  const std::size_t count = grants ? grants->size() : 0;
  if (index < 0 || static_cast<std::uint64_t>(index) >= count) {
    return protocol::make_error(protocol::ErrorCode::not_permitted,
                                fill("the bundle for {} grants {} summon(s)", quoted, count));
  }
  return SummonGrant{(*grants)[static_cast<std::size_t>(index)], it->second.room};
}

std::unique_lock<std::mutex> lock_decision_cache(DecisionClient& client) {
  return std::unique_lock<std::mutex>(client.cache().mu);
}

protocol::Result<SummonGrant> lookup_summon_grant(DecisionClient& client, std::string_view task_ref,
                                                  std::int64_t index, double now) {
  const auto lock = lock_decision_cache(client);
  return find_summon_grant(client.cache(), task_ref, index, now);
}

}  // namespace qm::decision
