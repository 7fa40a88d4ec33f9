// The workspace's socket and lock: where the daemon listens, how it makes
// sure it is the only daemon of a workspace, and what it removes at the end.
//
// One daemon serves one workspace directory. Its Unix socket and its lock file
// live in the workspace's "state" directory; a socket path too long for a Unix
// address moves to a per-user directory under /tmp, named by a hash of the
// normalised workspace path, so any client that knows the workspace computes
// the same path. The lock file holds the daemon's process id under an
// exclusive flock; the socket is bound only once the lock is held, so a socket
// file found at bind time is stale and may be replaced.
//
// Thread safety: the functions that change process-wide state (the file
// creation mask, directory creation) hold one process-wide lock of this file's
// own while doing so.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

#include <boost/system/result.hpp>

#include "qm/platform/fd.hpp"
#include "qm/platform/os_error.hpp"

namespace qm::ipc {

// The longest socket path bound here. Clients compute the same path, so this
// stays 103 bytes whatever the platform's sun_path allows.
inline constexpr std::size_t MAX_SOCKET_PATH = 103;
inline constexpr std::string_view SOCKET_FILE_NAME = "loomwell-session.sock";
inline constexpr std::string_view LOCK_FILE_NAME = "loomwell-session.lock";

// File-system join: a "/" goes between unless `left` is empty or already ends
// with one.
std::string join_path(std::string_view left, std::string_view right);

std::string state_dir(std::string_view workspace);
std::string lock_file_path(std::string_view workspace);
std::string fallback_socket_dir();

// Absolute, without ".", ".." and empty pieces, symbolic links replaced by
// their targets where they exist; the path need not exist. Loops of links
// end at the link met a second time.
std::string normalize_workspace_path(std::string_view workspace);

// The state directory's socket path when it fits in MAX_SOCKET_PATH bytes;
// otherwise the fallback directory joined with "<16 hex digits>.sock", the
// first 8 bytes of the SHA-256 of the normalised workspace path.
std::string resolve_socket_path(std::string_view workspace);

struct WorkspaceLock {
  std::string path;
  platform::UniqueFd fd;
};

// Another process holds the workspace (or the file system refuses locks).
struct LockHeld {};

// The state directory is not safe to keep the lock and the socket in: it is
// a symbolic link, not a directory, owned by another user, or writable by
// group or others (who could then move the socket away and put their own in
// its place). `message` is shown to the user.
struct LockRefused {
  std::string message;
};

using LockOutcome = std::variant<WorkspaceLock, LockHeld, platform::OsError, LockRefused>;

// Creates the state directory when missing, checks that it is ours alone,
// opens the lock file inside it without following a symbolic link (created
// with mode 0600 whatever the file-creation mask) and locks it.
LockOutcome take_workspace_lock(std::string_view workspace);

// The same, with `between_open_and_lock` run after each open of the lock file
// and before its flock: lets tests replace the file at that moment.
LockOutcome take_workspace_lock(std::string_view workspace,
                                const std::function<void()>& between_open_and_lock);

struct BindError {
  std::string message;
  // True when a live process listens at the path (a socket unit's socket, a
  // daemon started another way): the path is someone else's, and `message`
  // names who holds it.
  bool in_use = false;
};

// A file this process made (the socket it bound, its lock file): its path
// and its identity. A socket unit started later may replace the socket file
// with its own at the same path; only the file still there with this
// identity is removed at the end.
struct OwnFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

struct BoundSocket {
  platform::UniqueFd fd;
  OwnFile file;
};

// Binds, listens on and returns a non-blocking, close-on-exec Unix stream
// socket at `path`, mode 0600. A socket file left at the path is replaced
// unless a process still listens on it. On a failure nothing at the path is
// left that this call made, and nothing is removed there that it did not
// make but a stale socket file.
boost::system::result<BoundSocket, BindError> bind_session_socket(std::string_view path);

// Removes the socket file when given and the lock file, each only while the
// path still names the very file this process made, then closes the lock's
// descriptor. Errors are ignored.
void remove_socket_and_lock(WorkspaceLock lock, const std::optional<OwnFile>& socket);

}  // namespace qm::ipc
