// One surface's kept writes: which local writes the service is not known to
// hold, the file that keeps them over a stop or a crash (kept.hpp), and what
// confirms them. A warm session owns one; it gives the document's side (what
// the document holds beyond a state) as a function, so that the rule can be
// stepped without a session, a socket, a clock or a service.
//
// The rule: a local write is kept until the service is known to hold it,
// that is until a probe covering it is answered (`unconfirmed_writes`, then
// `confirm`). A write is counted (`count_write`) before it can reach the
// link, so that a probe taken after it was handed over covers it. While the
// service takes writes nothing is written to disk; before the first write
// that will wait for the service, the file is started with every change not
// known to be held (`prepare`), and every later write is appended to it
// (`record`) until a probe confirms them all and the file goes. A write
// answered "queued" is on disk before its answer: the writer syncs it
// (`sync_through`) once the document is free, and syncs that come together
// are made as one. At a stop (`keep_at_stop`) an open file already holds
// everything and is only synced; otherwise what is unconfirmed is written.
//
// Thread safety: every operation may be called from any thread. `mu_` is
// held for short steps (a write to the file, never a sync); `sync_mu_` only
// around one sync, never with `mu_` held. In a session's lock order `mu_`
// comes after the document lock and is never held with the session's state
// lock.
#pragma once

#include "qm/platform/os_error.hpp"
#include "qm/runtime/log.hpp"
#include "qm/session/kept.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm::session {

// Most bytes a kept file may hold to be restored: a surface's state is at
// most what the service link takes, and an outage queue adds at most its
// own bound; more is not ours, and reading it would only cost.
inline constexpr std::uint64_t MAX_RESTORE_BYTES = (std::uint64_t{256} + 64 + 16) * 1024 * 1024;

class KeptWrites {
 public:
  // Everything the document holds beyond a state (its encoded state vector;
  // empty for none), with every deletion it knows (a deletion changes no
  // state vector, so it is always kept).
  using Unsent = std::function<Bytes(ByteView confirmed)>;

  // How a stop's keeping went.
  enum class Kept { nothing, kept, failed };

  // Disabled (nothing kept, nothing probed) without a store.
  KeptWrites(std::shared_ptr<const KeptStore> store, std::string room, std::string kind, runtime::LogSink log);
  KeptWrites(const KeptWrites&) = delete;
  KeptWrites& operator=(const KeptWrites&) = delete;

  bool enabled() const { return store_ != nullptr; }
  const KeptStore* store() const { return store_.get(); }

  // --- writes ---------------------------------------------------------------
  // Counts a local write; before the write can be handed to the link.
  void count_write();
  // Makes the file ready for a write that will wait for the service, of up
  // to `adding` bytes: started with `unsent` (read under the document's read
  // lock by the caller's function) when not open, and with room reserved on
  // the disk. A failure means the write must be refused: it could not be
  // kept. Logged once per outage.
  std::optional<platform::OsError> prepare(std::uint64_t adding, const Unsent& unsent);
  // A counted write's part in the file, once it is queued (with the
  // document's write lock held): appended when the file is open; when it is
  // not and the write waits for the service (`queued`), the file is started
  // with `unsent`, this write included. Answers the mark to sync through
  // before a "queued" answer (0: nothing to wait for), or none when a
  // write that waits could not be put in the file: it must not be answered
  // "queued" (the link went down after `prepare` was passed by, and the
  // file could not be started; or the disk failed an append).
  std::optional<std::uint64_t> record(ByteView update, bool queued, const Unsent& unsent);
  // Makes what was recorded through `mark` durable; several callers waiting
  // together share one sync. Blocks for the disk: never call it on a worker
  // or with the document's lock held. A failure is logged.
  std::optional<platform::OsError> sync_through(std::uint64_t mark);
  // Whether the file is open (every unconfirmed write is in it).
  bool on_disk() const;
  // The mark of everything recorded so far.
  std::uint64_t recorded() const;

  // --- confirmation ---------------------------------------------------------
  bool has_unconfirmed() const;
  // The count of writes a probe taken now covers; none when all are
  // confirmed (or nothing is kept).
  std::optional<std::uint64_t> unconfirmed_writes() const;
  // The service holds the first `writes` writes and the document state
  // `state` (an encoded state vector). Answers true when this confirmed the
  // last of the restored changes (the caller logs that they were sent).
  bool confirm(std::uint64_t writes, ByteView state);

  // --- a stop -----------------------------------------------------------------
  // Keeps everything unconfirmed: syncs the open file, or writes `unsent`
  // anew; removes the file when nothing is unconfirmed. A failure is logged
  // and answered as such.
  Kept keep_at_stop(const Unsent& unsent);

  // --- the changes of an earlier daemon -------------------------------------
  // Reads the surface's file and merges its records into one update, in one
  // pass over the file; none when there is nothing to take. A file that
  // cannot be used is logged, and set aside unless it is missing. Marks a
  // restore under way until `restored`.
  struct Restore {
    Bytes update;         // the records merged
    std::size_t records;  // how many there were
  };
  std::optional<Restore> begin_restore(std::uint64_t max_bytes = MAX_RESTORE_BYTES);
  // The merged update applied (`applied`) or not; the file is written anew
  // with it, open for the writes that follow, and it counts as one write to
  // confirm.
  void restored(const Bytes& merged, bool applied);
  // A restore is under way: the file is the earlier daemon's, untouched.
  bool restoring() const;

 private:
  void log_failure(const platform::OsError& error);
  // With `mu_` held: starts the file with `unsent`.
  std::optional<platform::OsError> start_file_locked(const Unsent& unsent);
  void log(std::string_view line) const;

  const std::shared_ptr<const KeptStore> store_;
  const std::string room_;
  const std::string kind_;
  const runtime::LogSink log_;

  mutable std::mutex mu_;
  // Open while the file holds every change the service is not known to
  // hold; writes are appended to it then.
  KeptJournal journal_;
  std::uint64_t writes_ = 0;             // local writes counted so far
  std::uint64_t confirmed_ = 0;          // the first this many are held by the service
  // The document when they were confirmed, as its encoded state vector:
  // kept as the probe sent it, never decoded into a client each (a
  // document may have seen hundreds of thousands).
  Bytes confirmed_state_;
  std::uint64_t restored_ = 0;           // the restore took the first this many; 0 once confirmed
  std::uint64_t appended_ = 0;           // records appended (or files started) so far
  std::uint64_t synced_ = 0;             // of those, made durable
  bool restoring_ = false;
  bool failure_logged_ = false;

  std::mutex sync_mu_;
};

}  // namespace qm::session
