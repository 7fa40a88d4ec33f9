// UTF-8 decoding with maximal-subpart replacement.
#include "qm/unicode/utf8.hpp"

namespace qm::unicode {

// Decodes and encodes UTF-8, and measures and cuts text in characters, bytes and UTF-16 units.
// Everything that walks UTF-8 steps with decode_at, directly or through for_each_char, and
// advances by the size it returns; that shared step makes counts, offsets and conversions agree on
// ill-formed input. The size is at least 1, so each walk ends. In the other direction append_utf8
// is the single encoder, and it replaces values that are not scalar values. The functions keep no
// state between calls.
Char decode_at(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  // Expected length and the allowed range of the second byte (Unicode's
  // table of well-formed byte sequences); later bytes are always 80..BF.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // E0 followed by less than A0 would be an overlong form of a value below U+0800; ED followed
    // by more than 9F would be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    // Keeps four-byte results within U+10000 to U+10FFFF: F0 needs at least 90 next, F4 at most
    // 8F.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {replacement_character, 1, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    const unsigned char lo_i = i == 1 ? lo : 0x80;
    const unsigned char hi_i = i == 1 ? hi : 0xBF;
    // The length test comes first so that a cut-off sequence is not read past its end. E2 82 41
    // fails at i = 2 and covers two bytes, leaving 41 to be decoded as "A"; E0 80 fails at i = 1,
    // so the 80 becomes a second replacement.
    if (i >= left || p[i] < lo_i || p[i] > hi_i) {
      // The lead and the continuation bytes read so far form one maximal subpart.
      return {replacement_character, static_cast<std::uint8_t>(i), false};
    }
    // For E2 82 AC, cp goes 2, 0x82, 0x20AC.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return {cp, static_cast<std::uint8_t>(need), true};
}

std::size_t valid_up_to(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Shortcut for ASCII, which needs no decoding.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Char c = decode_at(s, pos);
    if (!c.valid) break;
    pos += c.size;
  }
  return pos;
}

bool is_valid_utf8(std::string_view s) { return valid_up_to(s) == s.size(); }

void append_utf8(std::string& out, char32_t cp) {
  // Done before the length is chosen, so a replaced value is written as the three bytes of U+FFFD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = replacement_character;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

std::string to_utf8_lossy(std::string_view s) {
  const std::size_t good = valid_up_to(s);
  if (good == s.size()) return std::string(s);
  std::string out(s.substr(0, good));
  // Only a starting size: one bad byte becomes three, so the result can outgrow it and the string
  // then reallocates.
  out.reserve(s.size() + 8);
  for (std::size_t pos = good; pos < s.size();) {
    const Char c = decode_at(s, pos);
    if (c.valid) out.append(s.data() + pos, c.size);
    else append_utf8(out, replacement_character);
    pos += c.size;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for_each_char(s, [&](Char) { ++n; });
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for_each_char(s, [&](Char c) { n += utf16_width(c.cp); });
  return n;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += decode_at(s, pos).size;
  return pos;
}

// The result points into the caller's text, so it must not outlive it.
std::string_view take_chars(std::string_view s, std::size_t n) { return s.substr(0, byte_offset_of_char(s, n)); }

std::size_t utf16_offset_of_byte(std::string_view s, std::size_t byte) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Char c = decode_at(s, pos);
    // With "a" followed by U+1F600 (five bytes), byte 4 gives 1 unit and byte 5 gives 3.
    if (pos + c.size > byte) break;
    units += utf16_width(c.cp);
    pos += c.size;
  }
  return units;
}

// For "a", U+1F600, "b" (six bytes): units 1 gives byte 1, units 2 gives byte 1 with inside_pair
// set, units 3 gives byte 5. Units 4 leaves the loop and gives byte 6, not past the end; units 5
// sets past_end.
Utf16Position byte_offset_of_utf16(std::string_view s, std::size_t units) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    if (seen == units) return {pos, false, false};
    const Char c = decode_at(s, pos);
    const std::size_t w = utf16_width(c.cp);
    if (seen + w > units) return {pos, true, false};
    seen += w;
    pos += c.size;
  }
  return {s.size(), false, units > seen};
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: a character never needs more UTF-16 units than it covers bytes.
  out.reserve(s.size());
  for_each_char(s, [&](Char c) {
    if (c.cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      const char32_t v = c.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c.cp));
    }
  });
  return out;
}

std::string from_utf16_lossy(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    // Only a high surrogate directly followed by a low one is joined, and the extra increment
    // skips the second half. Otherwise just this unit is consumed and the next is judged on its
    // own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

}  // namespace qm::unicode
