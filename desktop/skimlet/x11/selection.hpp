// Reading X selections (PRIMARY, CLIPBOARD) as a requestor: one target at a
// time, large values through the INCR protocol, every wait bounded. Also the
// event wait and the property reads the rest of the X11 layer uses.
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

// The first `max_bytes` of a property (a multiple of 4), and whether there
// was more: a window's name is read no further than it is shown.
struct PropertyPrefix {
  SelectionValue value;
  bool cut = false;
};
std::optional<PropertyPrefix> read_property_prefix(Display* d, Window w, Atom property, std::size_t max_bytes);

// How a conversion ended: with the value; refused (the owner has no value
// for the target, or there is no owner); or with no whole answer in time.
enum class Answer { value, refused, no_answer };
struct Conversion {
  Answer answer = Answer::no_answer;
  SelectionValue value;  // with Answer::value
};

// The bounds of a conversion: the owner's answer, and every piece of an INCR
// transfer after it, must come within `step` of the last; the whole
// conversion ends by `deadline`. A large value thus has all the time its
// owner keeps sending, up to the deadline.
struct Waits {
  std::chrono::milliseconds step;
  Deadline deadline;
};

// Asks the owner of `selection` for `target` on behalf of `requestor` (a
// window of ours that selects PropertyChangeMask) and waits for the value.
Conversion convert_selection(Display* d, Window requestor, Atom selection, Atom target, Waits waits);

}  // namespace qm::skimlet::x11
