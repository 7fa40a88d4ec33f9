// Surface-kind predicates shared by the whole daemon, and the
// percent-encoder that puts room and kind into the service's address.
// A kind is a plain text ("markdown", "board", "html-0a1b2c3d", ...);
// every predicate compares bytes exactly and never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::protocol {

// The family whose text root a text surface uses.
enum class TextKind { html, markdown };

// "html" or "markdown".
std::string_view text_kind_name(TextKind kind);

// The 8-character suffix when `kind` is `base` + "-" + 8 of [0-9a-z].
std::optional<std::string_view> page_variant_suffix(std::string_view kind, std::string_view base);

// "html" or a page variant of it.
bool is_html_kind(std::string_view kind);
// "readme", "markdown" or a page variant of "markdown".
bool is_markdown_kind(std::string_view kind);
// html for html kinds, markdown for markdown kinds, none for every other kind.
std::optional<TextKind> canonical_text_kind(std::string_view kind);
// The same as one of the two fixed names "html" and "markdown".
std::optional<std::string_view> canonical_text_kind_name(std::string_view kind);
// A canonical text kind exists, or the kind is "board".
bool is_text_or_board_kind(std::string_view kind);

// The names a client may give a surface by, checked the same way wherever a
// surface is named (the open op, warm-ups of summons and decisions, the
// protocol 1 opening), so that no text that could not be opened is warmed,
// shown in a status or written to the log.
// A kind: 1 to 64 bytes; the first a lower-case ASCII letter; every byte a
// lower-case ASCII letter, an ASCII digit or "-".
bool is_well_formed_kind(std::string_view kind);
// A room id: 1 to MAX_ROOM_BYTES bytes.
inline constexpr std::size_t MAX_ROOM_BYTES = 255;
bool is_usable_room(std::string_view room);
// The refusal of a room or kind that fails these checks.
inline constexpr std::string_view SURFACE_NAME_REFUSAL = "a room id and a well-formed kind are required";

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace qm::protocol
