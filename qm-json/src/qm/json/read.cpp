// A recursive-descent reader. Recursion depth is bounded by max_depth, so
// hostile nesting cannot exhaust the stack.
#include "qm/json/read.hpp"

#include "qm/json/number.hpp"
#include "qm/unicode/utf8.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace qm::json {
namespace {

// Turns one JSON text into an owned Value tree in a single forward pass. run() starts value(),
// which picks a parser by the first byte; array() and object() call value() again for their
// members. All of them share the cursor pos_ and follow one convention: true means the item was
// consumed and pos_ stands just after it, false means err_ is filled in and every caller must
// return at once without parsing on. Strings and numbers are copied out, so the result does not
// refer to the input text.
class Reader {
 public:
  Reader(std::string_view text, ReadOptions options) : s_(text), opt_(options) {}

  Result<Value> run() {
    skip_ws();
    Value v;
    if (!value(v, 0)) return take_error();
    skip_ws();
    // Only whitespace may follow the value, so "1 2" fails here at the 2.
    if (pos_ != s_.size()) {
      fail("unexpected " + describe_here() + " after the JSON value");
      return take_error();
    }
    return v;
  }

 private:
  std::string_view s_;
  ReadOptions opt_;
  // Never exceeds s_.size(): each advance follows a check that the bytes are there. The
  // subtractions s_.size() - pos_ further down rely on this, as they are unsigned.
  std::size_t pos_ = 0;
  // Meaningful only after a parser method has returned false. take_error() moves it out, so it can
  // be fetched once.
  Error err_;

  Error take_error() { return std::move(err_); }

  bool at_end() const { return pos_ >= s_.size(); }
  // Requires !at_end(). The unsigned result makes comparisons such as c >= 0x80 work where plain
  // char is signed.
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skip_ws() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // "character 'x'" for printable ASCII, "byte 0xNN" otherwise, "end of input" at the end.
  std::string describe_here() const {
    if (at_end()) return "end of input";
    const unsigned char c = peek();
    // Starts at 0x21, so a space is named as byte 0x20 instead of appearing as an invisible
    // character between quotes.
    if (c >= 0x21 && c < 0x7f) return std::string("character '") + static_cast<char>(c) + "'";
    static const char hex[] = "0123456789abcdef";
    return std::string("byte 0x") + hex[c >> 4] + hex[c & 15];
  }

  bool fail(std::string what) { return fail_at(std::move(what), pos_); }

  bool fail_at(std::string what, std::size_t at) {
    std::size_t line = 1, col = 1;
    const std::size_t end = at < s_.size() ? at : s_.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    err_.message = what + " at line " + std::to_string(line) + " column " + std::to_string(col);
    err_.offset = at;
    return false;
  }

  bool value(Value& out, std::size_t depth) {
    if (at_end()) return fail("unexpected end of input where a value was expected");
    switch (peek()) {
      // Depth grows only here, on entering a container. The top value has depth 0 and its
      // container depth 1, so max_depth 128 admits 128 nested levels, and max_depth 0 admits
      // scalars only.
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't': return literal("true", Value(true), out);
      case 'f': return literal("false", Value(false), out);
      case 'n': return literal("null", Value(nullptr), out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail("unexpected " + describe_here() + " where a value was expected");
    }
  }

  bool literal(std::string_view word, Value v, Value& out) {
    // substr shortens itself near the end of the text, so a cut-off "tru" compares unequal without
    // reading past the end. What follows the word is left to the caller: in "truex" the x is
    // reported as unexpected.
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal (expected " + std::string(word) + ")");
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar while advancing, then stores the text itself instead of a converted value.
  // Large integers and long fractions therefore keep all their digits until someone asks for a
  // particular type.
  bool number(Value& out) {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end() || !digit(peek())) return fail("invalid number: expected a digit");
    if (peek() == '0') {
      ++pos_;
      // A zero must be the whole integer part. Without this test "01" would stop after the 0 and
      // give a less helpful message about an unexpected character.
      if (!at_end() && digit(peek())) return fail("invalid number: leading zero");
    } else {
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !digit(peek())) return fail("invalid number: expected a digit after the decimal point");
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) return fail("invalid number: expected a digit in the exponent");
      while (!at_end() && digit(peek())) ++pos_;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (opt_.finite_numbers && past_double_range(text)) {
      // Number texts are ASCII: a cut by bytes is a cut by characters.
      const std::string shown = text.size() > NUMBER_ECHO_CHARS
                                    ? std::string(text.substr(0, NUMBER_ECHO_CHARS)) + "\u2026"
                                    : std::string(text);
      // pos_ is already past the number, so the error is placed at its first character instead.
      return fail_at("the number " + shown + " is past the range of a double", start);
    }
    out = Value(Number{std::string(text)});
    return true;
  }

  static constexpr std::size_t NUMBER_ECHO_CHARS = 64;

