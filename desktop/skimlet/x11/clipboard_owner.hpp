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

// Starts the owner process for `snapshot` and returns once it owns
// CLIPBOARD (true), or when it could not (false, after at most 2 s). The
// process is detached: its own session, no standard streams of ours, no
// descriptor of ours but the X connection it opens itself.
bool hand_clipboard_to_owner(Display* parent, const ClipboardSnapshot& snapshot);

}  // namespace qm::skimlet::x11
