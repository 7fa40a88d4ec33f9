// The fingerprint of a document's state vector (the "sv" of replies and
// events), kept up to date at the cost of what changed since it was last
// worked out rather than of the whole state vector.
//
// The fingerprint is the SHA-256 of the whole encoding, so after a change
// everything from the first changed byte on is hashed again; what comes
// before it is not. The encoding is kept in blocks of BLOCK_ENTRIES
// entries, each with the digest's state before it and the sum of its
// clocks. A client's clock only grows, and a state vector's clients only
// come (never go), so with the same number of entries a block whose clock
// sum is the same is the same block, and the first changed block is found
// by summing clocks from the end of the encoding backwards until the sum
// of what lies before agrees with the kept one: the work is in proportion
// to the encoding after the first change. A new client moves the count
// that opens the encoding, and so starts over.
//
// In the encoding's order (clients from the largest down) a change of the
// client with the smallest id costs the least and one of the largest id
// the most; a document's own client id is random, so an edit of its own
// hashes about half of the encoding again on average.
//
// Thread safety: none; its owner keeps it under a lock.
#pragma once

#include "qm/protocol/fingerprint.hpp"
#include "ycrdt/id.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::session {

class StateFingerprint {
public:
  // Entries a block holds: some 6 KiB of the encoding of random 32-bit
  // client ids, so that the digest states kept (about 200 bytes each) stay
  // a small part of the encoding, and a change at the encoding's end
  // hashes little.
  static constexpr std::size_t BLOCK_ENTRIES = 1024;

  // The fingerprint of ycrdt::encode_state_entries(entries): `entries`
  // sorted by client as Doc::state_entries keeps them, and `clock_sum` the
  // sum of their clocks (Doc::state_clock_sum).
  std::string of(std::span<const ycrdt::StateEntry> entries, std::uint64_t clock_sum);

  // The entries `of` would visit (sum, encode or hash) for these entries,
  // counted up to `limit`: more than `limit` once it is known to be more.
  std::size_t work(std::span<const ycrdt::StateEntry> entries, std::uint64_t clock_sum, std::size_t limit) const;

  // The entries a later `of` visits at least once the client `client`'s
  // clock alone has grown from `entries` (every entry when it is new).
  static std::size_t work_after_change(std::span<const ycrdt::StateEntry> entries, ycrdt::ClientId client);

private:
  struct Block {
    protocol::FingerprintStream before;  // the digest of the encoding before this block
    std::uint64_t clocks_before = 0;     // the clocks of the entries before it in the encoding
    std::uint64_t clocks = 0;            // its own entries' clocks
    std::vector<std::uint8_t> bytes;     // its encoding
  };
  // The block from which the encoding may differ from the kept one, found
  // by summing clocks from the end backwards (`sums`, when given, gets the
  // blocks' new sums, the last block's first). Not found when the entries
  // are not the kept clients (a new one came), when `clock_sum` is not
  // theirs, or when more than `limit` entries were summed.
  struct Changed {
    std::size_t first = 0;
    std::size_t visited = 0;  // entries summed
    bool found = false;
  };
  Changed first_changed(std::span<const ycrdt::StateEntry> entries, std::uint64_t clock_sum, std::size_t limit,
                        std::vector<std::uint64_t>* sums) const;
  std::string rebuild(std::span<const ycrdt::StateEntry> entries, std::uint64_t clock_sum);

  bool kept_ = false;  // whether blocks_ and the fields below describe entries_
  std::size_t entries_ = 0;
  std::uint64_t clock_sum_ = 0;
  std::string fingerprint_;
  std::vector<Block> blocks_;  // in the encoding's order
  protocol::FingerprintStream work_;
  std::vector<std::uint64_t> sums_;  // scratch of `of`
};

}  // namespace qm::session
