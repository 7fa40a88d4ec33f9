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
// the directory are the user's alone (0600 and 0700).
//
// Thread safety: a store is immutable after construction and may be used
// from any thread; two writers of the same surface's file must not run at
// once (each session serialises its own).
#pragma once

#include "qm/platform/fd.hpp"
#include "qm/platform/os_error.hpp"
#include "qm/protocol/sync.hpp"

#include <cstddef>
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

// An append-only file of one surface's updates, open for appending.
class KeptJournal {
 public:
  KeptJournal() = default;
  explicit KeptJournal(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  bool open() const { return fd_.valid(); }
  // Appends one record; with `sync`, the record is on disk when this answers.
  std::optional<platform::OsError> append(ByteView update, bool sync);
  void close() { fd_.reset(); }

 private:
  platform::UniqueFd fd_;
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
  // Every surface with a file, with its updates.
  std::vector<KeptSurface> list() const;
  // The number of surfaces with a file.
  std::size_t count() const;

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
