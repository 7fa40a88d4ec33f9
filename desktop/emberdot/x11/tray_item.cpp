// The tray item: docking, drawing and the tool tip.
#include "tray_item.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

namespace qm::emberdot::x11 {
namespace {

// The tray protocol's opcode and the embedding protocol's "mapped" flag.
constexpr long request_dock = 0;
// Goes into the flags slot of _XEMBED_INFO and asks the embedder to map the icon, which this
// program does not do itself.
constexpr long xembed_mapped = 1;
// Only the height assumed before docking; relayout replaces it once the tray configures another
// one.
constexpr int default_height = 22;
constexpr int tip_px = 13;
constexpr int tip_pad = 6;

// The mark: a red dot and white capitals on a dark badge, legible on light
// and dark panels alike.
constexpr double badge[3] = {0.12, 0.12, 0.12};
constexpr double red[3] = {0.90, 0.16, 0.16};

// The steady clock keeps the tool tip's delay independent of changes to the wall clock.
std::chrono::nanoseconds now() { return std::chrono::steady_clock::now().time_since_epoch(); }

void set_utf8(Display* d, Window w, Atom property, std::string_view text) {
  XChangeProperty(d, w, property, XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// Shared by the icon and the tool tip, so both carry the class "emberdot", by which the tests find
// the marks.
void set_identity(Display* d, Window w, std::string_view name) {
  XClassHint hint{const_cast<char*>("emberdot"), const_cast<char*>("Emberdot")};
  XSetClassHint(d, w, &hint);
  set_utf8(d, w, XInternAtom(d, "_NET_WM_NAME", False), name);
  // Xlib reads format-32 property data as an array of long, even where long has 64 bits, so a
  // pid_t or int32_t must not be passed here.
  const long pid = ::getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
}

// The caller owns the returned layout and must g_object_unref it. The font description can be
// freed here because the layout keeps its own copy.
PangoLayout* make_layout(cairo_t* cr, const std::string& text, int px, bool bold) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  // Pango counts in 1/1024 units: 13 px becomes 13312. An absolute size ignores the screen's DPI,
  // so the text fits the pixel heights computed here.
  pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
  pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

// root_ is built from screen_, and atom() needs d_, so the declaration order of these members
// matters. On screen 0 the selection is _NET_SYSTEM_TRAY_S0.
TrayItem::TrayItem(Display* d) : d_(d), screen_(DefaultScreen(d)), root_(RootWindow(d, screen_)) {
  tray_selection_ = atom(("_NET_SYSTEM_TRAY_S" + std::to_string(screen_)).c_str());
  int text_w = 0, text_h = 0;
  text_size(" REC", font_px_for(default_height), true, text_w, text_h);
  layout_ = layout_for(default_height, text_w);

  XSetWindowAttributes a{};
  a.background_pixel = BlackPixel(d, screen_);
  // Structure events bring the tray's resizing, reparenting and destruction of the icon; the
  // crossing and button events drive the tool tip.
  a.event_mask = ExposureMask | StructureNotifyMask | EnterWindowMask | LeaveWindowMask | ButtonPressMask;
  icon_ = XCreateWindow(d, root_, 0, 0, static_cast<unsigned>(layout_.width), static_cast<unsigned>(layout_.height), 0,
                        CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
  set_identity(d, icon_, title);
  // Trays size their slots from the smallest size an icon asks for.
  XSizeHints hints{};
  hints.flags = PMinSize | PBaseSize;
  hints.min_width = hints.base_width = layout_.width;
  hints.min_height = hints.base_height = layout_.height;
  XSetWMNormalHints(d, icon_, &hints);
  // The tray maps the item once it has embedded it.
  const long info[2] = {0, xembed_mapped};
  // The two longs are the protocol version and the flags; the property's type is the _XEMBED_INFO
  // atom itself.
  XChangeProperty(d, icon_, atom("_XEMBED_INFO"), atom("_XEMBED_INFO"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info), 2);
  // Trays announce themselves to the root window.
  XSelectInput(d, root_, StructureNotifyMask);
  // Must follow the XSelectInput on the root: a tray starting at this moment is then either found
  // as the selection's owner or heard through its MANAGER message. Searching first would leave a
  // gap in which it is missed.
  look_for_tray();
}

void TrayItem::look_for_tray() {
  // Grabbed, so the tray cannot vanish between finding it and watching it.
  XGrabServer(d_);
  // None means no tray is running; the item then waits for a MANAGER message in handle.
  const Window tray = XGetSelectionOwner(d_, tray_selection_);
  if (tray != None) XSelectInput(d_, tray, StructureNotifyMask);
  XUngrabServer(d_);
  // The ungrab sits in Xlib's output buffer until flushed, and other clients are held up by the
  // grab until the server gets it.
  XFlush(d_);
  if (tray != None) tray_announced(tray);
}

// Reached from look_for_tray and from the MANAGER message, so dock_ decides whether this tray
// still needs a request; on false nothing is sent.
void TrayItem::tray_announced(Window tray) {
  if (!dock_.tray_found(tray)) return;
  XClientMessageEvent m{};
  m.type = ClientMessage;
  m.window = tray;
  m.message_type = atom("_NET_SYSTEM_TRAY_OPCODE");
  m.format = 32;
  m.data.l[0] = CurrentTime;
  m.data.l[1] = request_dock;
  m.data.l[2] = static_cast<long>(icon_);
  // With an empty event mask the server delivers the message to the client that created the tray's
  // window.
  XSendEvent(d_, tray, False, NoEventMask, reinterpret_cast<XEvent*>(&m));
  XFlush(d_);
}

void TrayItem::run() {
  const int fd = ConnectionNumber(d_);
  for (;;) {
    // Drained before poll, since events already in Xlib's queue no longer make the socket readable
    // and would wait there unseen. XPending also flushes pending requests.
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      handle(ev);
    }
    int timeout = -1;
    // Without a due tip the wait is unlimited. Rounding up turns 0.4 ms left into 1 ms, where 0
    // would make the loop spin; an overdue tip gives 0. Waits over a minute are cut to 60000 ms,
    // after which the loop computes the rest anew.
    if (const auto due = tip_timer_.due()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) ::_exit(1);
    // Asked after every wake-up, be it a timeout, X traffic or a signal, so the time decides and
    // not poll's result.
    if (tip_timer_.show_now(now())) show_tip();
  }
}

void TrayItem::handle(const XEvent& ev) {
  switch (ev.type) {
    case ClientMessage:
      // A MANAGER message carries the selection atom in l[1] and its new owner in l[2]; other
      // selections, or another screen's tray, are passed over.
      if (ev.xclient.window == root_ && ev.xclient.message_type == atom("MANAGER") &&
          static_cast<Atom>(ev.xclient.data.l[1]) == tray_selection_) {
        const Window tray = static_cast<Window>(ev.xclient.data.l[2]);
        XSelectInput(d_, tray, StructureNotifyMask);
        tray_announced(tray);
      }
      break;
    case DestroyNotify:
      // May be the tray's window or the icon, as both are watched; dock_ is given the id to tell
      // them apart.
      dock_.window_destroyed(ev.xdestroywindow.window);
      break;
    case ReparentNotify:
      if (ev.xreparent.window == icon_) {
        const bool to_root = ev.xreparent.parent == root_;
        dock_.reparented(to_root);
        if (to_root) {
          // No tray holds the mark: hidden until the next one takes it.
          XUnmapWindow(d_, icon_);
          hide_tip();
        }
      }
      break;
    case ConfigureNotify:
      // Changes of width alone are ignored: relayout itself asks for new widths, and answering the
      // result would go round in circles.
      if (ev.xconfigure.window == icon_ && ev.xconfigure.height != layout_.height) relayout(ev.xconfigure.height);
      break;
    case Expose:
      // A nonzero count means more Expose events follow for the same window; drawing at the last
      // one repaints once.
      if (ev.xexpose.count == 0) {
        if (ev.xexpose.window == icon_) draw_mark();
        if (ev.xexpose.window == tip_) draw_tip();
      }
      break;
    case EnterNotify:
      if (ev.xcrossing.window == icon_) tip_timer_.pointer_entered(now());
      break;
    case LeaveNotify:
      if (ev.xcrossing.window == icon_) {
        tip_timer_.pointer_left();
        hide_tip();
      }
      break;
    case ButtonPress:
      // Needs no window check, as only the icon selects ButtonPressMask.
      tip_timer_.pressed();
      hide_tip();
      break;
    default:
      break;
  }
}

void TrayItem::text_size(const std::string& text, int px, bool bold, int& width, int& height) const {
  // Pango needs a cairo context to measure with; nothing is drawn, so one pixel is enough.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  PangoLayout* layout = make_layout(cr, text, px, bold);
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// The tray chose a slot height: the text follows it, and the width follows
// the text.
void TrayItem::relayout(int height) {
  int text_w = 0, text_h = 0;
  text_size(" REC", font_px_for(height), true, text_w, text_h);
  const Layout next = layout_for(height, text_w);
  if (next.width != layout_.width) {
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.base_width = next.width;
    hints.min_height = hints.base_height = next.height;
    XSetWMNormalHints(d_, icon_, &hints);
  }
  // Set before the clear, because the Expose it causes makes draw_mark read layout_. Zero width
  // and height in XClearArea mean the whole window.
  layout_ = next;
  XClearArea(d_, icon_, 0, 0, 0, 0, True);
}

void TrayItem::draw_mark() {
  XWindowAttributes a;
  // Fails when the tray has destroyed the icon. The real size is read here since the slot can
  // differ from layout_.
  if (!XGetWindowAttributes(d_, icon_, &a)) return;
  cairo_surface_t* s = cairo_xlib_surface_create(d_, icon_, a.visual, a.width, a.height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, badge[0], badge[1], badge[2]);
  cairo_paint(cr);
  // The slot may be wider or taller than asked: the mark sits in its middle.
  cairo_translate(cr, std::max(0, (a.width - layout_.width) / 2), std::max(0, (a.height - layout_.height) / 2));
  cairo_set_source_rgb(cr, red[0], red[1], red[2]);
  cairo_arc(cr, layout_.dot_x, layout_.dot_y, layout_.dot_radius, 0, 2 * G_PI);
  cairo_fill(cr);
  // The record symbol is drawn as a shape (few fonts have it); the rest of
  // the title as text.
  PangoLayout* text = make_layout(cr, " REC", layout_.font_px, true);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(text, &tw, &th);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // Centred by the measured text height: 16 px of text in a height of 22 starts at 3.
  cairo_move_to(cr, layout_.text_x, (layout_.height - th) / 2.0);
  pango_cairo_show_layout(cr, text);
  g_object_unref(text);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  XFlush(d_);
}

void TrayItem::show_tip() {
  int tw = 0, th = 0;
  text_size(std::string(tool_tip), tip_px, false, tw, th);
  // Padding on both sides: text of 200 x 17 gives a window of 212 x 29.
  tip_width_ = tw + 2 * tip_pad;
  tip_height_ = th + 2 * tip_pad;
  // Below the mark, or above it when the screen ends first; inside the
  // screen either way.
  int x = 0, y = 0;
  Window child;
  XWindowAttributes icon;
  if (!XGetWindowAttributes(d_, icon_, &icon) || !XTranslateCoordinates(d_, icon_, root_, 0, 0, &x, &y, &child)) return;
  const int sw = DisplayWidth(d_, screen_), sh = DisplayHeight(d_, screen_);
  // On a screen 1920 wide, a tip of 212 for a mark at 1850 moves left to 1708. The inner max keeps
  // the clamp's bounds in order when the tip is wider than the screen.
  int tx = std::clamp(x, 0, std::max(0, sw - tip_width_));
  int ty = y + icon.height + 4;
  // With a screen height of 1080 and a 22 px mark at y 1058, a 29 px tip would start at 1084, so
  // it goes to 1058 - 29 - 4 = 1025.
  if (ty + tip_height_ > sh) ty = std::max(0, y - tip_height_ - 4);
  if (tip_ == None) {
    XSetWindowAttributes a{};
    // Keeps the window manager from placing, framing or focusing the tip.
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d_, screen_);
    a.event_mask = ExposureMask;
    tip_ = XCreateWindow(d_, root_, tx, ty, static_cast<unsigned>(tip_width_), static_cast<unsigned>(tip_height_), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    set_identity(d_, tip_, tool_tip);
    const Atom type = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
    XChangeProperty(d_, tip_, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
  } else {
    // The window is created once and only unmapped by hide_tip, so later tips move the same one.
    XMoveResizeWindow(d_, tip_, tx, ty, static_cast<unsigned>(tip_width_), static_cast<unsigned>(tip_height_));
  }
  // Mapping brings an Expose event, and that is what calls draw_tip.
  XMapRaised(d_, tip_);
  XFlush(d_);
}

void TrayItem::hide_tip() {
  // Called without knowing whether the tip is showing; unmapping an unmapped window has no effect.
  if (tip_ != None) XUnmapWindow(d_, tip_);
  XFlush(d_);
}

void TrayItem::draw_tip() {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d_, tip_, &a)) return;
  cairo_surface_t* s = cairo_xlib_surface_create(d_, tip_, a.visual, a.width, a.height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.16, 0.16, 0.16);
  cairo_paint(cr);
  PangoLayout* text = make_layout(cr, std::string(tool_tip), tip_px, false);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // The same padding that show_tip added to the window's size.
  cairo_move_to(cr, tip_pad, tip_pad);
  pango_cairo_show_layout(cr, text);
  g_object_unref(text);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  XFlush(d_);
}

}  // namespace qm::emberdot::x11
