// The HTML outline and its character references; see html.hpp.
#include "qm/surfaces/html.hpp"

#include "qm/protocol/text.hpp"
#include "qm/surfaces/values.hpp"
#include "qm/unicode/utf8.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qm::surfaces {

namespace {

// Titles, headings and topic texts keep this many characters.
constexpr std::size_t DISPLAY_CHARS = 80;

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// `text` equals `lower_name` with ASCII letters compared without case.
bool same_ascii_lower(std::string_view text, std::string_view lower_name) {
  if (text.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != lower_name[i]) return false;
  return true;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct NamedReference {
  std::string_view name;
  char32_t cp;
};

constexpr std::array<NamedReference, 20> named_references{{
    {"lt", U'<'},         {"gt", U'>'},          {"amp", U'&'},         {"quot", U'"'},
    {"apos", U'\''},      {"nbsp", 0x00A0},      {"copy", 0x00A9},      {"reg", 0x00AE},
    {"times", 0x00D7},    {"middot", 0x00B7},    {"trade", 0x2122},     {"bull", 0x2022},
    {"euro", 0x20AC},     {"mdash", 0x2014},     {"ndash", 0x2013},     {"lsquo", 0x2018},
    {"rsquo", 0x2019},    {"ldquo", 0x201C},     {"rdquo", 0x201D},     {"hellip", 0x2026},
}};

bool is_void_element(std::string_view name) {
  static constexpr std::string_view voids[] = {"area",  "base", "br",   "col",    "embed", "hr",  "img",
                                               "input", "link", "meta", "source", "track", "wbr"};
  for (std::string_view v : voids)
    if (name == v) return true;
  return false;
}

// Elements whose content is never part of a title, heading or topic.
bool is_skipped_element(std::string_view name) {
  return name == "script" || name == "style" || name == "svg" || name == "template" || name == "noscript";
}

// Where "</" followed by `tag` (ASCII letters in any case) starts at or
// after `from`; npos when it does not.
std::size_t find_end_tag(std::string_view text, std::size_t from, std::string_view tag) {
  for (std::size_t at = text.find("</", from); at != npos; at = text.find("</", at + 1)) {
    if (text.size() - at - 2 < tag.size()) return npos;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) same = lower(text[at + 2 + i]) == tag[i];
    if (same) return at;
  }
  return npos;
}

// An attribute as a tag gives it: absent, present without a value, or a value.
using Attribute = std::optional<std::optional<std::string>>;

struct OpenTag {
  std::string name;
  Attribute cls, id, topic;
  bool self_closing = false;
  bool complete = false;
  std::size_t end = 0;  // just past the tag
};

// Reads the open tag whose "<" is at `lt` (a letter follows it).
OpenTag read_open_tag(std::string_view text, std::size_t lt) {
  OpenTag tag;
  const std::size_t n = text.size();
  std::size_t i = lt + 1;
  while (i < n && text[i] != '\0' && !is_blank(text[i]) && text[i] != '/' && text[i] != '>') ++i;
  tag.name = lowered(text.substr(lt + 1, i - lt - 1));
  for (;;) {
    while (i < n && (is_blank(text[i]) || (text[i] == '/' && (i + 1 == n || text[i + 1] != '>')))) ++i;
    if (i == n) return tag;
    if (text[i] == '/') {  // "/>"
      tag.self_closing = true;
      tag.complete = true;
      tag.end = i + 2;
      return tag;
    }
    if (text[i] == '>') {
      tag.complete = true;
      tag.end = i + 1;
      return tag;
    }
    const std::size_t name_start = i++;
    while (i < n && !is_blank(text[i]) && text[i] != '/' && text[i] != '=' && text[i] != '>') ++i;
    // Only three attributes matter; the others are read past without
    // building their names or values.
    Attribute* wanted = nullptr;
    const std::string_view name = text.substr(name_start, i - name_start);
    if (same_ascii_lower(name, "class")) {
      wanted = &tag.cls;
    } else if (same_ascii_lower(name, "id")) {
      wanted = &tag.id;
    } else if (same_ascii_lower(name, "data-topic")) {
      wanted = &tag.topic;
    }
    std::size_t after_name = i;
    while (i < n && is_blank(text[i])) ++i;
    std::optional<std::string> value;
    if (i < n && text[i] == '=') {
      while (i < n && text[i] == '=') ++i;
      while (i < n && is_blank(text[i])) ++i;
      if (i == n) return tag;  // "=" at the end: an empty value, and no end to the tag
      std::string_view raw;
      if (text[i] == '"' || text[i] == '\'') {
        const std::size_t close = text.find(text[i], i + 1);
        if (close == npos) return tag;
        raw = text.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        const std::size_t start = i;
        while (i < n && !is_blank(text[i]) && text[i] != '>') ++i;
        raw = text.substr(start, i - start);
      }
      if (wanted) value = decode_html_entities(raw);
    } else {
      i = after_name;
    }
    if (wanted) *wanted = std::move(value);
  }
}

struct Slide {
  json::Value id;
  std::optional<std::string> title;
  json::Array topics;
};

struct OpenElement {
  std::string name;
  std::optional<std::size_t> slide;  // the slide this element started
  std::size_t first_piece = 0;       // the text pieces gathered since it opened start here
  std::optional<std::string> topic;
  bool heading = false;
  bool slides_container = false;  // its classes include "slides"
  bool shows_text = false;        // its display text may be shown (a heading, or a topic in a slide)
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  json::Value run() {
    scan();
    json::Value out = json::Value::object();
    if (slides_.empty()) {
      out.set("headings", json::Value(std::move(headings_)));
      out.set("kind", json::Value("page"));
      return out;
    }
    json::Array slides;
    slides.reserve(slides_.size());
    for (std::size_t i = 0; i < slides_.size(); ++i) {
      json::Value slide = json::Value::object();
      slide.set("id", std::move(slides_[i].id));
      slide.set("n", json::Value(i + 1));
      slide.set("title", slides_[i].title ? json::Value(std::move(*slides_[i].title)) : json::Value(nullptr));
      slide.set("topics", json::Value(std::move(slides_[i].topics)));
      slides.push_back(std::move(slide));
    }
    out.set("kind", json::Value("deck"));
    out.set("slides", json::Value(std::move(slides)));
    return out;
  }

