// Giving the clipboard back what it held before skimlet's copy. X11 keeps no
// clipboard contents in the server: they live in the program that owns the
// selection. So the saved targets are handed to a small process of their own
// that owns CLIPBOARD and serves them until another program takes it, as X11
// clipboard tools do, and skimlet itself can exit.
#pragma once

#include "selection.hpp"

#include <X11/Xlib.h>

#include <vector>

namespace qm::skimlet::x11 {

struct SavedTarget {
  Atom target = None;
  SelectionValue value;
};

// What the clipboard held: the owner's own TARGETS answer (when it gave
// one) and the value of every target that had one.
struct ClipboardSnapshot {
  bool had_owner = false;
  std::optional<std::vector<Atom>> targets;
  std::vector<SavedTarget> values;
};

// The process that gives the clipboard back, started before the clipboard
// is put at risk: once `start` has said yes, a process with its own
// connection to the display holds the snapshot, ready to take CLIPBOARD and
// serve it until another program takes it, as X11 clipboard tools do. It is
// detached: its own session, no standard streams of ours, no descriptor of
// ours but its X connection and its two pipes. Destroying the HandBack
// without `take` ends it.
class HandBack {
 public:
  HandBack() = default;
  ~HandBack();
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;

  // Starts the process for `snapshot`; true once it is connected and
  // ready, false when it cannot be started (after at most 2 s).
  bool start(Display* parent, const ClipboardSnapshot& snapshot);
  // Asks the started process to take CLIPBOARD; true once it owns it (after
  // at most 2 s).
  bool take();

 private:
  int command_ = -1;  // ours to write: "t" to take, closed to end
  int answer_ = -1;   // the process's replies: "r" ready, then "1" owned
};

}  // namespace qm::skimlet::x11
