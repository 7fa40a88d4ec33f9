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
#include <string>
#include <string_view>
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
  // False when the socket path lies in a fallback directory that was refused
  // or could not be made: a place others may control, where nothing is
  // removed on the way out.
  bool socket_path_removable = true;
};

// Binds, listens on and returns a non-blocking, close-on-exec Unix stream
// socket at `path`, mode 0600.
boost::system::result<platform::UniqueFd, BindError> bind_session_socket(std::string_view path);

// Removes the socket file (an empty path removes nothing) and the lock file,
// then closes the lock's descriptor. Errors are ignored.
void remove_socket_and_lock(WorkspaceLock lock, std::string_view socket_path);

}  // namespace qm::ipc
