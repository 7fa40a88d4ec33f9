// The X client of the desktop tests.
#include "qm/desktop_testing/xsession.hpp"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include <poll.h>

namespace qm::desktop_testing {

// The limit is inclusive and applies to each channel alone, not to their sum: with tolerance 5,
// (10, 10, 10) and (15, 15, 15) are near, but (10, 10, 10) and (16, 10, 10) are not.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

bool Image::save_png(const std::string& path) const {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  // Cairo chooses the row length in bytes, which may include padding, so rows are found by stride
  // and not by width * 4.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      Rgb p = at(x, y);
      // RGB24 keeps each pixel in a native-endian 32-bit word with the top byte unused: {255, 128,
      // 0} becomes 0xff8000. Channels must stay within 0 to 255, or they spill into their
      // neighbour.
      row[x] = (std::uint32_t(p.r) << 16) | (std::uint32_t(p.g) << 8) | std::uint32_t(p.b);
    }
  }
  cairo_surface_mark_dirty(s);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// Waits for an event that `match` accepts, dropping the others.
struct XSession::Waiter {
  // Events that do not match are lost to later waits too: waiting for the bell discards a button
  // press already queued, so wait for things in the order they are expected.
  static bool wait(Display* display, const std::function<bool(const XEvent&)>& match, Deadline deadline,
                   XEvent* out = nullptr) {
    for (;;) {
      // The queue is emptied before polling, because events Xlib has already read no longer make
      // the socket readable. It also means a queued match is found even when the deadline has
      // passed.
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        if (match(ev)) {
          if (out) *out = ev;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      // A timeout or an interrupting signal goes round again, and the time left is worked out
      // afresh; other poll errors end the wait.
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
  }
};

XSession::XSession() : display_(XOpenDisplay(nullptr)) {}

XSession::~XSession() {
  if (display_) XCloseDisplay(display_);
}

// This and the two size getters dereference the connection, so `ok()` must hold first.
XSession::Window XSession::root() const { return DefaultRootWindow(display_); }
int XSession::width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
int XSession::height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

bool XSession::map_backdrop(Rgb colour, Deadline deadline) {
  XSetWindowAttributes a{};
  // Keeps a window manager from intercepting the map request, so the window is neither moved nor
  // decorated.
  a.override_redirect = True;
  a.background_pixel = (static_cast<unsigned long>(colour.r) << 16) | (colour.g << 8) | colour.b;
  a.event_mask = ButtonPressMask | ExposureMask | StructureNotifyMask;
  backdrop_ = XCreateWindow(display_, root(), 0, 0, static_cast<unsigned>(width()), static_cast<unsigned>(height()), 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapWindow(display_, backdrop_);
  XFlush(display_);
  // Expose arrives only once some part of the window shows; if other windows hide it completely,
  // this runs to the deadline and returns false.
  return Waiter::wait(display_, [&](const XEvent& e) { return e.type == Expose && e.xexpose.window == backdrop_; }, deadline);
}

bool XSession::watch_bell() {
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor)) return false;
  return XkbSelectEvents(display_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
}

bool XSession::wait_bell(Deadline deadline) {
  return Waiter::wait(display_, 
      [&](const XEvent& e) {
        // All XKB events share one event code, found by `watch_bell`, so the subtype must be
        // checked as well. Before that call the code is -1, which no event has.
        return e.type == xkb_event_ && reinterpret_cast<const XkbAnyEvent&>(e).xkb_type == XkbBellNotify;
      },
      deadline);
}

void XSession::click(int x, int y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XFlush(display_);
}

// Both outputs are left untouched when the deadline passes.
bool XSession::wait_backdrop_press(Deadline deadline, int& x_root, int& y_root) {
  XEvent ev;
  if (!Waiter::wait(display_, [&](const XEvent& e) { return e.type == ButtonPress && e.xbutton.window == backdrop_; }, deadline,
                  &ev))
    return false;
  x_root = ev.xbutton.x_root;
  y_root = ev.xbutton.y_root;
  return true;
}

Image XSession::screenshot() const {
  Image img;
  img.width = width();
  img.height = height();
  XImage* x = XGetImage(display_, root(), 0, 0, static_cast<unsigned>(img.width), static_cast<unsigned>(img.height),
                        AllPlanes, ZPixmap);
  // The empty image is 0 by 0, so `contains` is false for every point and `at` must not be called.
  if (!x) return {};
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height);
  const bool direct = x->bits_per_pixel == 32 && x->red_mask == 0xff0000 && x->green_mask == 0xff00 &&
                      x->blue_mask == 0xff && x->byte_order == LSBFirst;
  for (int y = 0; y < img.height; ++y) {
    // Rows may be padded, hence bytes_per_line.
    const auto* row = reinterpret_cast<const unsigned char*>(x->data) + static_cast<std::ptrdiff_t>(y) * x->bytes_per_line;
    for (int c = 0; c < img.width; ++c) {
      Rgb& out = img.pixels[static_cast<std::size_t>(y) * img.width + c];
      if (direct) {  // B, G, R, unused: the usual 24-bit layout, read without a call per pixel
        out = {row[4 * c + 2], row[4 * c + 1], row[4 * c]};
      } else {
        unsigned long p = XGetPixel(x, c, y);
        out = {int((p & x->red_mask) >> 16), int((p & x->green_mask) >> 8), int(p & x->blue_mask)};
      }
    }
  }
  XDestroyImage(x);
  return img;
}

// Looks only at the root's direct children, by their rectangles. Without a backdrop in the list,
// or when the query fails, the answer is false.
bool XSession::covered_above_backdrop(int x, int y) const {
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display_, root(), &root_return, &parent, &children, &n)) return false;
  // Children come bottom to top.
  bool above = false, covered = false;
  for (unsigned i = 0; i < n; ++i) {
    if (children[i] == backdrop_) {
      above = true;
      continue;
    }
    XWindowAttributes a;
    // Right and bottom edges are exclusive: a window at x 100 with width 50 covers 100 to 149.
    if (above && XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable)
      covered |= a.x <= x && x < a.x + a.width && a.y <= y && y < a.y + a.height;
  }
  if (children) XFree(children);
  return covered;
}

}  // namespace qm::desktop_testing
