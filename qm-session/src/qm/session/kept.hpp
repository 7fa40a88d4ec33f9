// Unsent changes kept on disk: the local writes of a surface that the
// service is not known to hold, kept in one file per surface so that a stop
// (or a crash, for writes answered "queued") does not lose them, and sent
// by the next daemon when that surface syncs again. Sending again what the
// service already holds is harmless: Yjs updates merge idempotently.
//
// A file holds a header naming the surface and then Yjs v1 updates, each a
// record of its own:
//   "qm-unsent 1\n", varuint room length, room, varuint kind length, kind,
//   then per update: varuint length, update bytes.
// Files are written whole to a temporary name and renamed over the old one
// (atomic), or appended to record by record (the journal of writes taken
// while the service is unreachable); a record cut short at the end (a crash
// in the middle of an append) is ignored when the file is read. Files and
// the directory are the user's alone (0600 and 0700). A file that cannot be
// used (not one of ours, cut inside its header, another surface's, not a
// regular file) is never removed: it is set aside as "<name>.bad" for a
// person to look at.
//
// Thread safety: a store is immutable after construction and may be used
// from any thread; two writers of the same surface's file must not run at
// once (each session serialises its own).
#pragma once

#include "qm/platform/fd.hpp"
#include "qm/platform/os_error.hpp"
#include "qm/protocol/sync.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::session {

using protocol::Bytes;
using protocol::ByteView;

// The kept changes of one surface, as read back.
struct KeptSurface {
  std::string room;
  std::string kind;
  std::vector<Bytes> updates;
};

// What reading one kept file found.
enum class KeptFileState {
  missing,     // no file
  usable,      // a file of ours naming the surface its name belongs to
  unreadable,  // not a regular file, not one of ours, or cut inside its header
  foreign,     // a file of ours naming another surface than its name says
  too_large,   // more than the reader may spend on it
};

struct KeptRead {
  KeptFileState state = KeptFileState::missing;
  std::string path;
  // Why a file is not usable, for the log.
  std::string why;
  // A usable file's surface (its updates only when read whole).
  KeptSurface surface;
};

// An append-only file of one surface's updates, open for appending. The
// descriptor is shared so that a sync may run without the owner's lock while
// the owner closes it.
class KeptJournal {
 public:
  KeptJournal() = default;
  explicit KeptJournal(platform::UniqueFd fd)
      : fd_(std::make_shared<platform::UniqueFd>(std::move(fd))), reserved_(std::make_shared<std::uint64_t>(0)) {}
  bool open() const { return fd_ && fd_->valid(); }
  // Appends one record; with `sync`, the record is on disk when this answers.
  std::optional<platform::OsError> append(ByteView update, bool sync);
  // Reserves room on the disk for `bytes` more past the end, without
  // changing the file's size, so that appends of up to that much cannot fail
  // for want of space (filesystems that cannot reserve are taken at their
  // word).
  std::optional<platform::OsError> reserve(std::uint64_t bytes);
  // The descriptor, for a sync without the owner's lock (none when closed).
  std::shared_ptr<const platform::UniqueFd> descriptor() const { return open() ? fd_ : nullptr; }
  void close() { fd_.reset(); }

 private:
  std::shared_ptr<platform::UniqueFd> fd_;
  // The offset up to which room is reserved.
  std::shared_ptr<std::uint64_t> reserved_;
};

class KeptStore {
 public:
  // Files live in `dir`, created (mode 0700) when first written to.
  explicit KeptStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // "<dir>/<16 hex digits>.unsent", named by a hash of room and kind.
  std::string path_of(std::string_view room, std::string_view kind) const;

  // The kept updates of a surface; none when it has no file, or when the
  // file is not one of ours or names another surface.
  std::vector<Bytes> load(std::string_view room, std::string_view kind) const;
  // The surface's file read whole, when it holds at most `max_bytes`.
  KeptRead read(std::string_view room, std::string_view kind, std::uint64_t max_bytes) const;
  // Every file of the store, by its header only (room and kind, no updates).
  std::vector<KeptRead> scan() const;
  // Every surface with a file, with its updates.
  std::vector<KeptSurface> list() const;
  // The number of surfaces with a usable file (by their headers).
  std::size_t count() const;
  // Renames an unusable file to "<path>.bad" (or "<path>.bad.N" when that
  // name is taken); answers the new path, or the failure.
  platform::OsResult<std::string> set_aside(const std::string& path) const;

  // Replaces the surface's file with one holding `updates`, on disk when this
  // answers, and opens it for appending when `journal` is given.
  std::optional<platform::OsError> replace(std::string_view room, std::string_view kind,
                                           std::span<const Bytes> updates, KeptJournal* journal = nullptr) const;
  // Removes the surface's file (none is fine).
  void remove(std::string_view room, std::string_view kind) const;

 private:
  std::string dir_;
};

// Reads a file's bytes as written by the store; none when the header does
// not read. Exposed for tests.
std::optional<KeptSurface> decode_kept_file(ByteView bytes);
// The bytes of a file holding `updates`.
Bytes encode_kept_file(std::string_view room, std::string_view kind, std::span<const Bytes> updates);

}  // namespace qm::session
