// Comment anchors. A comment is pinned to a passage of a Doc that the client
// names by quoting it; this finds the quoted passage in the surface's text
// and turns its two ends into relative positions, which keep pointing at the
// same characters while other clients edit the document. The anchor travels
// as a small JSON object {"end", "nth", "quote", "start"} whose positions are
// the Yjs byte form of a relative position in padded standard base64.
//
// Everything here reads the document under the caller's read transaction
// and never writes to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/json/value.hpp"
#include "qm/surfaces/outcome.hpp"

#include "ycrdt/doc.hpp"
#include "ycrdt/relative_position.hpp"

namespace qm::anchors {

using surfaces::SurfaceResult;

// Quotes longer than this many characters are refused.
inline constexpr std::size_t MAX_QUOTE_CHARS = 2000;
// Messages show at most this many characters of a quote.
inline constexpr std::size_t QUOTE_EXCERPT_CHARS = 60;

// What an anchor is taken from: the caller's open transaction of the surface
// document, its root text, and that root's name.
struct TextTarget {
  const ycrdt::Txn& txn;
  const ycrdt::TextRef& text;
  std::string_view root_name;
};

struct CommentAnchor {
  std::string start;  // base64 of the position of the passage's first unit
  std::string end;    // base64 of the position just after its last unit
  std::string quote;  // as the caller gave it
  std::uint64_t nth = 0;

  // {"end", "nth", "quote", "start"}.
  json::Value to_json() const;
};

// Finds the quote in the live text of the target (string runs only; embeds
// and formatting marks contribute nothing, deleted text is invisible) and
// anchors occurrence `nth` (the only one when absent). Failures are plain
// messages; the caller attaches the error code.
SurfaceResult<CommentAnchor> anchor_quote(const TextTarget& target, std::string_view quote,
                                          std::optional<std::uint64_t> nth);

// The same for an occurrence index read as a signed number from a client:
// a negative one never names an occurrence, so once the quote is found it is
// refused with "--nth {}, but {} occurs {} time(s)" showing the value as given
// (the empty, length and not-found checks come first, as always).
SurfaceResult<CommentAnchor> anchor_quote_signed(const TextTarget& target, std::string_view quote,
                                                 std::optional<std::int64_t> nth);

// Every start (byte offset) of `quote` in `text`, overlapping occurrences
// included, in order: the same starts as searching again one character after
// each match's start, found in one linear pass (a quote that almost matches
// everywhere costs no more than one that matches nowhere). `f` returns false
// to stop early. An empty quote matches nowhere.
void for_each_occurrence(std::string_view text, std::string_view quote,
                         const std::function<bool(std::size_t byte_start)>& f);

// The Yjs byte form of a relative position as peers read it: ycrdt's
// encoding (a variant byte, 0 item, 1 root name, 2 type id; the id or the
// name; the association as a signed variable-length integer) with a client
// limited to its low 53 bits. An item is written in preference to the root
// name set beside it, a type id to a name, and a position with neither as
// the unnamed root's end.
std::vector<std::uint8_t> relative_position_bytes(const ycrdt::RelativePosition& pos);

// The bytes of the position (association "after") at a UTF-16 offset of the
// target's text, or the failure message of the position lookup.
SurfaceResult<std::vector<std::uint8_t>> encode_relative_position(const TextTarget& target, std::uint32_t offset);

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding.
std::string base64_padded(const std::vector<std::uint8_t>& bytes);

}  // namespace qm::anchors
