// Values of the surface documents: how the protocol's JSON values become
// the CRDT library's plain values (Any) and back, and the display texts that
// messages and views show (`json_text`, `render_value_text`, `float_text`,
// `collapse_whitespace`).
//
// Numbers and other peers. Most other clients of a room are JavaScript, which
// reads the document's integers through lib0: a varint or a float becomes a
// Number, a 64-bit bigint becomes a BigInt (which JSON.stringify refuses). So
// a client's integer text becomes an Integer only while JavaScript can hold
// it exactly (|n| <= 2^53); an integer text beyond that becomes a Real, as
// JavaScript's own JSON.parse would make it. Reals stay reals, so "2.0" reads
// back as 2.0 and "2" as 2.
//
// Reading back. JavaScript writes every integer from 2^31 up in magnitude as
// a float, and the library reads a float holding a whole number from 2^31 to
// 2^53 in magnitude as an integer: a timestamp written by a JavaScript client
// (Date.now()) shows as 1712345678901, on every daemon of the room, also once
// a service that keeps a Yjs document has re-encoded the daemon's own
// varints. Any other float reads as a real (a stored 3.0 stays 3.0), so a
// real text whose value is such a whole number ("3000000000.0") is stored as
// the integer every replica will read. The library writes our own integers
// as varints (all but +-2^53 itself, which goes as a float). A peer's BigInt
// reads as an integer and stays a BigInt when a record holding it is written
// back unchanged.
#pragma once

#include "qm/json/value.hpp"

#include "ycrdt/any.hpp"
#include "ycrdt/doc.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qm::surfaces {

// Member `key` of a record, or nullptr when absent.
const json::Value* member(const json::Object& record, std::string_view key);

// An ASCII letter or digit.
bool is_ascii_alnum(unsigned char c);

// A lower-case ASCII letter or a digit: what the ids of pages, versions and
// posts are made of.
bool is_lower_alnum(char c);

// JSON to plain value. Never fails: an unreadable or overflowing number is
// the real 0.0.
ycrdt::Any json_to_any(const json::Value& value);

// Plain value to JSON: undefined and non-finite reals are null, bytes are an
// array of 0..255, reals are written with a decimal point or an exponent.
json::Value any_to_json(const ycrdt::Any& value);

// A value read out of a shared type: a plain value as above; a nested shared
// type through its own conversion (text -> string, map -> object,
// array -> array, XML -> markup string); a subdocument as {}.
json::Value value_to_json(const ycrdt::Txn& txn, const ycrdt::Value& value);

// The readable JSON text of a value, pure ASCII: ", " between members, ": "
// after keys, numbers normalised (1.50 -> 1.5, 1e2 -> 100.0), every character
// outside U+0020..U+007E escaped (\uXXXX in lower-case hex, surrogate pairs
// above U+FFFF).
std::string json_text(const json::Value& value);

// The display text of a value inside messages: None, True, False, integers
// in decimal, other numbers by `float_text`, strings quoted by repr_quote,
// [a, b] and {'k': v}.
std::string render_value_text(const json::Value& value);

// The display text of a double: nan, inf, -inf, 0.0, -0.0, plain decimal
// with at least ".0" for decimal exponents -4..15, else d.ddde+XX.
std::string float_text(double x);

// The words of the text (split at Unicode White_Space and U+001C..U+001F)
// joined by single spaces.
std::string collapse_whitespace(std::string_view text);

// Unicode scalar values of a UTF-8 text: the bytes that are not continuation
// bytes (0x80..0xBF).
std::size_t char_count(std::string_view text);

// A member of a surface record read as a double where records are compared
// or sorted: the number's value, or 0 when the member is absent, is not a
// number, or does not read as a finite double (1e400). `member` may be null.
double record_number(const json::Value* member);

// The smallest integer above the finite `x` that a double holds: its integer
// part plus one, or, where doubles are too sparse for that to be larger
// (beyond 2^53), the next double up, so that counters kept in documents
// (element versions, stage sequence numbers) always increase. Written as a
// JSON integer (exact digits, no exponent); none when no finite double is
// above it.
std::optional<json::Value> next_integer_above(double x);

// The total order of doubles (-0.0 before 0.0), for sorting records. Only
// finite values reach it.
bool total_order_less(double a, double b);

}  // namespace qm::surfaces
