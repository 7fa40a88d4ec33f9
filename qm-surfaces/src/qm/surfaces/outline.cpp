// The Doc and whiteboard outlines; see outline.hpp.
#include "qm/surfaces/outline.hpp"

#include "qm/json/write.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/board.hpp"
#include "qm/unicode/utf8.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm::surfaces {

namespace {

// Titles and texts keep this many characters.
constexpr std::size_t TITLE_CHARS = 80;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The heading text of a raw text (what follows the "#" run and its blanks)
// without its closing sequence: trailing blanks, or blanks then a "#" run
// then blanks. A "#" run that is not preceded by a blank (C#), or that is
// the whole text, stays.
std::string_view without_closing_sequence(std::string_view raw) {
  std::size_t end = raw.size();
  while (end > 0 && is_space_or_tab(raw[end - 1])) --end;
  std::size_t hashes = end;
  while (hashes > 0 && raw[hashes - 1] == '#') --hashes;
  if (hashes < end && hashes > 0 && is_space_or_tab(raw[hashes - 1])) {
    end = hashes;
    while (end > 0 && is_space_or_tab(raw[end - 1])) --end;
  }
  return raw.substr(0, end);
}

// A fence line: up to 3 spaces, then a run of at least three backticks or
// three tildes; answers the fence character.
std::optional<char> fence_of(std::string_view line, std::size_t indent) {
  if (indent > 3 || indent >= line.size()) return std::nullopt;
  const char c = line[indent];
  if (c != '`' && c != '~') return std::nullopt;
  std::size_t run = 0;
  while (indent + run < line.size() && line[indent + run] == c) ++run;
  if (run < 3) return std::nullopt;
  return c;
}

// Finite members read as doubles; absent, non-numeric or non-finite as 0.
double number_or_zero(const json::Value& element, std::string_view key) {
  const json::Value* v = element.find(key);
  if (!v) return 0.0;
  auto d = v->as_double();
  return d && std::isfinite(*d) ? *d : 0.0;
}

bool has_finite(const json::Value& element, std::string_view key) {
  const json::Value* v = element.find(key);
  if (!v || !v->is_number()) return false;
  auto d = v->as_double();
  return d && std::isfinite(*d);
}

// The total order of doubles as a signed integer order (-0.0 before 0.0).
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// a before b in the total order of doubles.
bool before(double a, double b) { return total_order_key(a) < total_order_key(b); }

bool string_member_is(const json::Value& element, std::string_view key, std::string_view want) {
  const std::string* s = element.find_string(key);
  return s && *s == want;
}

struct Frame {
  const json::Value* element;
  std::string_view id;
  double left, top, bottom;
};

}  // namespace

namespace {

// The headings of a markdown text in text order, found one at a time: the
// title stripped and cut already. Reads the text in place, and keeps where
// it is (a line, its number and the open fence), so that an outline can be
// written a part at a time.
class MarkdownHeadings {
 public:
  struct Heading {
    std::size_t level;
    std::size_t line;
    std::string_view title;
  };

  explicit MarkdownHeadings(std::string_view markdown) : markdown_(markdown) {}

  std::optional<Heading> next() {
    while (!ended_) {
      std::size_t end = markdown_.find('\n', start_);
      ended_ = end == std::string_view::npos;
      if (ended_) end = markdown_.size();
      std::string_view line = markdown_.substr(start_, end - start_);
      start_ = end + 1;
      ++line_no_;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

      std::size_t indent = 0;
      while (indent < line.size() && line[indent] == ' ') ++indent;
      if (auto c = fence_of(line, indent)) {
        if (fence_ == 0) {
          fence_ = *c;
        } else if (fence_ == *c) {
          fence_ = 0;
        }
        continue;
      }
      if (fence_ != 0 || indent > 3) continue;
      std::size_t level = 0;
      while (indent + level < line.size() && line[indent + level] == '#') ++level;
      if (level < 1 || level > 6) continue;
      std::size_t at = indent + level;
      if (at < line.size() && !is_space_or_tab(line[at])) continue;
      while (at < line.size() && is_space_or_tab(line[at])) ++at;
      const std::string_view title = protocol::strip_text(without_closing_sequence(line.substr(at)));
      if (title.empty()) continue;
      return Heading{level, line_no_, unicode::take_chars(title, TITLE_CHARS)};
    }
    return std::nullopt;
  }

