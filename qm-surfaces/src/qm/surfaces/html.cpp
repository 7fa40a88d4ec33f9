// The HTML outline and its character references; see html.hpp.
#include "qm/surfaces/html.hpp"

#include "qm/json/write.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/outline.hpp"
#include "qm/surfaces/values.hpp"
#include "qm/unicode/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <memory>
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

// The name of the tag whose name starts at `at`: up to a blank, "/", ">",
// NUL or the end of the text, in the case written.
std::string_view tag_name_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] != '\0' && !is_blank(text[end]) && text[end] != '/' && text[end] != '>') ++end;
  return text.substr(at, end - at);
}

// Two tag names equal without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_void_element(std::string_view name) {
  static constexpr std::string_view voids[] = {"area",  "base", "br",   "col",    "embed", "hr",  "img",
                                               "input", "link", "meta", "source", "track", "wbr"};
  for (std::string_view v : voids)
    if (same_ascii_lower(name, v)) return true;
  return false;
}

// Elements whose content is never part of a title, heading or topic.
bool is_skipped_element(std::string_view name) {
  return same_ascii_lower(name, "script") || same_ascii_lower(name, "style") || same_ascii_lower(name, "svg") ||
         same_ascii_lower(name, "template") || same_ascii_lower(name, "noscript");
}

bool is_heading(std::string_view name) {
  return same_ascii_lower(name, "h1") || same_ascii_lower(name, "h2") || same_ascii_lower(name, "h3");
}

struct OpenTag {
  std::size_t name_at = 0;  // where the name starts in the text
  std::string_view name;    // as written
  Attribute cls, id, topic;
  bool self_closing = false;
  bool complete = false;
  std::size_t end = 0;  // just past the tag
};

// Reads the open tag whose "<" is at `lt` (a letter follows it).
OpenTag read_open_tag(std::string_view text, std::size_t lt) {
  OpenTag tag;
  const std::size_t n = text.size();
  tag.name_at = lt + 1;
  tag.name = tag_name_at(text, tag.name_at);
  std::size_t i = tag.name_at + tag.name.size();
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

// A deck's slides as the scan finds them: their strings one after the
// other in one text, and each slide and topic a few offsets into it. A
// value per slide and per topic took ten times a deck of short slides.
class Deck {
 public:
  std::size_t size() const { return slides_.size(); }

  // A new slide, last, with its id (none: null).
  void add_slide(std::optional<std::string_view> id) {
    Slide slide;
    slide.has_id = id.has_value();
    if (id) slide.id = keep(*id);
    slides_.push_back(slide);
  }
  bool has_title(std::size_t slide) const { return slides_[slide].has_title; }
  void set_title(std::size_t slide, std::string_view title) {
    slides_[slide].has_title = true;
    slides_[slide].title = keep(title);
  }
  void add_topic(std::size_t slide, std::string_view text, std::string_view topic) {
    topics_.push_back(Topic{slide, keep(text), keep(topic)});
  }

  // The topics by slide, each slide's in the order they were found. (They
  // are found so already: a slide's topics all come before the next slide
  // opens.)
  void sort_topics() {
    const auto by_slide = [](const Topic& a, const Topic& b) { return a.slide < b.slide; };
    if (!std::is_sorted(topics_.begin(), topics_.end(), by_slide))
      std::stable_sort(topics_.begin(), topics_.end(), by_slide);
  }

  // Slide i as its value's compact text, `topic` at its first topic (the
  // topics sorted); moves `topic` past its last.
  void write_slide(std::size_t i, std::size_t& topic, std::string& out) const {
    const Slide& slide = slides_[i];
    out += "{\"id\":";
    write_or_null(slide.has_id, slide.id, out);
    out += ",\"n\":";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, i + 1).ptr);
    out += ",\"title\":";
    write_or_null(slide.has_title, slide.title, out);
    out += ",\"topics\":[";
    for (bool first = true; topic < topics_.size() && topics_[topic].slide == i; ++topic, first = false) {
      if (!first) out.push_back(',');
      out += "{\"text\":";
      json::write_string(out, view(topics_[topic].text));
      out += ",\"topic\":";
      json::write_string(out, view(topics_[topic].topic));
      out.push_back('}');
    }
    out += "]}";
  }

  // Slide i as a value, the same way.
  json::Value slide_value(std::size_t i, std::size_t& topic) const {
    const Slide& s = slides_[i];
    json::Array topics;
    for (; topic < topics_.size() && topics_[topic].slide == i; ++topic) {
      json::Value entry = json::Value::object();
      entry.set("text", json::Value(view(topics_[topic].text)));
      entry.set("topic", json::Value(view(topics_[topic].topic)));
      topics.push_back(std::move(entry));
    }
    json::Value slide = json::Value::object();
    slide.set("id", s.has_id ? json::Value(view(s.id)) : json::Value(nullptr));
    slide.set("n", json::Value(i + 1));
    slide.set("title", s.has_title ? json::Value(view(s.title)) : json::Value(nullptr));
    slide.set("topics", json::Value(std::move(topics)));
    return slide;
  }

 private:
  struct Piece {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  struct Slide {
    Piece id, title;
    bool has_id = false, has_title = false;
  };
  struct Topic {
    std::size_t slide;
    Piece text, topic;
  };

  Piece keep(std::string_view s) {
    const Piece piece{text_.size(), s.size()};
    text_ += s;
    return piece;
  }
  std::string_view view(Piece piece) const { return std::string_view(text_).substr(piece.at, piece.size); }
  void write_or_null(bool has, Piece piece, std::string& out) const {
    if (has) {
      json::write_string(out, view(piece));
    } else {
      out += "null";
    }
  }

  std::string text_;
  std::vector<Slide> slides_;
  std::vector<Topic> topics_;
};

