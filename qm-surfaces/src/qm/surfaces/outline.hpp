// Outlines of the Doc and the whiteboard: the structure of a surface without
// its content, for agents that need to find their way before they read.
//
// The Doc outline lists the markdown headings ("#" to "######") in text
// order with their level and line, ignoring fenced code blocks. The board
// outline takes the whiteboard's frames as slides in reading order (rows
// top to bottom, each row left to right) with the texts that clients placed
// in each frame. The HTML outline is in html.hpp.
//
// All of them are pure functions of the document's content, computed under
// the read view's transaction (or from a copy of the text taken under it),
// and cannot fail.
#pragma once

#include "qm/json/value.hpp"

#include "ycrdt/doc.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::surfaces {

// {"kind": "doc", "headings": [{"level", "line", "n", "title"}, ...]}.
json::Value markdown_outline(std::string_view markdown);
// The same outline appended to `out` as its compact JSON text, written as
// the headings are found: a text of short headings has an outline many
// times its size as values, and one value per heading would cost more again.
void write_markdown_outline(std::string_view markdown, std::string& out);

// An outline's compact JSON text, written a part at a time: a reply of
// many megabytes goes out as it is written, and only the outline's source
// (the text, or what a scan kept of it) is held meanwhile, not the reply.
//
// Thread safety: none; one thread at a time (the one writing the reply).
class OutlineText {
 public:
  virtual ~OutlineText() = default;
  // Bytes of the whole text, known before any of it is written.
  std::size_t size() const { return size_; }
  // Appends the next part of the text to `out`: at least `want` bytes,
  // unless fewer are left (then all of them), and past `want` by at most
  // one heading's or slide's text. Appends nothing once all is written.
  virtual void write_some(std::string& out, std::size_t want) = 0;

 protected:
  std::size_t size_ = 0;
};

// The Doc outline of `markdown` as such a text; it keeps the markdown, and
// finds the headings again as it writes them.
std::unique_ptr<OutlineText> markdown_outline_text(std::string markdown);

// Room the outline writers leave in `out` past the outline, for what closes
// the reply around it (`,"view":"outline"}}`): a reply of megabytes that ran
// out of room by a few bytes was copied whole into a buffer twice its size,
// doubling the read's peak.
inline constexpr std::size_t REPLY_TAIL_ROOM = 64;

// {"kind": "board", "slides": [{"n", "texts", "title"}, ...]} from the
// board's well-formed elements in board order.
json::Value board_outline(const std::vector<json::Value>& elements);

// board_outline of the board's elements (read_board_elements, board.hpp).
json::Value board_outline_of(const ycrdt::Txn& txn);

}  // namespace qm::surfaces
