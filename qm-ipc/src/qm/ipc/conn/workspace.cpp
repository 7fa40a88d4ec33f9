// Workspace socket path, lock file, socket binding and cleanup; see
// workspace.hpp.
#include "qm/ipc/conn/workspace.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "qm/json/fill.hpp"
#include "qm/platform/process.hpp"
#include "qm/protocol/fingerprint.hpp"

namespace qm::ipc {

using platform::OsError;
using platform::UniqueFd;

namespace {

// Held around changes of the file-creation mask and directory creation,
// which are the whole process's: two daemons' worth of set-up in one process
// (the tests) must not interleave them.
std::mutex& file_setup_lock() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string> split_at_slash(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string current_directory() {
  std::vector<char> buffer(256);
  while (true) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> read_link(const std::string& path) {
  std::vector<char> buffer(256);
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// Components as a path comparison sees them: whether the path is absolute,
// then its pieces without empty ones and ".".
std::pair<bool, std::vector<std::string>> components(std::string_view path) {
  std::vector<std::string> out;
  for (auto& piece : split_at_slash(path)) {
    if (piece.empty() || piece == ".") continue;
    out.push_back(std::move(piece));
  }
  return {!path.empty() && path[0] == '/', std::move(out)};
}

bool parent_is(std::string_view path, std::string_view directory) {
  auto p = components(path);
  if (p.second.empty()) return false;
  p.second.pop_back();
  return p == components(directory);
}

std::string octal(unsigned value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.insert(out.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  }
  return out;
}

// mkdir -p with mode 0700 for every directory it creates; an existing
// directory anywhere on the way is fine.
int create_dir_all(const std::string& path) {
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  int error = errno;
  struct stat st {};
  if (error == EEXIST || error == EISDIR) {
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return error;
  }
  if (error != ENOENT) {
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return error;
  }
  std::size_t end = path.find_last_not_of('/');
  std::size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash == std::string::npos || slash == 0) return error;
  if (int parent = create_dir_all(path.substr(0, slash)); parent != 0) return parent;
  if (::mkdir(path.c_str(), 0700) == 0) return 0;
  error = errno;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return error;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// How often the lock is retried when the file it locked was replaced
// between the open and the flock: each retry means another daemon ended or
// started in that instant, so a handful is plenty.
constexpr int LOCK_ATTEMPTS = 64;

}  // namespace

std::string join_path(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += right;
  return out;
}

std::string state_dir(std::string_view workspace) { return join_path(workspace, "state"); }

std::string lock_file_path(std::string_view workspace) {
  return join_path(state_dir(workspace), LOCK_FILE_NAME);
}

std::string fallback_socket_dir() {
  return join_path("/tmp", qm::fill("loomwell-{}", static_cast<unsigned long>(::geteuid())));
}

std::string normalize_workspace_path(std::string_view workspace) {
  std::string result;
  if (!workspace.empty() && workspace[0] == '/') {
    result = "/";
  } else {
    result = current_directory();
  }

  struct Entry {
    bool end_of_link;
    std::string text;
  };
  std::deque<Entry> work;
  for (auto& piece : split_at_slash(workspace)) work.push_back({false, std::move(piece)});
  // A link's path maps to nothing while its target is being walked, then to
  // the path it resolved to.
  std::map<std::string, std::optional<std::string>> links;

  while (!work.empty()) {
    Entry entry = std::move(work.front());
    work.pop_front();
    if (entry.end_of_link) {
      links[entry.text] = result;
      continue;
    }
    const std::string& piece = entry.text;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      std::size_t slash = result.rfind('/');
      if (slash != std::string::npos) result.resize(slash == 0 ? 1 : slash);
      continue;
    }
    std::string candidate = result == "/" ? "/" + piece : result + "/" + piece;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      result = std::move(candidate);
      continue;
    }
    if (auto known = links.find(candidate); known != links.end()) {
      result = known->second ? *known->second : candidate;
      continue;
    }
    std::optional<std::string> target = read_link(candidate);
    if (!target) {
      result = std::move(candidate);
      continue;
    }
    // A relative target is read from the link's own directory, which is
    // `result` as it stands.
    if (!target->empty() && (*target)[0] == '/') result = "/";
    links[candidate] = std::nullopt;
    std::vector<std::string> pieces = split_at_slash(*target);
    work.push_front({true, candidate});
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) work.push_front({false, std::move(*it)});
  }
  return result;
}

std::string resolve_socket_path(std::string_view workspace) {
  std::string path = join_path(state_dir(workspace), SOCKET_FILE_NAME);
  if (path.size() <= MAX_SOCKET_PATH) return path;
  std::string hash = protocol::fingerprint_of(normalize_workspace_path(workspace));
  return join_path(fallback_socket_dir(), hash + ".sock");
}

LockOutcome take_workspace_lock(std::string_view workspace) { return take_workspace_lock(workspace, {}); }

LockOutcome take_workspace_lock(std::string_view workspace,
                                const std::function<void()>& between_open_and_lock) {
  const std::string directory = state_dir(workspace);
  UniqueFd dir;
  {
    std::lock_guard<std::mutex> guard(file_setup_lock());
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
      if (int error = create_dir_all(directory); error != 0) return OsError::from(error);
    }
    // The directory is opened once, without following a final link, and
    // everything after works relative to that descriptor: a directory that
    // is swapped for a link after the checks is never used.
    dir.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      OsError error = OsError::last();
      if (::lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return LockRefused{qm::fill("will not use the state directory: {} is a symbolic link", directory)};
      }
      return error;
    }
    if (::fstat(dir.get(), &st) != 0) return OsError::last();
    if (st.st_uid != ::geteuid()) {
      return LockRefused{qm::fill("will not use the state directory: {} is owned by uid {}, not {}", directory,
                                  static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(::geteuid()))};
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return LockRefused{qm::fill("will not use the state directory: {} is mode {}, writable by group or others",
                                  directory, octal(st.st_mode & 07777))};
    }
  }
  const std::string path = join_path(directory, LOCK_FILE_NAME);
  const std::string name(LOCK_FILE_NAME);

  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    // O_NOFOLLOW: a link planted at the lock's name must not make us
    // truncate and write whatever file it points at.
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return OsError::last();
    if (between_open_and_lock) between_open_and_lock();
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return LockHeld{};

    // A daemon that was ending may have removed the file we opened (and then
    // released its lock) before our flock: we would hold a lock on a file no
    // one else can find, while the next daemon locks a new file at the path.
    // Only a lock on the file the path names now counts.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return OsError::last();
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      continue;
    }
    // Private whatever the file-creation mask was (or whoever made it
    // looser before).
    if ((held.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return OsError::last();

    int rc;
    do {
      rc = ::ftruncate(fd.get(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return OsError::last();
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return OsError::last();
    if (!write_all(fd.get(), qm::fill("{}\n", static_cast<long>(::getpid())))) return OsError::last();
    // The lock keeps the lowest free descriptor, as a plain open would have
    // given it (socket activation reasons about where it lands); the
    // directory's descriptor is no longer needed. A flock belongs to the
    // open file, so the copy holds it.
    dir.reset();
    const int lowest = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (lowest >= 0 && lowest < fd.get()) {
      fd.reset(lowest);
    } else if (lowest >= 0) {
      ::close(lowest);
    }
    return WorkspaceLock{path, std::move(fd)};
  }
  return LockHeld{};
}

namespace {

// Who listens on the Unix socket at `path`, found by connecting to it: "pid
// 812 (systemd)", or a vaguer text when the listener cannot be named; nothing
// when no one listens (no file, not a socket, or a socket whose process is
// gone). A full backlog still means a live listener.
std::optional<std::string> live_listener(const std::string& path) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EAGAIN) return std::string("a process whose backlog is full");
    return std::nullopt;
  }
  auto peer = platform::peer_credentials(probe.get());
  if (!peer) return std::string("a process");
  std::string name;
  if (UniqueFd comm(::open(qm::fill("/proc/{}/comm", peer->pid).c_str(), O_RDONLY | O_CLOEXEC)); comm) {
    char buffer[64];
    ssize_t n = ::read(comm.get(), buffer, sizeof buffer);
    if (n > 0) name.assign(buffer, static_cast<std::size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
  }
  if (name.empty()) return qm::fill("pid {}", peer->pid);
  return qm::fill("pid {} ({})", peer->pid, name);
}

// Removes the file at `file.path` only while it is the file of that
// identity: another process (a socket unit, a daemon that took the workspace
// over) may have put its own there since.
void remove_own_file(const OwnFile& file) {
  struct stat st {};
  if (::lstat(file.path.c_str(), &st) != 0 || st.st_dev != file.device || st.st_ino != file.inode) return;
  ::unlink(file.path.c_str());
}

}  // namespace

boost::system::result<BoundSocket, BindError> bind_session_socket(std::string_view path) {
  if (path.size() > MAX_SOCKET_PATH) {
    return BindError{qm::fill("socket path is {} bytes; AF_UNIX allows {} here: use a shorter workspace path",
                              path.size(), MAX_SOCKET_PATH)};
  }
  std::lock_guard<std::mutex> guard(file_setup_lock());
  const std::string socket_path(path);

  const std::string fallback = fallback_socket_dir();
  if (parent_is(path, fallback)) {
    // Others can write to /tmp: the directory must be ours alone before
    // anything is removed or bound in it.
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return BindError{OsError::last().text()};
    auto refuse = [](std::string why) {
      return BindError{qm::fill("will not bind the warm session socket: {}", why)};
    };
    struct stat st {};
    if (::lstat(fallback.c_str(), &st) != 0) return refuse(qm::fill("{}: {}", fallback, OsError::last().text()));
    if (!S_ISDIR(st.st_mode)) return refuse(qm::fill("{} is not a directory", fallback));
    if (st.st_uid != ::geteuid()) {
      return refuse(qm::fill("{} is owned by uid {}, not {}", fallback, static_cast<unsigned long>(st.st_uid),
                             static_cast<unsigned long>(::geteuid())));
    }
    if ((st.st_mode & 077) != 0) {
      return refuse(qm::fill("{} is mode {}, not 700", fallback, octal(st.st_mode & 07777)));
    }
  }

  // The workspace lock is held, so no daemon of this workspace listens at
  // the path; but a socket unit, or a daemon started with another spelling
  // of the workspace, may: only a socket no one listens on is stale.
  if (auto holder = live_listener(socket_path)) {
    return BindError{qm::fill("{} listens on it", *holder), true};
  }
  ::unlink(socket_path.c_str());

  const mode_t old_mask = ::umask(0177);
  std::optional<OwnFile> bound;
  auto fail = [&](bool mask_changed) {
    OsError error = OsError::last();
    if (mask_changed) ::umask(old_mask);
    // The file this call bound goes with it; a file at the path that the
    // bind found there (it failed) is not ours.
    if (bound) remove_own_file(*bound);
    return BindError{error.text()};
  };

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return fail(true);
  if (::ioctl(fd.get(), FIOCLEX) != 0) return fail(true);
  // No per-socket "no SIGPIPE" option here: the daemon ignores SIGPIPE.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(true);
  // The socket's descriptor tells nothing of the file the bind made: the
  // file is found by its path, at once.
  struct stat made {};
  if (::lstat(socket_path.c_str(), &made) == 0) bound = OwnFile{socket_path, made.st_dev, made.st_ino};
  // A negative backlog asks for the largest the system allows.
  if (::listen(fd.get(), -1) != 0) return fail(true);
  ::umask(old_mask);

  int rc;
  do {
    rc = ::chmod(socket_path.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(false);
  int on = 1;
  if (::ioctl(fd.get(), FIONBIO, &on) != 0) return fail(false);
  if (!bound) {
    errno = ENOENT;  // the file was gone right after the bind
    return fail(false);
  }
  return BoundSocket{std::move(fd), std::move(*bound)};
}

void remove_socket_and_lock(WorkspaceLock lock, const std::optional<OwnFile>& socket) {
  if (socket) remove_own_file(*socket);
  struct stat held {};
  if (lock.fd && ::fstat(lock.fd.get(), &held) == 0) remove_own_file(OwnFile{lock.path, held.st_dev, held.st_ino});
  lock.fd.reset();
}

}  // namespace qm::ipc
