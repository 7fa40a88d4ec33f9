// The on-disk store of unsent changes; see kept.hpp.
#include "qm/session/kept.hpp"

#include "qm/protocol/fingerprint.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::session {

namespace {

// Compared byte for byte, newline included, so changing it makes every existing file unreadable to
// decode_kept_file.
constexpr std::string_view MAGIC = "qm-unsent 1\n";
// Must stay at the very end of a live file's name: the ".tmp" and ".bad" names built from it no
// longer end this way, which is what keeps them out of list() and scan().
constexpr std::string_view SUFFIX = ".unsent";
// Larger files are not ours: no surface's state comes near it.
constexpr std::uint64_t MAX_FILE_BYTES = std::uint64_t{1} << 32;
// Disk room a journal reserves at a time.
constexpr std::uint64_t RESERVE_STEP = 1024 * 1024;
// What a set-aside name may add before giving up.
constexpr int SET_ASIDE_TRIES = 100;

// Loops because write() may take only part of the bytes. After an error, some of them may already
// be in the file.
std::optional<platform::OsError> write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::OsError::last();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The first `limit` bytes of a regular file (symbolic links are not
// followed), or why it cannot be read; `size` receives its whole size.
platform::OsResult<Bytes> read_file(const std::string& path, std::uint64_t limit, std::uint64_t* size = nullptr) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so that fstat can refuse
  // it. O_NOFOLLOW makes a symbolic link fail with ELOOP, which read_kept puts into words.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return platform::OsError::last();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::OsError::last();
  if (!S_ISREG(st.st_mode)) return platform::OsError::from(EINVAL);
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  // Sized by the smaller of file and limit; the caller compares `size` with its limit to learn
  // whether the content was cut.
  Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::OsError::last();
    // The file shrank after fstat; what was read is kept.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// What a header names, read from the first bytes of a file.
constexpr std::uint64_t HEADER_BYTES = 64 * 1024;

// A record is its length as a varuint, then the bytes: 3 bytes of content take 4 in the file.
void append_record(Bytes& out, ByteView bytes) {
  protocol::write_varuint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::optional<std::string> read_text(ByteView bytes, std::size_t& pos) {
  auto n = protocol::read_varuint(bytes, pos);
  // Compared by subtraction, since pos + *n could overflow on a corrupt length.
  if (!n || *n > bytes.size() - pos) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(bytes.data() + pos), static_cast<std::size_t>(*n));
  pos += static_cast<std::size_t>(*n);
  return out;
}

std::optional<platform::OsError> make_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return std::nullopt;
  return platform::OsError::last();
}

std::string join(const std::string& dir, const std::string& name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + name;
}

// Makes a rename inside `dir` durable.
void sync_dir(const std::string& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

// The room and kind records come first, then one record for each update. KeptJournal::append
// writes the same form, so appended updates decode like those written here.
Bytes encode_kept_file(std::string_view room, std::string_view kind, std::span<const Bytes> updates) {
  Bytes out(MAGIC.begin(), MAGIC.end());
  append_record(out, ByteView(reinterpret_cast<const std::uint8_t*>(room.data()), room.size()));
  append_record(out, ByteView(reinterpret_cast<const std::uint8_t*>(kind.data()), kind.size()));
  for (const Bytes& u : updates) append_record(out, u);
  return out;
}

// Only a wrong start or a broken header gives nullopt; a file with a header and no updates is
// valid.
std::optional<KeptSurface> decode_kept_file(ByteView bytes) {
  if (bytes.size() < MAGIC.size() || !std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin())) return std::nullopt;
  std::size_t pos = MAGIC.size();
  KeptSurface out;
  auto room = read_text(bytes, pos);
  if (!room) return std::nullopt;
  auto kind = read_text(bytes, pos);
  if (!kind) return std::nullopt;
  out.room = std::move(*room);
  out.kind = std::move(*kind);
  // Records up to the first one cut short: an append the crash interrupted.
  while (pos < bytes.size()) {
    auto n = protocol::read_varuint(bytes, pos);
    // A record claiming 10 bytes with 6 left ends the loop, and the updates before it are still
    // returned.
    if (!n || *n > bytes.size() - pos) break;
    out.updates.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                             bytes.begin() + static_cast<std::ptrdiff_t>(pos + *n));
    pos += static_cast<std::size_t>(*n);
  }
  return out;
}