 private:
  std::string_view markdown_;
  std::size_t start_ = 0;
  std::size_t line_no_ = 0;
  char fence_ = 0;  // the open fence's character; 0 while none is open
  bool ended_ = false;
};

// The Doc outline's text: a first pass over the headings counts its size
// without writing; each part written finds the next headings again. A text
// of short headings has an outline many times its size, and one value per
// heading would cost more again.
class MarkdownOutlineText final : public OutlineText {
 public:
  // Keeps `markdown`.
  explicit MarkdownOutlineText(std::string markdown) : kept_(std::move(markdown)), headings_(kept_) { count(); }
  // Reads `markdown`, which must outlive the writer.
  explicit MarkdownOutlineText(std::string_view markdown) : headings_(markdown) { count(); }
  MarkdownOutlineText(const MarkdownOutlineText&) = delete;
  MarkdownOutlineText& operator=(const MarkdownOutlineText&) = delete;

  void write_some(std::string& out, std::size_t want) override {
    const std::size_t from = out.size();
    if (stage_ == Stage::head) {
      out += HEAD;
      stage_ = Stage::headings;
    }
    while (stage_ == Stage::headings && out.size() - from < want) {
      const std::optional<MarkdownHeadings::Heading> heading = headings_.next();
      if (!heading) {
        out += TAIL;
        stage_ = Stage::done;
        break;
      }
      if (++n_ > 1) out.push_back(',');
      out += LEVEL_KEY;
      append_number(out, heading->level);
      out += LINE_KEY;
      append_number(out, heading->line);
      out += N_KEY;
      append_number(out, n_);
      out += TITLE_KEY;
      json::write_string(out, heading->title);
      out.push_back('}');
    }
  }

 private:
  static constexpr std::string_view HEAD = "{\"headings\":[", TAIL = "],\"kind\":\"doc\"}",
                                    LEVEL_KEY = "{\"level\":", LINE_KEY = ",\"line\":", N_KEY = ",\"n\":",
                                    TITLE_KEY = ",\"title\":";

  static std::size_t digits(std::size_t v) {
    std::size_t d = 1;
    for (; v >= 10; v /= 10) ++d;
    return d;
  }
  static void append_number(std::string& to, std::size_t v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    to.append(buf, end);
  }

  void count() {
    std::size_t size = HEAD.size() + TAIL.size(), n = 0;
    MarkdownHeadings counting = headings_;
    while (const std::optional<MarkdownHeadings::Heading> heading = counting.next()) {
      ++n;
      size += (n > 1) + LEVEL_KEY.size() + digits(heading->level) + LINE_KEY.size() + digits(heading->line) +
              N_KEY.size() + digits(n) + TITLE_KEY.size() + 2 + json::escaped_size(heading->title) + 1;
    }
    size_ = size;
  }

  enum class Stage { head, headings, done };
  const std::string kept_;
  MarkdownHeadings headings_;
  Stage stage_ = Stage::head;
  std::size_t n_ = 0;
};

}  // namespace

json::Value markdown_outline(std::string_view markdown) {
  json::Array headings;
  MarkdownHeadings found(markdown);
  while (const std::optional<MarkdownHeadings::Heading> h = found.next()) {
    json::Value heading = json::Value::object();
    heading.set("level", json::Value(h->level));
    heading.set("line", json::Value(h->line));
    heading.set("n", json::Value(headings.size() + 1));
    heading.set("title", json::Value(h->title));
    headings.push_back(std::move(heading));
  }
  json::Value out = json::Value::object();
  out.set("headings", json::Value(std::move(headings)));
  out.set("kind", json::Value("doc"));
  return out;
}

void write_markdown_outline(std::string_view markdown, std::string& out) {
  // Sized by the first pass, so that the outline, often many times the
  // text, is not copied as its buffer grows (nor held twice meanwhile).
  MarkdownOutlineText text(markdown);
  out.reserve(out.size() + text.size() + REPLY_TAIL_ROOM);
  text.write_some(out, text.size());
}

std::unique_ptr<OutlineText> markdown_outline_text(std::string markdown) {
  return std::make_unique<MarkdownOutlineText>(std::move(markdown));
}

