// The outline of an HTML page: a compact map of the markup for agents,
// either a deck of slides (number, id, title, topic anchors) or a plain page
// with its headings, and the decoder of the character references the
// outline reads in text and attribute values.
//
// The markup comes from any client of the room, so the scanner is tolerant:
// one forward pass with a small tokeniser of its own and a stack of open
// elements, no document tree, no failure. Unterminated comments,
// declarations and end tags stop the scan and keep what was gathered; an
// unterminated open tag turns the rest into text; a "<" that starts nothing
// is text; an end tag without its open element closes them all.
//
// The work is linear in the size of the page whatever its nesting: each
// text piece is whitespace-collapsed once, when it is read, and an
// element's display text is assembled from the pieces gathered since it
// opened, reading no more of them than its first 80 characters need. So is
// the memory beyond the result: an open element costs 4 bytes (where its
// name starts in the page) plus a small record for the few that show text
// or start a slide, and gathered text is let go once no open element can
// show it, so that ten million nested tags take tens of MiB, not GiB.
#pragma once

#include "qm/json/value.hpp"
#include "qm/surfaces/outline.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qm::surfaces {

// {"kind": "deck", "slides": [{"id", "n", "title", "topics"}, ...]} when the
// markup opens at least one slide, else {"kind": "page", "headings": [...]}.
json::Value html_outline(std::string_view html);
// The same outline appended to `out` as its compact JSON text, without a
// value per heading.
void write_html_outline(std::string_view html, std::string& out);
// The same text written a part at a time (outline.hpp): the page is
// scanned at once and not kept; what the scan kept is.
std::unique_ptr<OutlineText> html_outline_text(std::string_view html);

// Turns numeric references (&#65; &#x41; &#X41, the ";" optional) and the
// few named ones the outline knows (&amp; &lt; &nbsp; &mdash; ..., the ";"
// required, case exact) into characters; anything else stays as written.
// Zero, surrogates, values past U+10FFFF and runs overflowing 32 bits give
// U+FFFD.
std::string decode_html_entities(std::string_view text);

}  // namespace qm::surfaces