std::optional<platform::OsError> KeptJournal::append(ByteView update, bool sync) {
  if (!open()) return platform::OsError::from(EBADF);
  Bytes record;
  // 10 bytes is the longest varuint of a 64-bit length. Length and content go out from one buffer,
  // normally in one write.
  record.reserve(update.size() + 10);
  append_record(record, update);
  if (auto e = write_all(fd_->get(), record)) return e;
  // Without `sync` the update survives a crash of the process but not necessarily a loss of power.
  if (sync && ::fdatasync(fd_->get()) != 0) return platform::OsError::last();
  return std::nullopt;
}

// Takes disk blocks ahead of the writes, so that a full disk shows here rather than in the middle
// of an append. `bytes` is used as given: the record's length prefix is not added.
std::optional<platform::OsError> KeptJournal::reserve(std::uint64_t bytes) {
  if (!open()) return platform::OsError::from(EBADF);
  // The position is the end of the data, because the descriptor is only written in sequence.
  const off_t end = ::lseek(fd_->get(), 0, SEEK_CUR);
  if (end < 0) return platform::OsError::last();
  bytes = std::min<std::uint64_t>(bytes, MAX_FILE_BYTES);
  // With the end at 200 and 1 MiB reserved from there, the mark is 1048776, and calls that stay
  // below it cost no fallocate.
  if (static_cast<std::uint64_t>(end) + bytes <= *reserved_) return std::nullopt;
  // Reserved a megabyte at a time at least: each reservation changes the
  // file's extents, which the next sync must write too.
  const std::uint64_t len = std::max<std::uint64_t>(bytes, RESERVE_STEP);
  int r = 0;
  do {
    // KEEP_SIZE leaves the file's length alone. Otherwise the reserved zeros would be read back as
    // records of length 0, that is, as empty updates.
    r = ::fallocate(fd_->get(), FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(len));
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    *reserved_ = static_cast<std::uint64_t>(end) + len;
    return std::nullopt;
  }
  // A filesystem that cannot reserve is taken at its word.
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    *reserved_ = UINT64_MAX;
    // With the mark at its maximum, every later call returns before trying fallocate again.
    return std::nullopt;
  }
  // Room for this write alone, when the larger step does not fit.
  if (errno == ENOSPC && len > bytes) {
    do {
      r = ::fallocate(fd_->get(), FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(bytes));
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      *reserved_ = static_cast<std::uint64_t>(end) + bytes;
      return std::nullopt;
    }
  }
  return platform::OsError::last();
}

std::string KeptStore::path_of(std::string_view room, std::string_view kind) const {
  std::string key(room);
  // The separator keeps room "ab" with kind "c" apart from room "a" with kind "bc".
  key.push_back('\0');
  key.append(kind);
  return join(dir_, protocol::fingerprint_of(key) + std::string(SUFFIX));
}

// Missing, foreign, unreadable and too large all come back as no updates; read() tells them apart.
std::vector<Bytes> KeptStore::load(std::string_view room, std::string_view kind) const {
  KeptRead r = read(room, kind, MAX_FILE_BYTES);
  if (r.state != KeptFileState::usable) return {};
  return std::move(r.surface.updates);
}