  // The largest double is about 1.8e308: a number whose first significant
  // digit stands for 10^309 or more is past it, one below 10^308 within it;
  // only the numbers in between are converted to find out. So a number of
  // millions of digits is judged by counting, not converted.
  static bool past_double_range(std::string_view text) {
    // Traces: "123e307" counts three digits, becomes magnitude 2 and ends at 309, so it is out of
    // range. "1e308" ends at 308 and is converted, which gives a finite value.
    std::size_t i = text.front() == '-' ? 1 : 0;
    // The decimal exponent of the first significant digit, saturated.
    constexpr std::int64_t cap = std::int64_t{1} << 40;
    std::int64_t magnitude = 0;
    bool significant = false;
    for (; i < text.size() && digit(static_cast<unsigned char>(text[i])); ++i) {
      significant = significant || text[i] != '0';
      if (significant && magnitude < cap) ++magnitude;
    }
    --magnitude;  // "123" is 1.23 x 10^2
    if (i < text.size() && text[i] == '.') {
      // "0.00123" is 1.23 x 10^-3: each zero before the first significant
      // digit lowers the exponent by one more.
      for (++i; i < text.size() && digit(static_cast<unsigned char>(text[i])); ++i) {
        if (significant) continue;
        if (text[i] != '0') {
          significant = true;
        } else if (magnitude > -cap) {
          --magnitude;
        }
      }
    }
    if (!significant) return false;  // zero, whatever its exponent
    if (i < text.size()) {
      ++i;  // 'e' or 'E'
      // Reading one character after the 'e' is within bounds because the grammar requires at least
      // one digit in the exponent.
      const bool negative = text[i] == '-';
      if (text[i] == '+' || text[i] == '-') ++i;
      std::int64_t exponent = 0;
      for (; i < text.size(); ++i) {
        // Stops growing once it reaches 2^40, so an exponent of any length neither overflows nor
        // changes sign.
        if (exponent < cap) exponent = exponent * 10 + (text[i] - '0');
      }
      magnitude += negative ? -exponent : exponent;
    }
    if (magnitude >= 309) return true;
    if (magnitude < 308) return false;
    // Saturating turns an overflow into infinity, which is what the next line tests. In this band
    // 1.7976931348623157e308 stays finite and 1.7976931348623159e308 does not.
    const auto value = number_to_double(text, DoubleRange::saturate);
    return value && std::isinf(*value);
  }

  bool array(Value& out, std::size_t depth) {
    // Checked before anything is consumed or any member is read, so the recursion stops at the
    // limit and the error points at the opening bracket.
    if (depth > opt_.max_depth) return fail("nesting deeper than " + std::to_string(opt_.max_depth) + " levels");
    ++pos_;  // '['
    Array items;
    skip_ws();
    // The empty array is recognised only here, before the loop. After a comma the loop demands a
    // value, so "[1,]" fails at the bracket.
    if (!at_end() && peek() == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      skip_ws();
      Value item;
      // Passes its own depth unchanged, since value() adds the level when the element is itself a
      // container.
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return fail("unexpected end of input inside an array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      return fail("expected ',' or ']' after an array element, found " + describe_here());
    }
    out = Value(std::move(items));
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > opt_.max_depth) return fail("nesting deeper than " + std::to_string(opt_.max_depth) + " levels");
    ++pos_;  // '{'
    Object members;
    skip_ws();
    // As in array(), only an empty object may close here; after a comma a key is required, so a
    // trailing comma is refused.
    if (!at_end() && peek() == '}') {
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("unexpected end of input inside an object");
      if (peek() != '"') return fail("expected a string key, found " + describe_here());
      std::string key;
      // string() expects pos_ on the opening quote, which the check above has just established.
      // Keys thus get the same escape and UTF-8 checks as string values.
      if (!string(key)) return false;
      skip_ws();
      if (at_end() || peek() != ':') return fail("expected ':' after an object key, found " + describe_here());
      ++pos_;
      skip_ws();
      Value item;
      if (!value(item, depth)) return false;
      members.insert_or_assign(std::move(key), std::move(item));  // the last duplicate wins
      skip_ws();
      if (at_end()) return fail("unexpected end of input inside an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      return fail("expected ',' or '}' after an object member, found " + describe_here());
    }
    out = Value(std::move(members));
    return true;
  }

  static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a byte that is no hex digit; hex4 tests for it before using the value.
    return -1;
  }

  // Four hex digits at pos_; advances past them.
  bool hex4(std::uint32_t& out) {
    if (s_.size() - pos_ < 4) return fail("unexpected end of input inside a \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(static_cast<unsigned char>(s_[pos_ + static_cast<std::size_t>(i)]));
      // pos_ has not moved yet and stands just after the u, so pos_ - 2 is the backslash that
      // began this escape.
      if (h < 0) return fail_at("invalid \\u escape", pos_ - 2);
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    out = v;
    return true;
  }

  // Appends the decoded content to out, which callers pass in empty. The loop alternates between
  // copying a run of plain bytes and dealing with the one byte that ended it: the closing quote, a
  // control character, a non-ASCII character or an escape.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the run of plain bytes in one go.
      const std::size_t run = pos_;
      while (!at_end()) {
        const unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (at_end()) return fail("unexpected end of input inside a string");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // This includes raw tabs and line breaks, which JSON allows in strings only as escapes.
      if (c < 0x20) return fail("unescaped control character in a string");
      if (c >= 0x80) {
        const unicode::Char ch = unicode::decode_at(s_, pos_);
        if (!ch.valid) return fail("invalid UTF-8 in a string");
        // The bytes are copied as they came, since a valid character needs no re-encoding.
        out.append(s_.data() + pos_, ch.size);
        pos_ += ch.size;
        continue;
      }
      // Backslash escape.
      const std::size_t esc = pos_;
      ++pos_;
      if (at_end()) return fail("unexpected end of input inside a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is legal only as the second half of a pair, which the branch below
          // consumes; one met here has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone surrogate in a \\u escape", esc);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            // The length test comes first, so the two lookups stay inside the text.
            if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail_at("lone surrogate in a \\u escape", esc);
            pos_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_at("lone surrogate in a \\u escape", esc);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          unicode::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail_at("invalid escape in a string", esc);
      }
    }
  }
};

}  // namespace

// Each call builds its own Reader, so calls share no state, and text has to stay alive only until
// parse returns.
Result<Value> parse(std::string_view text, ReadOptions options) { return Reader(text, options).run(); }

}  // namespace qm::json
