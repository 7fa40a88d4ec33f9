// The decision cache and its summon-grant lookup; see cache.hpp.
#include "qm/decision/cache.hpp"

#include "qm/decision/bundle.hpp"
#include "qm/decision/client.hpp"
#include "qm/json/fill.hpp"
#include "qm/platform/random.hpp"
#include "qm/protocol/text.hpp"

#include <bit>
#include <limits>
#include <optional>

namespace qm::decision {
namespace {

// SipHash-1-3 with a key drawn once per process: cheap, and keyed so that
// the bucket of a task reference cannot be predicted from outside.
struct SipKey {
  // Both halves of the key enter the starting state: k0 in v0 and v2, k1 in v1 and v3.
  std::uint64_t k0;
  std::uint64_t k1;
};

const SipKey& sip_key() {
  // A function-local static is initialised once, even when threads race to it. The key must stay
  // the same for as long as a map holds entries, or lookups would search the wrong buckets.
  static const SipKey key{platform::urandom_u64(), platform::urandom_u64()};
  return key;
}

// Each 8-byte word gets one round and the end gets three, the 1 and 3 of the name.
std::uint64_t siphash13(const SipKey& key, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  // The additions, rotations and xors depend on each other's results, so their order is part of
  // the hash.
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
    // Reading from the highest byte down leaves data[i] in the lowest bits, so the word is
    // little-endian on any host and the data needs no alignment.
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(data[i + static_cast<std::size_t>(b)]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word holds the length modulo 256 in its top byte and the up to 7 left-over bytes
  // below it. For 11 bytes, bytes 8 to 10 fill the low 24 bits. The length keeps texts apart that
  // differ only in trailing zero bytes.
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

// The decision's "collaborators" "summon" array, when every step of the way
// is there and of the right type.
const json::Array* summon_grants(const json::Value& decision) {
  // The array returned belongs to the decision, so a caller reading a cached one must keep the
  // lock while using it.
  const json::Value* collaborators = decision.find("collaborators");
  if (!collaborators) return nullptr;
  const json::Value* summon = collaborators->find("summon");
  return summon ? summon->as_array() : nullptr;
}

// A NaN expiry compares false and so is never current.
bool is_current(double expiry, double now) { return expiry > now; }

// A std::map node holds three links and a colour besides its pair.
constexpr std::size_t MAP_NODE_BYTES = 4 * sizeof(void*);

// The heap a string holds beyond its own object.
std::size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

// Taking a view lets the maps look up a key without building a std::string.
std::size_t TaskRefHash::operator()(std::string_view text) const noexcept {
  return static_cast<std::size_t>(siphash13(sip_key(), text));
}

// Each value counts its own object and what hangs from it, and the recursion adds the children.
std::size_t decision_footprint(const json::Value& value) {
  std::size_t bytes = sizeof(json::Value);
  if (const json::Number* n = value.as_number()) bytes += heap_bytes(n->text);
  if (const std::string* s = value.as_string()) bytes += heap_bytes(*s);
  if (const json::Array* a = value.as_array()) {
    // Only spare capacity is added here, because the loop counts the elements: with capacity 4 and
    // size 3, one slot here and three below.
    bytes += (a->capacity() - a->size()) * sizeof(json::Value);
    for (const json::Value& v : *a) bytes += decision_footprint(v);
  }
  if (const json::Object* o = value.as_object()) {
    for (const auto& [key, v] : *o) bytes += MAP_NODE_BYTES + sizeof(std::string) + heap_bytes(key) + decision_footprint(v);
  }
  return bytes;
}

namespace detail {

template <class T>
const typename ExpiringMap<T>::Entry* ExpiringMap<T>::find(std::string_view key) const {
  // The pointer returned stays valid until that entry is erased or replaced.
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

template <class T>
void ExpiringMap<T>::put(std::string_view key, double expiry, std::size_t bytes, T value) {
  // NaN has no place in the order: such an entry is stale at once.
  if (expiry != expiry) expiry = -std::numeric_limits<double>::infinity();
  // Replacing the value in place would leave the old (expiry, written) tuple in the index, so the
  // old entry goes first, along with its bytes. For that reason `key` must not be a view of the
  // stored key itself.
  erase(key);
  auto [it, inserted] = map_.try_emplace(std::string(key), Entry{expiry, bytes, ++writes_, std::move(value)});
  (void)inserted;
  // The view is taken from the map's own key, since the caller's text may be gone after the call.
  // The rising write number makes tuples unique and puts the older write first among equal
  // expiries.
  order_.emplace(expiry, it->second.written, std::string_view(it->first));
  bytes_ += bytes;
}

template <class T>
void ExpiringMap<T>::erase(typename Map::iterator it) {
  // Has to come before the map erase: the tuple's view points into the node that erase frees.
  order_.erase({it->second.expiry, it->second.written, std::string_view(it->first)});
  bytes_ -= it->second.bytes;
  map_.erase(it);
}

template <class T>
void ExpiringMap<T>::erase(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) erase(it);
}

template <class T>
void ExpiringMap<T>::drop_expired(double now) {
  while (!order_.empty() && !is_current(std::get<0>(*order_.begin()), now)) erase(std::get<2>(*order_.begin()));
}

template <class T>
void ExpiringMap<T>::drop_over(std::size_t max_entries, std::size_t max_bytes) {
  while (!order_.empty() && (map_.size() > max_entries || bytes_ > max_bytes)) erase(std::get<2>(*order_.begin()));
}

}  // namespace detail

void DecisionCache::put_decision(std::string_view task_ref, std::string_view room, json::Value decision,
                                 double expiry, double now, bool clears_mark) {
  // Measured before the lock is taken: a large decision costs a walk.
  const std::size_t bytes = decision_footprint(decision) + sizeof(CachedDecision) + room.size() + task_ref.size();
  std::lock_guard lock(mu_);
  // Runs before the insert, so a decision that arrives already expired is stored until a later
  // write drops it; lookups refuse it meanwhile.
  live_.drop_expired(now);
  unverified_.drop_expired(now);
  if (clears_mark) unverified_.erase(task_ref);
  live_.put(task_ref, expiry, bytes, CachedDecision{std::string(room), std::move(decision)});
  // The new entry can itself be evicted if it expires first. One larger than the byte cap never
  // stays, as eviction goes on until it is gone.
  live_.drop_over(limits_.max_entries, limits_.max_bytes);
}

void DecisionCache::cache_decision(std::string_view task_ref, std::string_view room, json::Value decision,
                                   double now) {
  std::optional<double> expiry;
  // Must be read before the decision is moved into put_decision. A missing or unreadable time
  // leaves `expiry` empty, so with now at 1000 the entry runs to 1600.
  if (const json::Value* expires_at = decision.find("expires_at")) expiry = parse_rfc3339(*expires_at);
  put_decision(task_ref, room, std::move(decision), expiry.value_or(now + DECISION_TTL_SECONDS), now, true);
}

void DecisionCache::cache_fallback_decision(std::string_view task_ref, std::string_view room, json::Value decision,
                                            double now) {
  // The mark stays because a local fallback does not make up for a refused bundle;
  // find_summon_grant looks at the mark first, so the fallback grants nothing until the mark has
  // run out.
  put_decision(task_ref, room, std::move(decision), now + DECISION_TTL_SECONDS, now, false);
}

void DecisionCache::mark_unverified(std::string_view task_ref, double now) {
  std::lock_guard lock(mu_);
  live_.drop_expired(now);
  unverified_.drop_expired(now);
  // Dropping the decision and setting the mark under one lock keeps a lookup from seeing the state
  // between them.
  live_.erase(task_ref);
  unverified_.put(task_ref, now + DECISION_TTL_SECONDS, task_ref.size(), Mark{});
  // Marks are capped by number only, hence the byte limit that cannot be reached.
  unverified_.drop_over(limits_.max_entries, SIZE_MAX);
}

protocol::Result<SummonGrant> DecisionCache::find_summon_grant(std::string_view task_ref, std::int64_t index,
                                                               double now) const {
  // Built before the lock is taken, to keep the locked part short.
  const std::string quoted = protocol::quote_echo(task_ref);
  std::lock_guard lock(mu_);
  // This const lookup drops nothing, so it has to test the expiry itself; a mark that has run out
  // is ignored.
  if (const auto* mark = unverified_.find(task_ref); mark && is_current(mark->expiry, now)) {
    return protocol::make_error(protocol::ErrorCode::decision_unverified,
                                fill("the bundle for {} failed verification; decide again", quoted));
  }
  const auto* entry = live_.find(task_ref);
  if (entry == nullptr || !is_current(entry->expiry, now)) {
    return protocol::make_error(protocol::ErrorCode::decision_expired,
                                fill("no live bundle for {}; decide again", quoted));
  }
  const json::Array* grants = summon_grants(entry->value.decision);
  const std::size_t count = grants ? grants->size() : 0;
  // The sign is tested before the cast to unsigned. With two grants, 0 and 1 pass and 2 is
  // refused. A missing array counts as 0, so no index gets past this to the dereference below.
  if (index < 0 || static_cast<std::uint64_t>(index) >= count) {
    return protocol::make_error(protocol::ErrorCode::not_permitted,
                                fill("the bundle for {} grants {} summon(s)", quoted, count));
  }
  // Grant and room are copied while the lock is held, so the result stays valid after the entry is
  // replaced or evicted.
  return SummonGrant{(*grants)[static_cast<std::size_t>(index)], entry->value.room};
}

DecisionCache::Usage DecisionCache::usage() const {
  std::lock_guard lock(mu_);
  return Usage{live_.size(), unverified_.size(), live_.bytes()};
}

protocol::Result<SummonGrant> lookup_summon_grant(DecisionClient& client, std::string_view task_ref,
                                                  std::int64_t index, double now) {
  return client.cache().find_summon_grant(task_ref, index, now);
}

}  // namespace qm::decision