namespace {

std::string byte_count(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Reads the file at `path` (its header only unless `whole`) and says what it
// is, given the name the store would give the surface it names.
KeptRead read_kept(const KeptStore& store, const std::string& path, bool whole, std::uint64_t max_bytes) {
  KeptRead out;
  out.path = path;
  std::uint64_t size = 0;
  auto bytes = read_file(path, whole ? max_bytes : HEADER_BYTES, &size);
  if (!bytes) {
    // A file that is not there leaves the state as constructed and is not reported as unreadable.
    if (bytes.error().code == ENOENT) return out;
    out.state = KeptFileState::unreadable;
    out.why = bytes.error().code == ELOOP    ? std::string("it is a symbolic link")
              : bytes.error().code == EINVAL ? std::string("it is not a regular file")
                                               : bytes.error().text();
    return out;
  }
  auto file = decode_kept_file(*bytes);
  if (!file) {
    out.state = KeptFileState::unreadable;
    out.why = "it is not a file of kept changes, or is cut short inside its header";
    return out;
  }
  // The name is worked out again from the header, so a file copied or renamed to another surface's
  // name is not restored into it. Paths are compared as text, so `path` must be built with join()
  // on the store's own directory.
  if (store.path_of(file->room, file->kind) != path) {
    out.state = KeptFileState::foreign;
    out.why = qm::fill("it holds the changes of {} ({}), which are not kept under this name",
                       protocol::log_text(file->room), protocol::log_text(file->kind));
    return out;
  }
  // At most max_bytes were read, and decoding accepts a cut tail. Without this check an oversized
  // file would pass as usable with its last updates silently gone.
  if (whole && size > max_bytes) {
    out.state = KeptFileState::too_large;
    out.why = qm::fill("it holds {}, more than the {} a surface may restore", byte_count(size), byte_count(max_bytes));
    return out;
  }
  out.state = KeptFileState::usable;
  out.surface = std::move(*file);
  // The first 64 KiB may hold only some of the updates, so none are given out.
  if (!whole) out.surface.updates.clear();
  return out;
}

}  // namespace

KeptRead KeptStore::read(std::string_view room, std::string_view kind, std::uint64_t max_bytes) const {
  KeptRead r = read_kept(*this, path_of(room, kind), true, max_bytes);
  // A file of ours naming another surface under this name is read as
  // foreign above; the surface's own name always matches.
  return r;
}

// Tries ".bad", then ".bad.1" up to ".bad.99", and answers the name used.
platform::OsResult<std::string> KeptStore::set_aside(const std::string& path) const {
  for (int i = 0; i < SET_ASIDE_TRIES; ++i) {
    std::string aside = path + ".bad";
    if (i > 0) aside += "." + std::to_string(i);
    struct stat st {};
    // rename() would replace an existing file, so taken names are passed over. lstat also sees a
    // link whose target is gone.
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return platform::OsError::last();
    return aside;
  }
  return platform::OsError::from(EEXIST);
}

namespace {

// The names of the store's files in `dir`.
std::vector<std::string> kept_file_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // Strictly longer, so a file named just ".unsent" is not taken. The order is whatever readdir
    // gives.
    if (name.size() > SUFFIX.size() && name.substr(name.size() - SUFFIX.size()) == SUFFIX) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace

// Loads every usable file whole into memory; scan() reads only headers and also reports the files
// that are not usable.
std::vector<KeptSurface> KeptStore::list() const {
  std::vector<KeptSurface> out;
  for (const std::string& name : kept_file_names(dir_)) {
    KeptRead r = read_kept(*this, join(dir_, name), true, MAX_FILE_BYTES);
    if (r.state == KeptFileState::usable) out.push_back(std::move(r.surface));
  }
  return out;
}

std::vector<KeptRead> KeptStore::scan() const {
  std::vector<KeptRead> out;
  for (const std::string& name : kept_file_names(dir_)) {
    KeptRead r = read_kept(*this, join(dir_, name), false, HEADER_BYTES);
    // A file may be removed between the directory listing and its read.
    if (r.state != KeptFileState::missing) out.push_back(std::move(r));
  }
  return out;
}

std::size_t KeptStore::count() const {
  std::size_t n = 0;
  for (const KeptRead& r : scan()) n += r.state == KeptFileState::usable ? 1 : 0;
  return n;
}

// The new content is written beside the old file and renamed over it, so a crash leaves either the
// old file or the new one whole.
std::optional<platform::OsError> KeptStore::replace(std::string_view room, std::string_view kind,
                                                    std::span<const Bytes> updates, KeptJournal* journal) const {
  if (auto e = make_dir(dir_)) return e;
  const std::string path = path_of(room, kind);
  const std::string temporary = path + ".tmp";
  // O_TRUNC clears what an interrupted replace left under this name.
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return platform::OsError::last();
  std::optional<platform::OsError> failed = write_all(fd.get(), encode_kept_file(room, kind, updates));
  // Must come before the rename: otherwise a power loss could leave the final name on a file whose
  // data never reached the disk.
  if (!failed && ::fdatasync(fd.get()) != 0) failed = platform::OsError::last();
  if (!failed && ::rename(temporary.c_str(), path.c_str()) != 0) failed = platform::OsError::last();
  if (failed) {
    ::unlink(temporary.c_str());
    // The previous file is untouched and `journal` keeps its old descriptor.
    return failed;
  }
  sync_dir(dir_);
  // The descriptor now names the renamed file, positioned at its end.
  if (journal) *journal = KeptJournal(std::move(fd));
  return std::nullopt;
}

// A missing file is no error. A journal still open on the file would go on writing to the unlinked
// one, which no later load finds.
void KeptStore::remove(std::string_view room, std::string_view kind) const {
  ::unlink(path_of(room, kind).c_str());
}

}  // namespace qm::session
