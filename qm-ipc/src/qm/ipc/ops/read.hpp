// The op "read": one named view of the surface behind a handle, or the list
// of the peers present on it. Views are computed by the surfaces
// (qm/surfaces/views.hpp) under a read lock of the document; "peers" comes
// from the awareness the service reported. A read changes no document; a
// successful one refreshes the surface's last use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qm/ipc/conn/connection.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"

namespace qm::ipc {

// {"sv", "value", "view"}, or the error of the handle lookup, of a missing
// "view", or of the view itself.
protocol::Result<json::Value> run_read(Connection& connection, const json::Value& args);

// Whether the read stays short on a document of any size: it names no view,
// or one that reads nothing of the document ("peers", a view refused on
// the surface's kind; surfaces::view_reads_document).
bool read_stays_short(const json::Value& args, const session::WarmSession& document);

// The reply to a successful read of the "text" view, or of the "outline"
// view of a markdown or HTML surface, written without building its value:
// the text goes from the document straight into the reply's buffer,
// escaped, sized once; an outline is written from a copy of the text it is
// read from, and a large one (a megabyte or more) as the socket pulls it,
// a frame at a time, so that the reply is held nowhere whole. None for the
// other views and when the read fails (run_read answers those).
std::optional<OutMessage> write_read_reply(Connection& connection, const json::Value& id, const json::Value& args);

}  // namespace qm::ipc
