// The requestor side of the selection protocol.
#include "selection.hpp"

#include "qm/skimlet/text.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>

#include <poll.h>

namespace qm::skimlet::x11 {

bool wait_event(Display* d, Deadline deadline, const std::function<bool(const XEvent&)>& match, XEvent* out) {
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (match(ev)) {
        if (out) *out = ev;
        return true;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
}

std::size_t item_size(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

std::optional<std::string> decode_text(Display* d, const SelectionValue& v) {
  if (v.format != 8) return std::nullopt;
  if (v.type == XA_STRING) return latin1_to_utf8(v.bytes);
  if (v.type == XInternAtom(d, "UTF8_STRING", False)) return checked_utf8(v.bytes);
  XTextProperty prop{};
  prop.value = reinterpret_cast<unsigned char*>(const_cast<char*>(v.bytes.data()));
  prop.encoding = v.type;
  prop.format = 8;
  prop.nitems = v.bytes.size();
  char** list = nullptr;
  int count = 0;
  std::optional<std::string> text;
  // A positive result counts characters Xlib had to replace: still text.
  if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list && count > 0 && list[0])
    text = checked_utf8(std::string(list[0]));
  if (list) XFreeStringList(list);
  return text;
}

std::optional<SelectionValue> read_property(Display* d, Window w, Atom property, bool remove) {
  SelectionValue v;
  long offset = 0;  // in 32-bit units, as the protocol counts
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // A 1 MiB piece at a time; `after` says how much is left.
    if (XGetWindowProperty(d, w, property, offset, 1L << 18, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    if (type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    v.type = type;
    v.format = format;
    const std::size_t bytes = n * item_size(format);
    if (data) {
      v.bytes.append(reinterpret_cast<const char*>(data), bytes);
      XFree(data);
    }
    if (after == 0) break;
    offset += static_cast<long>(n * static_cast<unsigned long>(format) / 32);
  }
  if (remove) XDeleteProperty(d, w, property);
  return v;
}

std::optional<PropertyPrefix> read_property_prefix(Display* d, Window w, Atom property, std::size_t max_bytes) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, static_cast<long>(max_bytes / 4), False, AnyPropertyType, &type, &format,
                         &n, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<PropertyPrefix> p;
  if (type != None) {
    p.emplace();
    p->value.type = type;
    p->value.format = format;
    if (data) p->value.bytes.assign(reinterpret_cast<const char*>(data), n * item_size(format));
    p->cut = after > 0;
  }
  if (data) XFree(data);
  return p;
}

Conversion convert_selection(Display* d, Window requestor, Atom selection, Atom target, Waits waits) {
  auto next_wait = [&] { return std::min(waits.deadline, std::chrono::steady_clock::now() + waits.step); };
  if (XGetSelectionOwner(d, selection) == None) return {Answer::refused, {}};
  const Atom property = XInternAtom(d, "_QM_SKIMLET_VALUE", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  XDeleteProperty(d, requestor, property);
  XConvertSelection(d, selection, target, property, requestor, CurrentTime);
  XFlush(d);
  XEvent ev;
  if (!wait_event(
          d, next_wait(),
          [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == requestor &&
                   e.xselection.selection == selection && e.xselection.target == target;
          },
          &ev))
    return {};
  if (ev.xselection.property == None) return {Answer::refused, {}};
  // An answer whose value is not there is no answer.
  std::optional<SelectionValue> v = read_property(d, requestor, ev.xselection.property, true);
  if (!v) return {};
  if (v->type != incr) return {Answer::value, std::move(*v)};

  // INCR: deleting the property (done above) asks for the first piece; each
  // piece arrives as a new value of the property, which we delete in turn,
  // until a piece of length 0.
  Conversion whole{Answer::value, {}};
  bool first = true;
  for (;;) {
    XFlush(d);
    if (!wait_event(d, next_wait(), [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == property &&
                 e.xproperty.state == PropertyNewValue;
        }))
      return {};
    std::optional<SelectionValue> piece = read_property(d, requestor, property, true);
    if (!piece) continue;
    if (first) {
      whole.value.type = piece->type;
      whole.value.format = piece->format;
      first = false;
    }
    if (piece->bytes.empty()) {
      XFlush(d);
      return whole;
    }
    whole.value.bytes += piece->bytes;
  }
}

}  // namespace qm::skimlet::x11
