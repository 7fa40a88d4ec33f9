// The on-disk store of unsent changes; see kept.hpp.
#include "qm/session/kept.hpp"

#include "qm/protocol/fingerprint.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::session {

namespace {

constexpr std::string_view MAGIC = "qm-unsent 1\n";
constexpr std::string_view SUFFIX = ".unsent";
// Larger files are not ours: no surface's state comes near it.
constexpr std::uint64_t MAX_FILE_BYTES = std::uint64_t{1} << 32;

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

std::optional<Bytes> read_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MAX_FILE_BYTES)
    return std::nullopt;
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void append_record(Bytes& out, ByteView bytes) {
  protocol::write_varuint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::optional<std::string> read_text(ByteView bytes, std::size_t& pos) {
  auto n = protocol::read_varuint(bytes, pos);
  if (!n || *n > bytes.size() - pos) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(bytes.data() + pos), static_cast<std::size_t>(*n));
  pos += static_cast<std::size_t>(*n);
  return out;
}

std::optional<platform::OsError> make_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return std::nullopt;
  return platform::OsError::last();
}

// Makes a rename inside `dir` durable.
void sync_dir(const std::string& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

Bytes encode_kept_file(std::string_view room, std::string_view kind, std::span<const Bytes> updates) {
  Bytes out(MAGIC.begin(), MAGIC.end());
  append_record(out, ByteView(reinterpret_cast<const std::uint8_t*>(room.data()), room.size()));
  append_record(out, ByteView(reinterpret_cast<const std::uint8_t*>(kind.data()), kind.size()));
  for (const Bytes& u : updates) append_record(out, u);
  return out;
}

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
    if (!n || *n > bytes.size() - pos) break;
    out.updates.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                             bytes.begin() + static_cast<std::ptrdiff_t>(pos + *n));
    pos += static_cast<std::size_t>(*n);
  }
  return out;
}

std::optional<platform::OsError> KeptJournal::append(ByteView update, bool sync) {
  if (!fd_) return platform::OsError::from(EBADF);
  Bytes record;
  record.reserve(update.size() + 10);
  append_record(record, update);
  if (auto e = write_all(fd_.get(), record)) return e;
  if (sync && ::fdatasync(fd_.get()) != 0) return platform::OsError::last();
  return std::nullopt;
}

std::string KeptStore::path_of(std::string_view room, std::string_view kind) const {
  std::string key(room);
  key.push_back('\0');
  key.append(kind);
  std::string path = dir_;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + protocol::fingerprint_of(key) + std::string(SUFFIX);
}

std::vector<Bytes> KeptStore::load(std::string_view room, std::string_view kind) const {
  auto bytes = read_file(path_of(room, kind));
  if (!bytes) return {};
  auto file = decode_kept_file(*bytes);
  if (!file || file->room != room || file->kind != kind) return {};
  return std::move(file->updates);
}

namespace {

// The names of the store's files in `dir`.
std::vector<std::string> kept_file_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() > SUFFIX.size() && name.substr(name.size() - SUFFIX.size()) == SUFFIX) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace

std::vector<KeptSurface> KeptStore::list() const {
  std::vector<KeptSurface> out;
  for (const std::string& name : kept_file_names(dir_)) {
    auto bytes = read_file(dir_ + "/" + name);
    if (!bytes) continue;
    if (auto file = decode_kept_file(*bytes)) out.push_back(std::move(*file));
  }
  return out;
}

std::size_t KeptStore::count() const { return kept_file_names(dir_).size(); }

std::optional<platform::OsError> KeptStore::replace(std::string_view room, std::string_view kind,
                                                    std::span<const Bytes> updates, KeptJournal* journal) const {
  if (auto e = make_dir(dir_)) return e;
  const std::string path = path_of(room, kind);
  const std::string temporary = path + ".tmp";
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return platform::OsError::last();
  std::optional<platform::OsError> failed = write_all(fd.get(), encode_kept_file(room, kind, updates));
  if (!failed && ::fdatasync(fd.get()) != 0) failed = platform::OsError::last();
  if (!failed && ::rename(temporary.c_str(), path.c_str()) != 0) failed = platform::OsError::last();
  if (failed) {
    ::unlink(temporary.c_str());
    return failed;
  }
  sync_dir(dir_);
  // The descriptor now names the renamed file, positioned at its end.
  if (journal) *journal = KeptJournal(std::move(fd));
  return std::nullopt;
}

void KeptStore::remove(std::string_view room, std::string_view kind) const {
  ::unlink(path_of(room, kind).c_str());
}

}  // namespace qm::session