json::Value board_outline(const std::vector<json::Value>& elements) {
  std::vector<const json::Value*> live;
  live.reserve(elements.size());
  for (const json::Value& element : elements) {
    const json::Value* deleted = element.find("isDeleted");
    if (!(deleted && deleted->as_bool() && *deleted->as_bool())) live.push_back(&element);
  }
  std::unordered_map<std::string_view, const json::Value*> by_id;
  for (const json::Value* element : live)
    if (const std::string* id = element->find_string("id")) by_id.emplace(*id, element);

  std::vector<Frame> frames;
  for (const json::Value* element : live) {
    if (!string_member_is(*element, "type", "frame")) continue;
    if (!has_finite(*element, "x") || !has_finite(*element, "y") || !has_finite(*element, "width") ||
        !has_finite(*element, "height"))
      continue;
    const double x = number_or_zero(*element, "x"), y = number_or_zero(*element, "y");
    const double w = number_or_zero(*element, "width"), h = number_or_zero(*element, "height");
    if (w == 0.0 || h == 0.0) continue;
    const std::string* id = element->find_string("id");
    frames.push_back(Frame{element, id ? std::string_view(*id) : std::string_view(),
                           std::min(x, x + w), std::min(y, y + h), std::max(y, y + h)});
  }
  std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
    if (before(a.top, b.top) || before(b.top, a.top)) return before(a.top, b.top);
    if (before(a.left, b.left) || before(b.left, a.left)) return before(a.left, b.left);
    return a.id < b.id;
  });

  // Rows: a frame joins the current row while it starts above the row's
  // bottom; frames that only touch start a new row.
  std::vector<Frame> ordered;
  ordered.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size();) {
    double bottom = frames[i].bottom;
    std::size_t j = i + 1;
    for (; j < frames.size(); ++j) {
      if (!(bottom > frames[j].top)) break;
      bottom = std::max(bottom, frames[j].bottom);
    }
    const std::size_t row_start = ordered.size();
    ordered.insert(ordered.end(), frames.begin() + static_cast<std::ptrdiff_t>(i),
                   frames.begin() + static_cast<std::ptrdiff_t>(j));
    std::stable_sort(ordered.begin() + static_cast<std::ptrdiff_t>(row_start), ordered.end(),
                     [](const Frame& a, const Frame& b) {
                       if (before(a.left, b.left) || before(b.left, a.left)) return before(a.left, b.left);
                       return before(a.top, b.top);
                     });
    i = j;
  }

  // The texts of every slide in one pass over the board: a text belongs to
  // the frame its "frameId" names and to the frame its container's
  // "frameId" names (once when they are the same), in board order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> slides_of_frame;
  for (std::size_t i = 0; i < ordered.size(); ++i) slides_of_frame[ordered[i].id].push_back(i);
  auto slides_named = [&](const json::Value& element) -> const std::vector<std::size_t>* {
    const std::string* frame_id = element.find_string("frameId");
    if (!frame_id) return nullptr;
    auto it = slides_of_frame.find(*frame_id);
    return it == slides_of_frame.end() ? nullptr : &it->second;
  };
  std::vector<json::Array> texts_of(ordered.size());
  for (const json::Value* element : live) {
    if (!string_member_is(*element, "type", "text")) continue;
    const std::vector<std::size_t>* own = slides_named(*element);
    const std::vector<std::size_t>* through_container = nullptr;
    if (const std::string* container = element->find_string("containerId")) {
      auto it = by_id.find(*container);
      if (it != by_id.end()) through_container = slides_named(*it->second);
    }
    if (through_container == own) through_container = nullptr;
    if (!own && !through_container) continue;
    const std::string* label = element->find_string("originalText");
    if (!label) label = element->find_string("text");
    std::string line = label ? protocol::one_line(*label, TITLE_CHARS) : std::string();
    if (line.empty()) continue;
    for (const std::vector<std::size_t>* slides : {own, through_container}) {
      if (!slides) continue;
      for (std::size_t i : *slides) texts_of[i].push_back(json::Value(line));
    }
  }

  json::Array slides;
  slides.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Frame& frame = ordered[i];
    json::Array texts = std::move(texts_of[i]);
    const std::string* name = frame.element->find_string("name");
    std::string title = name ? protocol::one_line(*name, TITLE_CHARS) : std::string();
    json::Value slide = json::Value::object();
    slide.set("n", json::Value(slides.size() + 1));
    slide.set("texts", json::Value(std::move(texts)));
    slide.set("title", title.empty() ? json::Value(nullptr) : json::Value(std::move(title)));
    slides.push_back(std::move(slide));
  }
  json::Value out = json::Value::object();
  out.set("kind", json::Value("board"));
  out.set("slides", json::Value(std::move(slides)));
  return out;
}

json::Value board_outline_of(const ycrdt::Txn& txn) { return board_outline(read_board_elements(txn)); }

}  // namespace qm::surfaces
