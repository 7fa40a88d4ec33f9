// The clipboard owner process.
#include "clipboard_owner.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::skimlet::x11 {
namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// One INCR transfer in progress: the next piece goes out when the requestor
// deletes the property.
struct Transfer {
  Window requestor;
  Atom property;
  const SavedTarget* saved;
  std::size_t sent = 0;
  bool finished = false;  // the closing empty piece is out
  std::chrono::steady_clock::time_point last;
};

class Owner {
 public:
  Owner(Display* d, const ClipboardSnapshot& s) : d_(d), s_(s) {
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    timestamp_ = XInternAtom(d, "TIMESTAMP", False);
    multiple_ = XInternAtom(d, "MULTIPLE", False);
    incr_ = XInternAtom(d, "INCR", False);
    atom_pair_ = XInternAtom(d, "ATOM_PAIR", False);
    // Pieces well under the largest request the server takes.
    const long max_request = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    piece_ = static_cast<std::size_t>(std::min<long>(max_request * 4 - 1024, 1L << 18));
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win_, PropertyChangeMask);
  }

  // Takes CLIPBOARD with a server time stamp (from a property change of our
  // own window), as the protocol asks of owners.
  bool take() {
    const Atom stamp = XInternAtom(d_, "_QM_SKIMLET_STAMP", False);
    XChangeProperty(d_, win_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    do {
      XNextEvent(d_, &ev);
    } while (!(ev.type == PropertyNotify && ev.xproperty.window == win_));
    time_ = ev.xproperty.time;
    XSetSelectionOwner(d_, clipboard_, win_, time_);
    return XGetSelectionOwner(d_, clipboard_) == win_;
  }

  // Serves requests until another program owns the clipboard.
  void serve() {
    for (;;) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) return;
      if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
      if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) next_piece(ev.xproperty);
    }
  }

 private:
  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d_;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // Old requestors give no property: the target names it.
    const Atom property = r.property == None ? r.target : r.property;
    const bool ours = r.selection == clipboard_ && (r.time == CurrentTime || r.time >= time_);
    reply.property = ours && convert(r.requestor, r.target, property, r.target == multiple_) ? property : None;
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  // Puts the value of `target` on the requestor's property.
  bool convert(Window requestor, Atom target, Atom property, bool allow_multiple) {
    if (target == targets_) {
      std::vector<long> list;
      if (s_.targets) {
        list.assign(s_.targets->begin(), s_.targets->end());
      } else {
        list = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
        for (const SavedTarget& t : s_.values) list.push_back(static_cast<long>(t.target));
      }
      XChangeProperty(d_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_) {
      const long t = static_cast<long>(time_);
      XChangeProperty(d_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      return true;
    }
    if (target == multiple_) {
      if (!allow_multiple) return false;
      // Pairs of (target, property) on the requestor; a pair that cannot
      // be converted gets None as its property.
      std::optional<SelectionValue> pairs = read_property(d_, requestor, property, false);
      if (!pairs || pairs->format != 32) return false;
      auto* atoms = reinterpret_cast<long*>(pairs->bytes.data());
      const std::size_t n = pairs->bytes.size() / sizeof(long);
      for (std::size_t i = 0; i + 1 < n; i += 2)
        if (!convert(requestor, static_cast<Atom>(atoms[i]), static_cast<Atom>(atoms[i + 1]), false)) atoms[i + 1] = None;
      XChangeProperty(d_, requestor, property, atom_pair_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms), static_cast<int>(n));
      return true;
    }
    for (const SavedTarget& t : s_.values) {
      if (t.target != target) continue;
      const std::size_t unit = item_size(t.value.format);
      if (t.value.bytes.size() <= piece_) {
        XChangeProperty(d_, requestor, property, t.value.type, t.value.format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.value.bytes.data()),
                        static_cast<int>(t.value.bytes.size() / unit));
        return true;
      }
      // Too large for one request: INCR, its size first, then pieces as the
      // requestor deletes the property.
      XSelectInput(d_, requestor, PropertyChangeMask);
      const long size = static_cast<long>(t.value.bytes.size() / unit * static_cast<std::size_t>(t.value.format / 8));
      XChangeProperty(d_, requestor, property, incr_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers_.push_back({requestor, property, &t, 0, false, std::chrono::steady_clock::now()});
      return true;
    }
    return false;
  }

  void next_piece(const XPropertyEvent& p) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      // A requestor that went quiet for a minute is given up.
      if (now - it->last > std::chrono::minutes(1)) {
        it = transfers_.erase(it);
        continue;
      }
      if (it->requestor != p.window || it->property != p.atom) {
        ++it;
        continue;
      }
      if (it->finished) {
        it = transfers_.erase(it);
        continue;
      }
      const SelectionValue& v = it->saved->value;
      const std::size_t unit = item_size(v.format);
      const std::size_t len = std::min(piece_ / unit * unit, v.bytes.size() - it->sent);
      XChangeProperty(d_, it->requestor, it->property, v.type, v.format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(v.bytes.data() + it->sent), static_cast<int>(len / unit));
      it->sent += len;
      it->finished = len == 0;
      it->last = now;
      XFlush(d_);
      ++it;
    }
  }

  Display* d_;
  const ClipboardSnapshot& s_;
  Atom clipboard_, targets_, timestamp_, multiple_, incr_, atom_pair_;
  std::size_t piece_;
  Window win_;
  Time time_ = CurrentTime;
  std::list<Transfer> transfers_;
};

