// Identifiers and state vectors.
//
// Every struct in a document is named by (client, clock): the client id of
// the peer that created it and a per-client counter that advances by the
// struct's length (UTF-16 code units for text). A state vector maps each
// client to the next clock expected from it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "ycrdt/result.hpp"

namespace ycrdt {

using ClientId = std::uint64_t;
using Clock = std::uint64_t;

// One client's entry of a state vector: the client and its next clock.
using StateEntry = std::pair<ClientId, Clock>;

struct ID {
  ClientId client = 0;
  Clock clock = 0;
  friend bool operator==(const ID&, const ID&) = default;
};

class StateVector {
public:
  StateVector() = default;
  explicit StateVector(std::map<ClientId, Clock> m) : m_(std::move(m)) {}

  // Next expected clock of `client` (0 when unknown).
  Clock get(ClientId client) const;
  void set(ClientId client, Clock clock);
  bool contains(ClientId client) const { return m_.count(client) != 0; }
  std::size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  const std::map<ClientId, Clock>& entries() const { return m_; }

  // True when this state includes everything `other` has seen.
  bool covers(const StateVector& other) const;
  friend bool operator==(const StateVector&, const StateVector&) = default;

  // v1 encoding, clients in descending order as Yjs writes them.
  std::vector<std::uint8_t> encode() const;
  static Result<StateVector> decode(std::span<const std::uint8_t> bytes);

private:
  std::map<ClientId, Clock> m_;
};

}  // namespace ycrdt
