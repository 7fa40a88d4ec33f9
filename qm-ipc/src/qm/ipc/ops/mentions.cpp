// Line diff, the mention rule and awareness peers; see mentions.hpp.
#include "qm/ipc/ops/mentions.hpp"

#include <unordered_map>

#include "qm/unicode/case.hpp"
#include "qm/unicode/utf8.hpp"
#include "qm/unicode/whitespace.hpp"

namespace qm::ipc {

namespace {

bool is_word_char(char32_t cp) { return cp == U'_' || unicode::is_alphanumeric(cp); }

// The character that ends right before byte `pos` (pos > 0) of valid UTF-8.
char32_t char_before(std::string_view s, std::size_t pos) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the character's first byte. For "é@"
  // and `pos` 2 it starts at byte 1, sees a continuation byte and decodes from byte 0.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return unicode::decode_at(s, start).cp;
}

// Whether the occurrence of a needle at [begin, end) of `line` stands as a
// word of its own.
bool stands_alone(std::string_view line, std::size_t begin, std::size_t end) {
  if (begin > 0 && is_word_char(char_before(line, begin))) return false;
  if (end >= line.size()) return true;
  const unicode::Char after = unicode::decode_at(line, end);
  if (is_word_char(after.cp)) return false;
  // Punctuation that may also join a longer name needs one more character of lookahead: "@ann."
  // and "@ann. Hi" mention ann, "@ann.lee" does not.
  if (after.cp == U'-' || after.cp == U'.' || after.cp == U':') {
    const std::size_t next = end + after.size;
    if (next < line.size() && is_word_char(unicode::decode_at(line, next).cp)) return false;
  }
  return true;
}

}  // namespace

// The views point into `text`, which must outlive the result.
std::vector<std::string_view> meaningful_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    std::string_view line;
    if (feed == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, feed - start);
      // Only a carriage return before a line feed goes; a last line "a\r" without a feed keeps it
      // and so differs from "a".
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = feed + 1;
    }
    if (!unicode::trim(line, unicode::Space::unicode).empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string_view> added_lines(std::string_view before, std::string_view now) {
  std::unordered_map<std::string_view, std::size_t> counts;
  for (std::string_view line : meaningful_lines(before)) ++counts[line];
  std::vector<std::string_view> added;
  // Each match uses up one count. With "a", "b" before and "b", "a", "a" now, the first two lines
  // are paid for and the second "a" is added.
  for (std::string_view line : meaningful_lines(now)) {
    auto it = counts.find(line);
    if (it != counts.end() && it->second > 0) {
      --it->second;
    } else {
      added.push_back(line);
    }
  }
  return added;
}

bool line_mentions(std::string_view line, const std::vector<std::string>& names) {
  const std::string lower = unicode::to_lower(line);
  for (const std::string& name : names) {
    const std::size_t first = name.find_first_not_of('@');
    if (first == std::string::npos) continue;
    const std::string needle = unicode::to_lower("@" + name.substr(first));
    // A rejected occurrence does not end the search: in "@anna @ann" the match at 0 fails on the
    // following "a", and the one at 6 counts.
    for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + needle.size())) {
      if (stands_alone(lower, at, at + needle.size())) return true;
    }
  }
  return false;
}

std::map<std::string, json::Value> peers_by_who(const std::vector<json::Value>& users) {
  std::map<std::string, json::Value> peers;
  for (const json::Value& user : users) {
    std::string who;
    // A `userId` that is present but not a text still shuts out `name`: such a user is filed under
    // the empty text, where several of them replace one another.
    if (const json::Value* id = user.find("userId")) {
      if (const std::string* text = id->as_string()) who = *text;
    } else if (const std::string* name = user.find_string("name")) {
      who = *name;
    }
    peers.insert_or_assign(std::move(who), user);
  }
  return peers;
}

}  // namespace qm::ipc
