// Comment anchors: the quote search, the mapping of a match to document
// offsets, and the byte form of relative positions; see anchor.hpp.
#include "qm/anchors/anchor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "qm/json/fill.hpp"
#include "qm/surfaces/text_position.hpp"
#include "ycrdt/relative_position.hpp"
#include "qm/unicode/utf8.hpp"

namespace qm::anchors {

using surfaces::fail;

json::Value CommentAnchor::to_json() const {
  json::Value out = json::Value::object();
  out.set("end", json::Value(end));
  out.set("nth", json::Value(nth));
  out.set("quote", json::Value(quote));
  out.set("start", json::Value(start));
  return out;
}

void for_each_occurrence(std::string_view text, std::string_view quote,
                         const std::function<bool(std::size_t byte_start)>& f) {
  const std::size_t m = quote.size();
  if (m == 0 || m > text.size()) return;
  // Knuth-Morris-Pratt: border[i] is the length of the longest proper
  // prefix of quote[0..i] that is also its suffix. After a full match the
  // search goes on from the match's longest border, which is exactly where
  // an overlapping occurrence could begin; no byte of the text is looked at
  // twice more than a constant number of times.
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && quote[i] != quote[k]) k = border[k - 1];
    if (quote[i] == quote[k]) ++k;
    border[i] = k;
  }
  const char first = quote[0];
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (k == 0 && text[i] != first) {
      // Nothing matched so far: jump to the next byte that can begin a match.
      const void* next = std::memchr(text.data() + i, first, text.size() - i);
      if (next == nullptr) return;
      i = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
    }
    while (k > 0 && text[i] != quote[k]) k = border[k - 1];
    if (text[i] == quote[k]) ++k;
    if (k == m) {
      if (!f(i + 1 - m)) return;
      k = border[m - 1];
    }
  }
}

std::vector<std::uint8_t> relative_position_bytes(const ycrdt::RelativePosition& pos) {
  // ycrdt writes a position as it holds it; the anchors go to peers that
  // read ids as JavaScript numbers, so only the low 53 bits of a client
  // travel, and a position always has one of the three forms.
  constexpr std::uint64_t low53 = (std::uint64_t{1} << 53) - 1;
  ycrdt::RelativePosition out;
  out.assoc = pos.assoc;
  if (pos.item) {
    out.item = ycrdt::ID{static_cast<std::uint64_t>(pos.item->client) & low53, pos.item->clock};
  } else if (pos.type) {
    out.type = ycrdt::ID{static_cast<std::uint64_t>(pos.type->client) & low53, pos.type->clock};
  } else {
    // The end of a root text (an unnamed position has no other form).
    out.tname = pos.tname.value_or(std::string());
  }
  return ycrdt::encode_relative_position(out);
}

SurfaceResult<std::vector<std::uint8_t>> encode_relative_position(const TextTarget& target, std::uint32_t offset) {
  auto pos = surfaces::relative_position_at(target.txn, target.text, target.root_name, offset);
  if (!pos) return pos.error();
  return relative_position_bytes(*pos);
}

