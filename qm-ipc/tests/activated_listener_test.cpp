// Tests of the socket takeover at start. Each case runs in a forked child
// that lays out descriptors 3 and up and the LISTEN_* variables itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qm/ipc/conn/activated_listener.hpp"
#include "qm/ipc/conn/workspace.hpp"
#include "test_support.hpp"

namespace qm::ipc {
namespace {

using testing::in_child;
using testing::TempDir;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Puts `fd` at `target` and closes the original.
void place(int fd, int target) {
  if (fd != target) {
    ::dup2(fd, target);
    ::close(fd);
  }
}

int listening_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(fd, 4);
  return fd;
}

// A child whose only descriptors above 2 are the ones the case puts there.
void clear_descriptors() { ::close_range(3, ~0u, 0); }

void announce(const std::string& fds, pid_t pid = ::getpid()) {
  ::setenv("LISTEN_PID", std::to_string(pid).c_str(), 1);
  ::setenv("LISTEN_FDS", fds.c_str(), 1);
}

TEST(TakeActivatedListener, ListenerAndTwoConnections) {
  TempDir tmp;
  EXPECT_EQ(in_child([&] {
              clear_descriptors();
              int listener = listening_socket(tmp / "l.sock");
              int pair[2];
              ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
              // Move them out of the way first, then into 3, 4 and 5.
              place(listener, 10);
              place(pair[0], 11);
              place(pair[1], 12);
              place(10, 3);
              place(11, 4);
              place(12, 5);
              announce("3");
              auto taken = take_activated_listener(-1);
              if (!taken) return 1;
              if (taken->listener.get() != 3 || !non_blocking(3)) return 2;
              if (taken->inherited.size() != 2) return 3;
              if (taken->inherited[0].get() != 4 || taken->inherited[1].get() != 5) return 4;
              if (!non_blocking(4) || !non_blocking(5)) return 5;
              // The environment is left as it was.
              if (std::getenv("LISTEN_FDS") == nullptr || std::getenv("LISTEN_PID") == nullptr) return 6;
              return 0;
            }),
            0);
}

TEST(TakeActivatedListener, AnnouncementForAnotherProcessIsIgnored) {
  TempDir tmp;
  EXPECT_EQ(in_child([&] {
              clear_descriptors();
              place(listening_socket(tmp / "l.sock"), 3);
              announce("1", ::getpid() + 1);
              if (take_activated_listener(-1)) return 1;
              if (!is_open(3) || non_blocking(3)) return 2;  // untouched
              ::unsetenv("LISTEN_PID");
              if (take_activated_listener(-1)) return 3;
              return 0;
            }),
            0);
}

// An activation that announces three descriptors but passes only the
// listener: the lock file opened afterwards lands on descriptor 4. It must
// be neither adopted nor closed.
TEST(TakeActivatedListener, NeverAdoptsTheLockDescriptor) {
  TempDir tmp;
  EXPECT_EQ(in_child([&] {
              clear_descriptors();
              place(listening_socket(tmp / "l.sock"), 3);
              auto lock = take_workspace_lock(tmp / "ws");
              if (!std::holds_alternative<WorkspaceLock>(lock)) return 1;
              int lock_fd = std::get<WorkspaceLock>(lock).fd.get();
              if (lock_fd != 4) return 2;
              announce("3");
              auto taken = take_activated_listener(lock_fd);
              if (!taken) return 3;
              if (!taken->inherited.empty()) return 4;
              taken.reset();
              if (!is_open(4)) return 5;
              // Still locked: another taker is told it is held.
              if (!std::holds_alternative<LockHeld>(take_workspace_lock(tmp / "ws"))) return 6;
              return 0;
            }),
            0);
}

TEST(TakeActivatedListener, DescriptorsThatAreNotUnixStreamSocketsAreLeftAlone) {
  TempDir tmp;
  EXPECT_EQ(in_child([&] {
              clear_descriptors();
              int pair[2];
              int file = ::open("/dev/null", O_RDONLY);
              place(file, 3);  // not a socket: no listener
              place(listening_socket(tmp / "l.sock"), 6);
              ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
              place(pair[0], 4);
              place(pair[1], 7);
              announce("2");
              if (take_activated_listener(-1)) return 1;
              if (!is_open(3)) return 2;   // left alone
              if (is_open(4)) return 3;    // an adopted connection is closed on failure
              // A datagram socket at 4 is skipped, the listener taken.
              place(6, 3);
              int dgram[2];
              ::socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram);
              place(dgram[0], 4);
              auto taken = take_activated_listener(-1);
              if (!taken || !taken->inherited.empty()) return 4;
              if (!is_open(4)) return 5;
              return 0;
            }),
            0);
}

TEST(TakeActivatedListener, HugeCountIsBoundedByTheDescriptorLimit) {
  TempDir tmp;
  EXPECT_EQ(in_child([&] {
              clear_descriptors();
              place(listening_socket(tmp / "l.sock"), 3);
              int pair[2];
              ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
              place(pair[0], 4);
              place(pair[1], 9);
              announce("2147483647");
              auto taken = take_activated_listener(-1);
              if (!taken || taken->inherited.size() != 2) return 1;
              if (taken->inherited[0].get() != 4 || taken->inherited[1].get() != 9) return 2;
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace qm::ipc
