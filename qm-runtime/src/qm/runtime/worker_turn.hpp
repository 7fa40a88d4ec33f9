// When a worker gives its CPU away of its own accord.
//
// The scheduler may put both workers (or a worker and a client's thread) on
// one CPU while others sit idle, and then lets the running one keep it
// until its next tick (4 ms at 250 Hz) or longer: a worker running long
// work's handlers back to back (a 16 MiB message read in 128 KiB pieces, an
// update sent upstream) holds up the thread beside it, which may be the
// other worker with a small request to answer. So a worker that has run
// through a whole turn without sleeping yields once; if nothing else wants
// the CPU the yield returns at once.
//
// `WorkerTurn` is the decision alone, over times the caller reads: after
// each handler, `due(wall)` says whether a turn has passed since the last
// look (a cheap clock read per handler); only then does the caller read the
// thread's CPU time and ask `ran_through(wall, cpu)`, which is true when
// the thread was on the CPU for nearly all of that turn (it should yield
// now) and starts the next turn either way.
//
// Thread safety: one per thread.
#pragma once

#include <chrono>

namespace qm::runtime {

class WorkerTurn {
 public:
  using Nanos = std::chrono::nanoseconds;

  WorkerTurn(Nanos turn, Nanos wall, Nanos cpu) : turn_(turn), wall_(wall), cpu_(cpu) {}

  bool due(Nanos wall) const { return wall - wall_ >= turn_; }

  bool ran_through(Nanos wall, Nanos cpu) {
    const Nanos elapsed = wall - wall_, used = cpu - cpu_;
    wall_ = wall;
    cpu_ = cpu;
    // A thread that slept or waited for a CPU for an eighth of the turn
    // has let others run already.
    return elapsed >= turn_ && used * 8 >= elapsed * 7;
  }

  // After a yield: the next turn starts now.
  void restart(Nanos wall, Nanos cpu) {
    wall_ = wall;
    cpu_ = cpu;
  }

 private:
  Nanos turn_, wall_, cpu_;
};

}  // namespace qm::runtime