 private:
  void scan() {
    const std::size_t n = text_.size();
    std::size_t p = 0;
    while (p <= n) {
      if (!raw_tag_.empty()) {
        const std::size_t q = find_end_tag(text_, p, raw_tag_);
        if (q == npos) return;
        raw_tag_.clear();
        p = q;
      }
      const std::size_t lt = text_.find('<', p);
      if (lt != p) add_markup_text(text_.substr(p, lt == npos ? npos : lt - p));
      if (lt == npos) return;
      const char next = lt + 1 < n ? text_[lt + 1] : '\0';
      if (lt + 1 < n && is_letter(next)) {
        if (!open_tag(lt, p)) return;
      } else if (next == '/' && lt + 1 < n) {
        const std::size_t gt = text_.find('>', lt);
        if (gt == npos) return;
        if (lt + 2 < gt && is_letter(text_[lt + 2])) {
          std::size_t e = lt + 2;
          while (e < gt && text_[e] != '\0' && !is_blank(text_[e]) && text_[e] != '/') ++e;
          close_element(lowered(text_.substr(lt + 2, e - lt - 2)));
        }
        p = gt + 1;
      } else if (text_.substr(lt, 4) == "<!--") {
        const std::size_t end = text_.find("-->", lt + 4);
        if (end == npos) return;
        p = end + 3;
      } else if ((next == '!' || next == '?') && lt + 1 < n) {
        const std::size_t gt = text_.find('>', lt);
        if (gt == npos) return;
        p = gt + 1;
      } else {
        add_text("<");
        p = lt + 1;
      }
    }
  }

  // Reads and applies the open tag at lt; false when the tag runs to the
  // end of the text (its rest became text and the scan is over).
  bool open_tag(std::size_t lt, std::size_t& p) {
    OpenTag tag = read_open_tag(text_, lt);
    if (!tag.complete) {
      add_markup_text(text_.substr(lt));
      return false;
    }
    p = tag.end;
    if (is_void_element(tag.name)) return true;

    bool slide_class = false, slides_class = false;
    if (tag.cls && *tag.cls) {
      for (std::string_view word : protocol::split_words(**tag.cls)) {
        slide_class = slide_class || word == "slide";
        slides_class = slides_class || word == "slides";
      }
    }
    OpenElement element;
    element.name = std::move(tag.name);
    element.first_piece = pieces_.size();
    element.heading = element.name == "h1" || element.name == "h2" || element.name == "h3";
    element.slides_container = slides_class;
    if (tag.topic && *tag.topic) element.topic = std::move(**tag.topic);
    if (!slide_owner_ &&
        (slide_class || (element.name == "section" && !stack_.empty() && stack_.back().slides_container))) {
      Slide slide;
      slide.id = tag.id && *tag.id ? json::Value(std::move(**tag.id)) : json::Value(nullptr);
      element.slide = slides_.size();
      slides_.push_back(std::move(slide));
      slide_owner_ = stack_.size();
    }
    // A topic is shown only in a slide, and the slide it goes to is known
    // now: one started by an element below it (still open when it closes)
    // or by itself.
    element.shows_text = element.heading || (element.topic && !element.topic->empty() &&
                                             element.topic->find('\'') == std::string::npos && slide_owner_);
    if (element.shows_text) showing_.push_back(element.first_piece);
    if (is_skipped_element(element.name)) ++skip_depth_;
    const bool raw = element.name == "script" || element.name == "style";
    std::string name = element.name;
    stack_.push_back(std::move(element));
    if (tag.self_closing) {
      close_element(name);
    } else if (raw) {
      raw_tag_ = std::move(name);
    }
    return true;
  }

