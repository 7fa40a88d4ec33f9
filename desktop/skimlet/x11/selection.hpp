// Reading X selections (PRIMARY, CLIPBOARD) as a requestor: one target at a
// time, large values through the INCR protocol, every wait bounded by a
// deadline. Also the event wait the rest of the X11 layer uses.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qm::skimlet::x11 {

using Deadline = std::chrono::steady_clock::time_point;

// Waits for an event `match` accepts, dropping the others; false at the
// deadline.
bool wait_event(Display* d, Deadline deadline, const std::function<bool(const XEvent&)>& match, XEvent* out = nullptr);

// A selection's value for one target, as its owner gave it. For format 32,
// `bytes` holds Xlib's in-memory form (one long per item), which is what
// XChangeProperty takes back.
struct SelectionValue {
  Atom type = None;
  int format = 8;
  std::string bytes;
};

// Size in bytes of one item of a property of `format`, in Xlib's memory.
std::size_t item_size(int format);

// A text property or selection value as UTF-8, decoded by its type: STRING
// as Latin-1, UTF8_STRING as it is once checked, COMPOUND_TEXT (and any other
// type Xlib knows) through Xlib; the first item of a list. None when it is not
// 8-bit text or does not decode.
std::optional<std::string> decode_text(Display* d, const SelectionValue& v);

// Reads a whole property, deleting it when `remove` is set.
std::optional<SelectionValue> read_property(Display* d, Window w, Atom property, bool remove);

// Asks the owner of `selection` for `target` on behalf of `requestor` (a
// window of ours that selects PropertyChangeMask) and waits for the value.
// None when there is no owner, it refuses, or it does not finish by the
// deadline.
std::optional<SelectionValue> convert_selection(Display* d, Window requestor, Atom selection, Atom target,
                                                Deadline deadline);

}  // namespace qm::skimlet::x11
