// Read views: named, read-only JSON renderings of one surface document.
//
// `read_view` checks that the view suits the surface kind, computes the
// value under one read transaction and returns it, or an error body whose
// message tells the client which kind to open instead (code "invalid_op",
// retryable false; the "peers" view, which the IPC server answers from
// presence, is always refused with "unsupported_op"). A refused view reads
// nothing, and no view creates a root or writes.
//
// Thread safety: the caller holds the document's shared (read) lock.
#pragma once

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/surfaces/outline.hpp"

#include "ycrdt/doc.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::surfaces {

// Every view name `read_view` knows, in the order of its table ("peers"
// included: the IPC server answers it from presence).
extern const std::array<std::string_view, 16> view_names;

// doc and kind: the warm surface's document and SurfaceKind text;
// open_post: the handle's open composer post (only "text" on the composer
// reads it); params: the request's arguments ("db" and "row" of "row_body").
protocol::Result<json::Value> read_view(const ycrdt::Doc& doc, std::string_view kind,
                                        const std::optional<std::string>& open_post, std::string_view view,
                                        const json::Value& params);

// Whether reading `view` on `kind` reads the document at all: not for a
// view the kind refuses, an unknown view, a text view of a kind without
// text, nor "peers" (the IPC server's, from presence). Every other view
// reads a part of the document whose size nothing here knows without
// reading it (a text, a map root with its values, a row's text).
bool view_reads_document(std::string_view kind, std::string_view view);

// The "text" view's value appended to `out` as its JSON text (a quoted
// string), written straight from the document: what read_view gives, without
// the copies of the whole text on the way. Refused as read_view refuses it.
std::optional<protocol::ErrorBody> write_text_view(const ycrdt::Doc& doc, std::string_view kind,
                                                   const std::optional<std::string>& open_post, std::string& out);

// Whether write_outline_view writes the "outline" view of `kind`: the
// outlines read from a text (markdown and HTML surfaces); the board's and
// the refusal of kinds without an outline come from read_view.
bool writes_outline_view(std::string_view kind);
// The "outline" view's value appended to `out` as its JSON text, written as
// it is found: what read_view gives, without a value per heading. Only for
// the kinds writes_outline_view names.
void write_outline_view(const ycrdt::Doc& doc, std::string_view kind, std::string& out);
// Its two steps apart, so that a reader holds the document only for the first:
// the text the outline of `kind` reads (copied out of the document), then
// the outline's JSON text from it, written a part at a time (outline.hpp).
std::string outline_source(const ycrdt::Doc& doc, std::string_view kind);
std::unique_ptr<OutlineText> outline_text(std::string source, std::string_view kind);

}  // namespace qm::surfaces