  // A text piece goes to the innermost open element, unless it lies inside
  // an element whose content is skipped or outside every element. Only its
  // words matter, so it is kept collapsed (and not at all when it has none).
  //
  // An element's display text is the first 80 characters of the pieces
  // gathered since it opened, and only headings and topics show theirs. So
  // a piece is kept only while an open element that shows its text has
  // fewer than 80 characters: the innermost such element has gathered the
  // least (the others opened before it), and once it is full they all are.
  // Text nobody will show is neither decoded nor collapsed.
  template <class Decode>
  void add_text(std::string_view piece, Decode decode) {
    if (skip_depth_ > 0 || stack_.empty() || piece.empty() || showing_.empty()) return;
    if (chars_.back() - chars_[showing_.back()] > DISPLAY_CHARS) return;
    std::string words = collapse_whitespace(decode(piece));
    if (words.empty()) return;
    chars_.push_back(chars_.back() + unicode::char_count(words) + 1);
    pieces_.push_back(std::move(words));
  }
  void add_text(std::string_view piece) {
    add_text(piece, [](std::string_view text) { return std::string(text); });
  }
  void add_markup_text(std::string_view piece) { add_text(piece, decode_html_entities); }

  // The first 80 characters of the element's collapsed text: the pieces
  // gathered since it opened, one space between them.
  std::string display_from(std::size_t first_piece) const {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = first_piece; i < pieces_.size() && chars < DISPLAY_CHARS; ++i) {
      if (!out.empty()) {
        out.push_back(' ');
        ++chars;
      }
      const std::string_view part = unicode::take_chars(pieces_[i], DISPLAY_CHARS);
      out += part;
      chars += unicode::char_count(part);
    }
    return std::string(unicode::take_chars(out, DISPLAY_CHARS));
  }

  void close_element(const std::string& name) {
    if (is_void_element(name)) return;
    while (!stack_.empty()) {
      OpenElement element = std::move(stack_.back());
      stack_.pop_back();
      if (is_skipped_element(element.name) && skip_depth_ > 0) --skip_depth_;
      if (element.shows_text) showing_.pop_back();
      if (slide_owner_ && *slide_owner_ >= stack_.size()) slide_owner_.reset();
      std::optional<std::size_t> slide = slide_owner_ ? stack_[*slide_owner_].slide : element.slide;

      const bool wants_title = element.heading && (!slide || !slides_[*slide].title);
      const bool wants_topic = slide && element.topic && !element.topic->empty() &&
                               element.topic->find('\'') == std::string::npos;
      if (wants_title || wants_topic) {
        std::string display = display_from(element.first_piece);
        if (wants_topic) {
          json::Value entry = json::Value::object();
          entry.set("text", json::Value(display));
          entry.set("topic", json::Value(std::move(*element.topic)));
          slides_[*slide].topics.push_back(std::move(entry));
        }
        if (wants_title && !display.empty()) {
          if (slide) {
            slides_[*slide].title = std::move(display);
          } else {
            headings_.push_back(json::Value(std::move(display)));
          }
        }
      }
      if (element.name == name) return;
    }
  }

  std::string_view text_;
  std::vector<OpenElement> stack_;
  std::vector<std::string> pieces_;
  std::vector<std::size_t> chars_{0};  // chars_[i]: characters of pieces_[0..i), one separator each
  std::vector<std::size_t> showing_;   // first_piece of the open elements that show their text
  std::vector<Slide> slides_;
  json::Array headings_;
  std::optional<std::size_t> slide_owner_;  // stack index of the element that started a slide
  std::size_t skip_depth_ = 0;
  std::string raw_tag_;
};

}  // namespace

json::Value html_outline(std::string_view html) { return Scanner(html).run(); }

std::string decode_html_entities(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (amp != npos) {
    out.append(text.substr(copied, amp - copied));
    std::size_t next = amp + 1;  // by default the "&" is copied and the rest read on
    bool written = false;
    if (next < text.size() && text[next] == '#') {
      std::size_t start = next + 1;
      const bool hex = start < text.size() && (text[start] == 'x' || text[start] == 'X');
      if (hex) ++start;
      std::size_t end = start;
      while (end < text.size() && (hex ? hex_value(text[end]) >= 0 : is_digit(text[end]))) ++end;
      if (end > start) {
        std::uint64_t value = 0;
        bool overflow = false;
        for (std::size_t i = start; i < end; ++i) {
          value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex_value(text[i]));
          if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX + std::uint64_t{1};  // stays past the range; no wrap-around
          }
        }
        const bool bad = overflow || value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF;
        unicode::append_utf8(out, bad ? unicode::replacement_character : static_cast<char32_t>(value));
        next = end < text.size() && text[end] == ';' ? end + 1 : end;
        written = true;
      }
    } else {
      std::size_t end = next;
      while (end < text.size() && (is_letter(text[end]) || is_digit(text[end]))) ++end;
      if (end < text.size() && text[end] == ';') {
        const std::string_view name = text.substr(next, end - next);
        for (const NamedReference& ref : named_references) {
          if (ref.name == name) {
            unicode::append_utf8(out, ref.cp);
            next = end + 1;
            written = true;
            break;
          }
        }
      }
    }
    if (!written) out.push_back('&');
    copied = next;
    amp = text.find('&', next);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace qm::surfaces