std::string base64_padded(const std::vector<std::uint8_t>& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

namespace {

// The searched text: the live string runs of the root, concatenated, and
// where each run sits both in that text (bytes) and in the document (UTF-16
// units, which also count embedded objects).
struct SearchedText {
  struct Run {
    std::size_t byte;
    std::uint64_t doc_units;
  };
  std::string text;
  std::vector<Run> runs;

  // The document offset of the character at (or, for `at_end`, just after
  // the character ending at) byte `b` of the text.
  std::uint64_t doc_offset(std::size_t b, bool at_end) const {
    // The run that holds the character: the last one starting at or before
    // it (for an end, at or before its last byte).
    const std::size_t probe = at_end ? b - 1 : b;
    auto it = std::upper_bound(runs.begin(), runs.end(), probe, [](std::size_t v, const Run& r) { return v < r.byte; });
    const Run& run = *std::prev(it);
    return run.doc_units + unicode::utf16_length(std::string_view(text).substr(run.byte, b - run.byte));
  }
};

SearchedText assemble(const TextTarget& target) {
  SearchedText out;
  std::uint64_t doc_units = 0;
  target.text.for_each_item(target.txn, [&](const ycrdt::ItemView& item) {
    if (item.deleted || !item.countable) return;
    if (!item.text.empty()) {
      out.runs.push_back({out.text.size(), doc_units});
      out.text.append(item.text);
    }
    doc_units += item.length;
  });
  return out;
}

// The occurrence asked for: none, an index, or a negative number that can
// only be refused.
struct Wanted {
  std::optional<std::uint64_t> index;
  std::optional<std::int64_t> negative;
};

SurfaceResult<CommentAnchor> anchor_wanted(const TextTarget& target, std::string_view quote, const Wanted& wanted_nth) {
  const std::optional<std::uint64_t>& nth = wanted_nth.index;
  const SearchedText searched = assemble(target);
  if (quote.empty()) return fail("a comment needs the text it is on: the quote is empty");
  const std::size_t chars = unicode::char_count(quote);
  if (chars > MAX_QUOTE_CHARS) {
    return fail(qm::fill("the quote is {} chars; a comment anchors to at most {} \u2014 quote less of the passage", chars,
                         MAX_QUOTE_CHARS));
  }
  const std::string_view excerpt = unicode::take_chars(quote, QUOTE_EXCERPT_CHARS);

  // Only the wanted occurrence is kept; the count is complete unless the
  // wanted one was found (then nothing further is needed).
  const std::uint64_t wanted = nth.value_or(0);
  std::uint64_t count = 0;
  std::optional<std::size_t> chosen;
  for_each_occurrence(searched.text, quote, [&](std::size_t byte_start) {
    if (count == wanted) chosen = byte_start;
    ++count;
    return !(nth && chosen);
  });
  if (count == 0) return fail(qm::fill("the quoted text is not in the document: {}", excerpt));
  if (wanted_nth.negative) {
    return fail(qm::fill("--nth {}, but {} occurs {} time(s)", *wanted_nth.negative, excerpt, count));
  }
  if (!nth) {
    if (count > 1) {
      return fail(qm::fill("{} occurs {} times; pass --nth 0..{} (0 is the first) or quote more of the passage", excerpt,
                           count, count - 1));
    }
  } else if (!chosen) {
    return fail(qm::fill("--nth {}, but {} occurs {} time(s)", *nth, excerpt, count));
  }

  // Offsets in the document, which counts embedded objects the search does
  // not see: each end is placed beside its own character.
  const std::uint64_t start = searched.doc_offset(*chosen, false);
  const std::uint64_t end = searched.doc_offset(*chosen + quote.size(), true);
  const std::uint32_t length = target.text.length(target.txn);
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  if (start > u32_max || end > u32_max || end > length) {
    return fail(qm::fill("anchor range {}:{} is outside the text ({} units)", start, end, length));
  }
  auto start_bytes = encode_relative_position(target, static_cast<std::uint32_t>(start));
  if (!start_bytes) return start_bytes.error();
  auto end_bytes = encode_relative_position(target, static_cast<std::uint32_t>(end));
  if (!end_bytes) return end_bytes.error();

  CommentAnchor anchor;
  anchor.start = base64_padded(*start_bytes);
  anchor.end = base64_padded(*end_bytes);
  anchor.quote = std::string(quote);
  anchor.nth = wanted;
  return anchor;
}

}  // namespace

SurfaceResult<CommentAnchor> anchor_quote(const TextTarget& target, std::string_view quote,
                                          std::optional<std::uint64_t> nth) {
  return anchor_wanted(target, quote, Wanted{nth, std::nullopt});
}

SurfaceResult<CommentAnchor> anchor_quote_signed(const TextTarget& target, std::string_view quote,
                                                 std::optional<std::int64_t> nth) {
  if (nth && *nth < 0) return anchor_wanted(target, quote, Wanted{std::nullopt, nth});
  if (nth) return anchor_wanted(target, quote, Wanted{static_cast<std::uint64_t>(*nth), std::nullopt});
  return anchor_wanted(target, quote, Wanted{});
}

}  // namespace qm::anchors