// The scan over a text of fewer than 2^31 bytes keeps its offsets in 32
// bits, a longer one in 64.
template <class Offset>
class HtmlOutlineText;

template <class Offset>
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  json::Value run() {
    scan();
    if (deck_.size() != 0) return deck();
    json::Array headings;
    headings.reserve(heading_ends_.size());
    for (std::size_t i = 0; i < heading_ends_.size(); ++i) headings.emplace_back(heading(i));
    json::Value out = json::Value::object();
    out.set("headings", json::Value(std::move(headings)));
    out.set("kind", json::Value("page"));
    return out;
  }

  // The outline as a text written a part at a time: what the scan kept
  // goes to it (the page's headings as they are kept here, or the slides),
  // not the page, and no value is built but one slide's at a time.
  std::unique_ptr<OutlineText> text();

 private:
  // The page's i-th heading.
  std::string_view heading(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : static_cast<std::size_t>(heading_ends_[i - 1]);
    return std::string_view(headings_text_).substr(start, static_cast<std::size_t>(heading_ends_[i]) - start);
  }

  json::Value deck() {
    json::Value out = json::Value::object();
    json::Array slides;
    slides.reserve(deck_.size());
    deck_.sort_topics();
    std::size_t topic = 0;
    for (std::size_t i = 0; i < deck_.size(); ++i) slides.push_back(deck_.slide_value(i, topic));
    out.set("kind", json::Value("deck"));
    out.set("slides", json::Value(std::move(slides)));
    return out;
  }

  void scan() {
    const std::size_t n = text_.size();
    std::size_t p = 0;
    while (p <= n) {
      if (!raw_tag_.empty()) {
        const std::size_t q = find_end_tag(text_, p, raw_tag_);
        if (q == npos) return;
        raw_tag_ = {};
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
          close_element(text_.substr(lt + 2, e - lt - 2));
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
    const std::size_t depth = open_.size();
    Extra extra;
    extra.depth = static_cast<Offset>(depth);
    extra.topic_at = static_cast<Offset>(topics_text_.size());
    if (!slide_owner_ && (slide_class || (same_ascii_lower(tag.name, "section") && !open_.empty() &&
                                          (open_.back() & SLIDES_CONTAINER) != 0))) {
      extra.slide = static_cast<Offset>(deck_.size() + 1);
      slide_owner_ = depth;
      owner_slide_ = deck_.size();
      deck_.add_slide(tag.id && *tag.id ? std::optional<std::string_view>(**tag.id) : std::nullopt);
    }
    // A topic is shown only in a slide, and the slide it goes to is known
    // now: one started by an element below it (still open when it closes)
    // or by itself.
    if (tag.topic && *tag.topic && !(*tag.topic)->empty() && (*tag.topic)->find('\'') == std::string::npos &&
        slide_owner_) {
      extra.topic = true;
      topics_text_ += **tag.topic;
    }
    if (is_heading(tag.name) || extra.topic) {
      showing_.push_back(Showing{static_cast<Offset>(piece_text_.size()), static_cast<Offset>(gathered_chars_)});
    }
    if (extra.slide != 0 || extra.topic) extras_.push_back(extra);
    if (is_skipped_element(tag.name)) ++skip_depth_;
    open_.push_back(static_cast<Offset>(static_cast<Offset>(tag.name_at) << 1 | (slides_class ? SLIDES_CONTAINER : 0)));
    if (tag.self_closing) {
      close_element(tag.name);
    } else if (same_ascii_lower(tag.name, "script")) {
      raw_tag_ = "script";
    } else if (same_ascii_lower(tag.name, "style")) {
      raw_tag_ = "style";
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
    if (skip_depth_ > 0 || open_.empty() || piece.empty() || showing_.empty()) return;
    if (gathered_chars_ - showing_.back().chars > DISPLAY_CHARS) return;
    const std::string words = collapse_whitespace(decode(piece));
    if (words.empty()) return;
    gathered_chars_ += unicode::char_count(words) + 1;
    piece_text_.insert(piece_text_.end(), words.begin(), words.end());
    piece_text_.push_back(' ');
  }
  void add_text(std::string_view piece) {
    add_text(piece, [](std::string_view text) { return std::string(text); });
  }
  void add_markup_text(std::string_view piece) { add_text(piece, decode_html_entities); }

  // The first 80 characters of the element's collapsed text: the pieces
  // gathered since it opened (from `start`), one space between them. A
  // character takes at most 4 bytes, so 81 of them lie within 324 bytes.
  std::string display_from(std::size_t start) const {
    const std::size_t end = std::min(piece_text_.size(), start + (DISPLAY_CHARS + 1) * 4);
    std::string gathered(piece_text_.begin() + static_cast<std::ptrdiff_t>(start),
                         piece_text_.begin() + static_cast<std::ptrdiff_t>(end));
    std::string out(unicode::take_chars(gathered, DISPLAY_CHARS));
    // All of it: without the space that follows the last piece.
    if (end == piece_text_.size() && out.size() == gathered.size() && !out.empty()) out.pop_back();
    return out;
  }

  void close_element(std::string_view name) {
    if (is_void_element(name)) return;
    while (!open_.empty()) {
      const std::string_view element = tag_name_at(text_, static_cast<std::size_t>(open_.back() >> 1));
      open_.pop_back();
      const std::size_t depth = open_.size();
      std::optional<Extra> extra;
      std::string topic;
      if (!extras_.empty() && extras_.back().depth == depth) {
        extra = extras_.back();
        extras_.pop_back();
        topic = topics_text_.substr(extra->topic_at);
        topics_text_.resize(extra->topic_at);
      }
      if (is_skipped_element(element) && skip_depth_ > 0) --skip_depth_;
      const bool heading = is_heading(element);
      std::optional<Showing> shown;
      if (heading || (extra && extra->topic)) {
        shown = showing_.back();
        showing_.pop_back();
      }
      if (slide_owner_ && *slide_owner_ >= depth) slide_owner_.reset();
      // The slide the element lies in: the open one, or the one it started.
      std::optional<std::size_t> slide;
      if (slide_owner_) {
        slide = owner_slide_;
      } else if (extra && extra->slide != 0) {
        slide = static_cast<std::size_t>(extra->slide) - 1;
      }

      const bool wants_title = heading && (!slide || !deck_.has_title(*slide));
      const bool wants_topic = slide && extra && extra->topic;
      if (wants_title || wants_topic) {
        std::string display = display_from(shown->start);
        if (wants_topic) deck_.add_topic(*slide, display, topic);
        if (wants_title && !display.empty()) {
          if (slide) {
            deck_.set_title(*slide, display);
          } else {
            headings_text_ += display;
            heading_ends_.push_back(static_cast<Offset>(headings_text_.size()));
          }
        }
      }
      // With no element left to show it, the gathered text goes.
      if (showing_.empty() && !piece_text_.empty()) {
        piece_text_.clear();
        gathered_chars_ = 0;
      }
      if (same_name(element, name)) return;
    }
  }

  // The low bit of an open element's entry: its classes include "slides".
  static constexpr Offset SLIDES_CONTAINER = 1;

  // What an open element needs beyond its name, kept only for the few that
  // start a slide or show a topic.
  struct Extra {
    Offset depth = 0;     // its index among the open elements
    Offset slide = 0;     // the slide it started, plus one; 0 for none
    Offset topic_at = 0;  // where its topic starts in `topics_text_`
    bool topic = false;   // it shows a topic: `topics_text_` from topic_at to the next one's
  };
  // An open element that shows its text: where the text gathered since it
  // opened starts, and the characters gathered before it.
  struct Showing {
    Offset start = 0;
    Offset chars = 0;
  };

  std::string_view text_;
  // The open elements, innermost last, a few bytes each however deep the
  // nesting: where the name starts in the text, shifted left by one, and
  // the SLIDES_CONTAINER bit. What the few others need is in `extras_`,
  // their topics one after the other in `topics_text_`.
  std::deque<Offset> open_;
  std::deque<Extra> extras_;  // by depth, innermost last
  std::string topics_text_;
  // The text gathered for display: each piece followed by a space, and the
  // characters so far (a piece and its space each). Emptied whenever no
  // open element shows its text.
  std::deque<char> piece_text_;
  std::size_t gathered_chars_ = 0;
  std::deque<Showing> showing_;  // innermost last
  Deck deck_;
  // The page's headings one after the other, and where each ends: a value
  // per heading would cost several times a short heading's markup.
  std::string headings_text_;
  std::vector<Offset> heading_ends_;
  std::optional<std::size_t> slide_owner_;  // depth of the element that started the open slide
  std::size_t owner_slide_ = 0;             // the slide it started
  std::size_t skip_depth_ = 0;
  std::string_view raw_tag_;
};

// The text of a page's outline, or of a deck's: from the headings one
// after the other with their ends, or the deck, that a scan kept. A first
// pass writes each item aside to count the size; each part written writes
// the next items again.
template <class Offset>
class HtmlOutlineText final : public OutlineText {
 public:
  HtmlOutlineText(std::string headings_text, std::vector<Offset> heading_ends)
      : headings_text_(std::move(headings_text)), heading_ends_(std::move(heading_ends)) {
    count(PAGE_HEAD, PAGE_TAIL, heading_ends_.size());
  }
  explicit HtmlOutlineText(Deck deck) : is_deck_(true), deck_(std::move(deck)) {
    deck_.sort_topics();
    count(DECK_HEAD, DECK_TAIL, deck_.size());
  }

  void write_some(std::string& out, std::size_t want) override {
    const std::size_t from = out.size();
    const std::size_t items = is_deck_ ? deck_.size() : heading_ends_.size();
    if (!begun_) {
      out += is_deck_ ? DECK_HEAD : PAGE_HEAD;
      begun_ = true;
    }
    while (next_ <= items && out.size() - from < want) {
      if (next_ == items) {
        out += is_deck_ ? DECK_TAIL : PAGE_TAIL;
        ++next_;
        break;
      }
      if (next_ > 0) out.push_back(',');
      write_item(next_++, next_topic_, out);
    }
  }

 private:
  static constexpr std::string_view PAGE_HEAD = "{\"headings\":[", PAGE_TAIL = "],\"kind\":\"page\"}",
                                    DECK_HEAD = "{\"kind\":\"deck\",\"slides\":[", DECK_TAIL = "]}";

  void count(std::string_view head, std::string_view tail, std::size_t items) {
    std::string one;
    std::size_t size = head.size() + tail.size() + (items > 0 ? items - 1 : 0);
    std::size_t topic = 0;
    for (std::size_t i = 0; i < items; ++i) {
      one.clear();
      write_item(i, topic, one);
      size += one.size();
    }
    size_ = size;
  }

  // The i-th heading or slide as the compact text of its value (a slide's
  // topics from `topic` on).
  void write_item(std::size_t i, std::size_t& topic, std::string& out) const {
    if (is_deck_) {
      deck_.write_slide(i, topic, out);
      return;
    }
    const std::size_t start = i == 0 ? 0 : static_cast<std::size_t>(heading_ends_[i - 1]);
    json::write_string(
        out, std::string_view(headings_text_).substr(start, static_cast<std::size_t>(heading_ends_[i]) - start));
  }

  const bool is_deck_ = false;
  const std::string headings_text_;
  const std::vector<Offset> heading_ends_;
  Deck deck_;
  bool begun_ = false;
  std::size_t next_ = 0;        // the next item; past the last once the tail is written
  std::size_t next_topic_ = 0;  // the next slide's first topic
};

template <class Offset>
std::unique_ptr<OutlineText> Scanner<Offset>::text() {
  scan();
  if (deck_.size() != 0) return std::make_unique<HtmlOutlineText<Offset>>(std::move(deck_));
  return std::make_unique<HtmlOutlineText<Offset>>(std::move(headings_text_), std::move(heading_ends_));
}

}  // namespace

json::Value html_outline(std::string_view html) {
  if (html.size() < (std::size_t{1} << 31)) return Scanner<std::uint32_t>(html).run();
  return Scanner<std::uint64_t>(html).run();
}

std::unique_ptr<OutlineText> html_outline_text(std::string_view html) {
  if (html.size() < (std::size_t{1} << 31)) return Scanner<std::uint32_t>(html).text();
  return Scanner<std::uint64_t>(html).text();
}

void write_html_outline(std::string_view html, std::string& out) {
  const std::unique_ptr<OutlineText> text = html_outline_text(html);
  out.reserve(out.size() + text->size() + REPLY_TAIL_ROOM);
  text->write_some(out, text->size());
}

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