// Waits up to 2 s for one byte from `fd`; none when the other end closed
// first or it did not come.
std::optional<char> read_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    return c;
  }
}

// The process: connects, says "r", and waits for "t" (take the clipboard,
// say "1" once it is ours, then serve it) or for the pipe's end (exit).
[[noreturn]] void run_owner(const ClipboardSnapshot& snapshot, int command_fd, int answer_fd) {
  // Nothing of the parent's but the two pipes: the caller's standard
  // streams must reach their end when skimlet exits, whoever reads them.
  ::setsid();
  // Nor its working directory, which it would keep busy.
  (void)!::chdir("/");
  // The pipes at 3 and 4, by way of numbers neither can hold now.
  const int command_high = ::fcntl(command_fd, F_DUPFD, 10), answer_high = ::fcntl(answer_fd, F_DUPFD, 10);
  if (command_high < 0 || answer_high < 0 || ::dup2(command_high, 3) < 0 || ::dup2(answer_high, 4) < 0) ::_exit(1);
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ::close_range(5, ~0u, 0);
  command_fd = 3;
  answer_fd = 4;
  ::signal(SIGPIPE, SIG_IGN);

  Display* d = XOpenDisplay(nullptr);
  if (!d) ::_exit(1);
  XSetErrorHandler(ignore_errors);
  Owner owner(d, snapshot);
  XSync(d, False);
  if (::write(answer_fd, "r", 1) != 1) ::_exit(1);
  char c = 0;
  ssize_t n = 0;
  while ((n = ::read(command_fd, &c, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1 || c != 't') ::_exit(0);
  const bool owned = owner.take();
  if (owned) (void)!::write(answer_fd, "1", 1);
  ::close(answer_fd);
  if (owned) owner.serve();
  ::_exit(0);
}

}  // namespace

HandBack::~HandBack() {
  if (command_ >= 0) ::close(command_);
  if (answer_ >= 0) ::close(answer_);
}

bool HandBack::start(Display* parent, const ClipboardSnapshot& snapshot) {
  int command[2], answer[2];
  if (::pipe2(command, O_CLOEXEC) != 0) return false;
  if (::pipe2(answer, O_CLOEXEC) != 0) {
    ::close(command[0]);
    ::close(command[1]);
    return false;
  }
  XFlush(parent);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A grandchild serves, so the owner is nobody's child once skimlet
    // exits and never lingers as a zombie of ours.
    const pid_t server = ::fork();
    if (server == 0) run_owner(snapshot, command[0], answer[1]);
    ::_exit(server < 0 ? 1 : 0);
  }
  ::close(command[0]);
  ::close(answer[1]);
  command_ = command[1];
  answer_ = answer[0];
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The process says "r" once it is connected; a closed pipe without it
  // means it could not start.
  return read_byte(answer_) == 'r';
}

bool HandBack::take() {
  if (command_ < 0 || ::write(command_, "t", 1) != 1) return false;
  return read_byte(answer_) == '1';
}

}  // namespace qm::skimlet::x11
