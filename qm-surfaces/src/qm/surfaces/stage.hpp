// The stage: the shared presentation state of a page or a board, kept in the
// root map "stage" of the surface document. An agent drives it through the
// "stage" member of its present request: the spotlight passage ("spot"),
// whether it is speaking ("speaking"), the topic of an HTML page on show
// ("topic", with its time "ts"), and the last move through slides ("nav").
//
// This file holds the document side: checking a command and writing it
// inside the caller's write transaction. Sharing the resulting update with
// subscribers and the service is the caller's (the IPC server's present op),
// which sends it through the same write path as an edit batch.
//
// Entries are never removed: a spotlight or a topic is cleared by writing an
// empty text, so that other clients merge the change like any other.
#pragma once

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"

#include "ycrdt/doc.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::surfaces {

// The most characters a spotlight holds once its white space is collapsed.
inline constexpr std::size_t MAX_SPOT_CHARS = 200;

// Checks the command against the surface kind, then writes its entries in
// the transaction and answers the whole stage map afterwards (keys in byte
// order). `now_ms` is the wall clock in milliseconds since the Unix epoch.
// A refused command (code "invalid_op") has written nothing. An empty
// command writes nothing and answers the stage as it is.
protocol::Result<json::Value> write_stage_commands(ycrdt::WriteTxn& txn, std::string_view kind,
                                                   const json::Value& command, std::uint64_t now_ms);

// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", the first a
// letter or a digit.
bool is_topic_key(std::string_view text);

// The "seq" of a new "spot" or "nav" entry: the next integer above the
// replaced entry's "seq" (`next_integer_above`, so it keeps growing beyond
// 2^53), and never behind the clock, so that sequence numbers both order
// writes and stay near the time. None when the stored "seq" is the largest
// finite double: nothing larger can be written.
std::optional<json::Value> next_stage_seq(const std::optional<json::Value>& stored, std::uint64_t now_ms);

// The nav's "n" when it is a number written as a signed 64-bit integer
// ("2", "-3"; not "2.0" or "2e0").
std::optional<std::int64_t> read_slide_number(const json::Value& nav);

}  // namespace qm::surfaces
