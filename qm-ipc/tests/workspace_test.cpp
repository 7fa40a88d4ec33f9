// Tests of the workspace socket path, its normalisation, the lock file, the
// socket binding (with the fallback directory's checks) and the cleanup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "qm/ipc/conn/session_id.hpp"
#include "qm/ipc/conn/workspace.hpp"
#include "test_support.hpp"

namespace qm::ipc {
namespace {

using testing::in_child;
using testing::TempDir;

// Runs the workspace lock and socket functions against real files, and checks what they leave on
// disk with stat, lstat and plain reads as well as what they return. The usual order is
// take_workspace_lock, then bind_session_socket on the path from resolve_socket_path, then
// remove_socket_and_lock, which takes the lock by move together with the identity of the bound
// socket file. Changes of directory or user id cannot simply be undone in the test process, so
// they happen inside in_child, whose number tells which check failed. Tests that need another user
// id are skipped unless run as root.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(JoinPath, SlashRules) {
  EXPECT_EQ(join_path("/ws", "state"), "/ws/state");
  EXPECT_EQ(join_path("/ws/", "state"), "/ws/state");
  // An empty base adds no slash, so the result stays relative instead of turning into "/state" at
  // the root.
  EXPECT_EQ(join_path("", "state"), "state");
  EXPECT_EQ(join_path("/", "state"), "/state");
  EXPECT_EQ(lock_file_path("/ws"), "/ws/state/loomwell-session.lock");
  EXPECT_EQ(lock_file_path(""), "state/loomwell-session.lock");
}

TEST(ResolveSocketPath, BoundaryAt103Bytes) {
  // "/state/loomwell-session.sock" adds 28 bytes.
  const std::string fits = "/nonexistent-qm-ws/" + std::string(56, 'x');  // 75 bytes
  ASSERT_EQ(fits.size(), 75u);
  EXPECT_EQ(resolve_socket_path(fits), fits + "/state/loomwell-session.sock");
  EXPECT_EQ(resolve_socket_path(fits).size(), 103u);

  const std::string too_long = fits + "x";  // 104 bytes in the state directory
  // 76 + 28 = 104 is one byte too many, so the socket moves to a per-user directory under a
  // 16-digit hash of the workspace path. The digits are written out so that a change to the hash
  // or the normalisation, which would move the socket of an existing workspace, fails here. The
  // path does not exist, so no link on the test machine can alter them.
  EXPECT_EQ(resolve_socket_path(too_long), fallback_socket_dir() + "/637c60fd0a84e738.sock");
  EXPECT_EQ(fallback_socket_dir(), "/tmp/loomwell-" + std::to_string(::geteuid()));
}

TEST(ResolveSocketPath, FallbackHashesTheNormalisedPath) {
  // With 120 bytes of padding every spelling is over the limit, so all of them go through the hash
  // and none gets a path inside the workspace.
  const std::string pad(120, 'p');
  const std::string base = "/nonexistent-qm-root/" + pad;
  const std::string want = resolve_socket_path(base);
  for (const std::string& spelling :
       {base + "/", "/nonexistent-qm-root//" + pad + "//", "/nonexistent-qm-root/./" + pad,
        "/nonexistent-qm-root/c/../" + pad, "/nonexistent-qm-root/" + pad + "/."}) {
    EXPECT_EQ(resolve_socket_path(spelling), want) << spelling;
  }
}

// A ".." takes away the piece before it and does nothing at the root. In "/a/../../b" the first
// one removes "a", the second finds nothing left to remove, and "b" then gives "/b".
TEST(NormalizeWorkspacePath, PlainPieces) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b", "/a/b"},       {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/c/../b", "/a/b"},
      {"/..", "/"},           {"/a/..", "/"},     {"/a/b/../..", "/"}, {"/", "/"},
      {"//", "/"},            {"/a/../../b", "/b"},
  };
  // None of these paths exists, so only the text rules apply.
  for (const auto& c : cases) EXPECT_EQ(normalize_workspace_path(c.in), c.want) << c.in;
}

TEST(NormalizeWorkspacePath, LinksAreFollowed) {
  TempDir tmp;
  const std::string root = tmp.path();  // may itself sit under a link
  // The expected paths are built on the canonical root, because normalising also resolves any link
  // above the temporary directory.
  const std::string real_root = std::filesystem::canonical(root).string();
  std::filesystem::create_directories(root + "/private/tmp");
  // A relative target counts from the directory that holds the link, here the root, and not from
  // the current directory.
  std::filesystem::create_directory_symlink("private/tmp", root + "/tmp");  // relative target
  std::filesystem::create_directory_symlink(root + "/private", root + "/abs");  // absolute target
  std::filesystem::create_symlink("loop-b", root + "/loop-a");
  std::filesystem::create_symlink("loop-a", root + "/loop-b");
  std::filesystem::create_symlink("..", root + "/private/tmp/up");

  EXPECT_EQ(normalize_workspace_path(root + "/tmp/ws"), real_root + "/private/tmp/ws");
  EXPECT_EQ(normalize_workspace_path(root + "/abs/tmp/ws"), real_root + "/private/tmp/ws");
  // Links are resolved piece by piece: "tmp" becomes private/tmp, "up" is ".." seen from there and
  // gives private, and "x" is then added although it does not exist.
  EXPECT_EQ(normalize_workspace_path(root + "/tmp/up/x"), real_root + "/private/x");
  // The link is followed before the ".." is applied, as the kernel does it: tmp is private/tmp,
  // whose parent is private. Dropping "tmp/.." as text would give "/ws" under the root, a
  // different directory.
  EXPECT_EQ(normalize_workspace_path(root + "/tmp/../ws"), real_root + "/private/ws");
  // Two links naming each other: the second visit keeps the link's own path.
  EXPECT_EQ(normalize_workspace_path(root + "/loop-a"), real_root + "/loop-a");
  // Pieces after the loop are still appended, so a loop does not cut the path short.
  EXPECT_EQ(normalize_workspace_path(root + "/loop-a/x"), real_root + "/loop-a/x");
}

TEST(NormalizeWorkspacePath, RelativeTextUsesCurrentDirectory) {
  TempDir tmp;
  const std::string real_root = std::filesystem::canonical(tmp.path()).string();
  // The current directory belongs to the whole process, so it is changed in a child and the other
  // tests keep theirs. Each failing check returns its own number.
  EXPECT_EQ(in_child([&] {
              if (::chdir(tmp.path().c_str()) != 0) return 1;
              if (normalize_workspace_path("ws") != real_root + "/ws") return 2;
              if (normalize_workspace_path("./ws/../w2") != real_root + "/w2") return 3;
              // Empty text stands for the current directory itself, with its links resolved.
              if (normalize_workspace_path("") != real_root) return 4;
              return 0;
            }),
            0);
}

TEST(WorkspaceLock, SecondTakerIsToldHeld) {
  TempDir tmp;
  // The workspace does not exist yet: taking the lock creates both it and its state directory,
  // whose mode is checked below.
  const std::string ws = tmp / "ws";
  auto first = take_workspace_lock(ws);
  ASSERT_TRUE(std::holds_alternative<WorkspaceLock>(first));
  EXPECT_EQ(std::get<WorkspaceLock>(first).path, lock_file_path(ws));
  // The second attempt comes from the same process and is still refused, because a flock lock
  // belongs to the open file and not to the process. A lock of the fcntl kind would be granted
  // here.
  EXPECT_TRUE(std::holds_alternative<LockHeld>(take_workspace_lock(ws)));
  struct stat st {};
  ASSERT_EQ(::stat((ws + "/state").c_str(), &st), 0);
  // The mask can only be read by setting it, so the lambda sets 0 and puts the old value back at
  // once. The directory is expected to have 0700 less the masked bits: all of 0700 under a mask of
  // 022.
  EXPECT_EQ(st.st_mode & 07777, 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // No socket was bound, so there is no file identity to pass and only the lock file goes.
  remove_socket_and_lock(std::move(std::get<WorkspaceLock>(first)), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(lock_file_path(ws)));
  EXPECT_TRUE(std::holds_alternative<WorkspaceLock>(take_workspace_lock(ws)));
}

TEST(WorkspaceLock, FileHoldsExactlyThePid) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "ws/state");
  // The old text is longer than a pid and a newline, so anything left from it would show if the
  // file were overwritten without being cut to length.
  std::ofstream(lock_file_path(tmp / "ws")) << "123456789 old contents\nmore\n";
  auto lock = take_workspace_lock(tmp / "ws");
  ASSERT_TRUE(std::holds_alternative<WorkspaceLock>(lock));
  EXPECT_EQ(read_file(lock_file_path(tmp / "ws")), std::to_string(::getpid()) + "\n");
}

TEST(WorkspaceLock, ExistingStateDirectoryIsLeftAlone) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "ws/state");
  ::chmod((tmp / "ws/state").c_str(), 0755);
  // Mode 0755 lets others read the directory but not write to it, which is enough for the lock.
  // The mode is also left as it was, not tightened to 0700.
  auto lock = take_workspace_lock(tmp / "ws");
  ASSERT_TRUE(std::holds_alternative<WorkspaceLock>(lock));
  struct stat st {};
  ::stat((tmp / "ws/state").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(WorkspaceLock, OperatingSystemErrors) {
  TempDir tmp;
  // "state" is a file: nothing is created, the open fails.
  std::filesystem::create_directories(tmp / "ws");
  std::ofstream(tmp / "ws/state") << "x";
  auto outcome = take_workspace_lock(tmp / "ws");
  ASSERT_TRUE(std::holds_alternative<platform::OsError>(outcome));
  EXPECT_EQ(std::get<platform::OsError>(outcome).text(), "Not a directory (os error 20)");
  // A parent that is a file: the directory cannot be created.
  auto under_file = take_workspace_lock(tmp / "ws/state/deeper");
  ASSERT_TRUE(std::holds_alternative<platform::OsError>(under_file));
  EXPECT_EQ(std::get<platform::OsError>(under_file).code, ENOTDIR);
}

// Another user who can reach the state directory must not be able to make
// the daemon write through a link or swap its socket: a planted link at the
// lock's name is never followed, and a state directory that is a link, not
// ours, or writable by group or others is refused before anything is
// created in it.
TEST(WorkspaceLock, PlantedLinkAtTheLockIsNotFollowed) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "ws/state");
  std::ofstream(tmp / "victim") << "precious";
  std::filesystem::create_symlink(tmp / "victim", lock_file_path(tmp / "ws"));
  auto outcome = take_workspace_lock(tmp / "ws");
  ASSERT_TRUE(std::holds_alternative<platform::OsError>(outcome));
  // ELOOP is what open gives for a link as the last piece of the path when told not to follow
  // links, so the refusal comes from the open itself.
  EXPECT_EQ(std::get<platform::OsError>(outcome).code, ELOOP);
  EXPECT_EQ(read_file(tmp / "victim"), "precious");
}

TEST(WorkspaceLock, UnsafeStateDirectoryIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& state)> make;
    std::string why;  // after "<state> "
  } cases[] = {
      {"a link to a good directory",
       [](const std::string& state) {
         // The target is private and belongs to the test's own user, so the link alone is the
         // reason for the refusal.
         std::filesystem::create_directories(state + "-target");
         ::chmod((state + "-target").c_str(), 0700);
         std::filesystem::create_directory_symlink(state + "-target", state);
       },
       "is a symbolic link"},
      {"group-writable", [](const std::string& state) { std::filesystem::create_directory(state); ::chmod(state.c_str(), 0770); },
       "is mode 770, writable by group or others"},
      {"other-writable and sticky",
       [](const std::string& state) { std::filesystem::create_directory(state); ::chmod(state.c_str(), 01777); },
       "is mode 1777, writable by group or others"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "ws");
    const std::string state = tmp / "ws/state";
    c.make(state);
    auto outcome = take_workspace_lock(tmp / "ws");
    ASSERT_TRUE(std::holds_alternative<LockRefused>(outcome)) << c.what;
    // The message shows the mode in octal with the sticky bit included. That bit does not excuse a
    // writable directory: it limits who may delete files there, not who may create them.
    EXPECT_EQ(std::get<LockRefused>(outcome).message, "will not use the state directory: " + state + " " + c.why)
        << c.what;
    // symlink_status looks at the name itself, so even a link with no target would count as
    // something created.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(lock_file_path(tmp / "ws")))) << c.what;
    // In the link case this looks behind the link, where a lock file would land if the directory
    // were used after all. In the other cases there is no such target.
    EXPECT_FALSE(std::filesystem::exists(state + "-target/loomwell-session.lock")) << c.what;
  }
}

// The daemon runs as a throwaway user; the state directory belongs to
// another (here root), as if that user had made it for the daemon to trust.
TEST(WorkspaceLock, StateDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under another user id";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);  // the other user must reach the workspace
  std::filesystem::create_directories(tmp / "ws/state");
  ::chmod((tmp / "ws/state").c_str(), 0755);
  const uid_t nobody = 65534;
  EXPECT_EQ(in_child([&] {
              // The group ids are changed first, because a process that has given up root may no
              // longer change them. The numbers 90 to 92 tell a failed change of user, a lock that
              // was not refused and a wrong message apart.
              if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) return 90;
              // Mode 0755 would pass the check on write permission, so the owner is what the
              // refusal rests on.
              auto outcome = take_workspace_lock(tmp / "ws");
              auto* refused = std::get_if<LockRefused>(&outcome);
              if (refused == nullptr) return 91;
              if (refused->message != "will not use the state directory: " + (tmp / "ws/state") +
                                          " is owned by uid 0, not 65534") {
                ::write(2, refused->message.data(), refused->message.size());
                return 92;
              }
              return 0;
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(lock_file_path(tmp / "ws")));
}

TEST(WorkspaceLock, LockFileIsPrivateWhateverTheMask) {
  // A mask of 0277 would turn a file created with 0600 into 0400, and a mask of 0 would let a
  // looser mode through. The result is 0600 in each case only if the mode is also set explicitly
  // after the file is created.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    TempDir tmp;
    const std::string ws = tmp / "ws";
    // The directories are made before the mask changes, so that the mask affects the lock file and
    // not the directory it is in.
    std::filesystem::create_directories(ws + "/state");
    ::chmod((ws + "/state").c_str(), 0700);
    const mode_t before = ::umask(mask);
    auto outcome = take_workspace_lock(ws);
    ::umask(before);
    ASSERT_TRUE(std::holds_alternative<WorkspaceLock>(outcome)) << mask;
    struct stat st {};
    ASSERT_EQ(::lstat(lock_file_path(ws).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
  }
  // A lock file left loose by an older run is made private too.
  TempDir tmp;
  std::filesystem::create_directories(tmp / "ws/state");
  std::ofstream(lock_file_path(tmp / "ws")) << "1\n";
  ::chmod(lock_file_path(tmp / "ws").c_str(), 0666);
  // The lock is a temporary and is gone after this statement, yet the file is still there to be
  // examined below: letting go of a WorkspaceLock does not delete its file, which is the job of
  // remove_socket_and_lock.
  ASSERT_TRUE(std::holds_alternative<WorkspaceLock>(take_workspace_lock(tmp / "ws")));
  struct stat st {};
  ASSERT_EQ(::lstat(lock_file_path(tmp / "ws").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A daemon that ends removes its lock file and then closes (unlocks) it. A
// starter that opened the old file just before may then lock it: it must see
// that the path now names another file and start over, or two daemons would
// both hold the workspace.
TEST(WorkspaceLock, ReplacedFileBetweenOpenAndLockIsRetried) {
  TempDir tmp;
  const std::string ws = tmp / "ws";
  const std::string path = lock_file_path(ws);
  // Declared outside the callback so that the newcomer's descriptor, and with it the lock, lasts
  // until the second attempt has met it.
  platform::UniqueFd newcomer;
  int calls = 0;
  // The callback runs between the open and the lock of each attempt. The first attempt locks the
  // unlinked file without trouble, finds that the path names another one and starts over. The
  // second opens the newcomer's file and cannot lock it, which gives two calls and LockHeld.
  auto outcome = take_workspace_lock(ws, [&] {
    if (calls++ != 0) return;
    // The old file disappears, and a second starter locks the new one.
    ::unlink(path.c_str());
    newcomer.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(newcomer.valid());
    ASSERT_EQ(::flock(newcomer.get(), LOCK_EX | LOCK_NB), 0);
  });
  EXPECT_TRUE(std::holds_alternative<LockHeld>(outcome));
  EXPECT_EQ(calls, 2);
}

// Here nobody puts a new file in place, so the second attempt creates one and succeeds. Without
// the check the daemon would hold a lock on a file with no name, and the next starter would lock a
// new one beside it.
TEST(WorkspaceLock, RemovedFileBetweenOpenAndLockIsRecreated) {
  TempDir tmp;
  const std::string ws = tmp / "ws";
  const std::string path = lock_file_path(ws);
  int calls = 0;
  auto outcome = take_workspace_lock(ws, [&] {
    if (calls++ == 0) ::unlink(path.c_str());
  });
  ASSERT_TRUE(std::holds_alternative<WorkspaceLock>(outcome));
  EXPECT_EQ(calls, 2);
  // The lock is on the file the path names now.
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(std::get<WorkspaceLock>(outcome).fd.get(), &held), 0);
  ASSERT_EQ(::stat(path.c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
}

// Tells whether something listens at the path: 0 if so, -1 if not. The kernel completes the
// connection from the listen queue, so nobody has to accept it, and the descriptor closes on
// return. The copy does not check the length, so the path must fit sun_path with room for the
// final zero byte.
int connect_to(const std::string& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

TEST(BindSessionSocket, ReplacesStaleFileWithPrivateSocket) {
  TempDir tmp;
  const std::string path = tmp / "loomwell-session.sock";
  // Bind fails on a name that already exists, even if it is a plain file, so the old file has to
  // be removed first.
  std::ofstream(path) << "stale";
  // Under this mask bind alone would create the socket file with mode 0755, so the 0600 checked
  // below shows that the function narrows it itself. The value read back afterwards shows that it
  // leaves the caller's mask as it found it.
  const mode_t mask_before = ::umask(022);
  auto fd = bind_session_socket(path);
  const mode_t mask_after = ::umask(mask_before);
  ASSERT_TRUE(fd.has_value()) << fd.error().message;
  EXPECT_EQ(mask_after, 022u);  // restored
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(::fcntl(fd->fd.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd->fd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(fd->file.path, path);
  // Device and inode identify the file behind the path. remove_socket_and_lock is given them later
  // to tell this socket from another one bound at the same name.
  EXPECT_EQ(fd->file.device, st.st_dev);
  EXPECT_EQ(fd->file.inode, st.st_ino);
  EXPECT_EQ(connect_to(path), 0);
}

TEST(BindSessionSocket, RefusesOverlongPath) {
  TempDir tmp;
  std::string path = tmp.path() + "/";
  // Pads the name to exactly 104 bytes, one over the limit. The temporary path has to be shorter
  // than that, or the unsigned subtraction would wrap.
  path += std::string(104 - path.size(), 's');
  auto fd = bind_session_socket(path);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().message,
            "socket path is 104 bytes; AF_UNIX allows 103 here: use a shorter workspace path");
}

TEST(BindSessionSocket, OperatingSystemErrorWhenDirectoryIsMissing) {
  TempDir tmp;
  auto fd = bind_session_socket(tmp / "missing/x.sock");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(fd.error().in_use);
}

// The fallback directory's rules are checked in a child that runs under a
// user id of its own, so that /tmp/loomwell-<uid> is private to the test.
class FallbackDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run under a private user id";
    // Gives an id from 41000 to 49999, for example 44345 for pid 12345 (12345 % 9000 = 3345). Two
    // runs at the same time share a directory only if their pids differ by a multiple of 9000.
    uid_ = 41000 + static_cast<uid_t>(::getpid() % 9000);
    dir_ = "/tmp/loomwell-" + std::to_string(uid_);
    // An earlier run with the same id may have left the directory behind, and its mode or owner
    // would decide the outcome of this one.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped the test, and then no directory name has been set.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Binds `<dir>/h.sock` as uid_; gives 0 on success, 1 on a refusal whose
  // message equals `want`, other values otherwise.
  int bind_as_user(const std::string& want) {
    // An empty `want` means that the bind should succeed. The user id is given up in the child
    // only, so the parent stays root and can prepare and remove directories of other owners. Of
    // the other values, 90 is a failed change of user, 91 a bind that should have been refused and
    // 92 a different message.
    return in_child([&]() -> int {
      if (::setresuid(uid_, uid_, uid_) != 0) return 90;
      auto fd = bind_session_socket(dir_ + "/h.sock");
      if (fd.has_value()) return want.empty() ? 0 : 91;
      if (fd.error().message != want) {
        ::write(2, fd.error().message.data(), fd.error().message.size());
        return 92;
      }
      return 1;
    });
  }
  uid_t uid_ = 0;
  std::string dir_;
};

TEST_F(FallbackDirectory, CreatedPrivateAndUsed) {
  EXPECT_EQ(bind_as_user(""), 0);
  struct stat st {};
  // The child has ended by now, but a socket file outlives the process that bound it, so it can
  // still be examined.
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::lstat((dir_ + "/h.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(FallbackDirectory, SymlinkIsNotADirectory) {
  TempDir target;
  ::chown(target.path().c_str(), uid_, uid_);
  ::chmod(target.path().c_str(), 0700);
  // The target has the right owner and mode, so it would pass the other checks if the link were
  // followed.
  std::filesystem::create_directory_symlink(target.path(), dir_);
  // Planted under the socket's own name: removing a stale socket before checking the directory
  // would delete this file.
  std::ofstream(target / "h.sock") << "planted";
  EXPECT_EQ(bind_as_user("will not bind the warm session socket: " + dir_ + " is not a directory"), 1);
  EXPECT_EQ(read_file(target / "h.sock"), "planted");  // nothing removed through the link
}

TEST_F(FallbackDirectory, AnotherUsersDirectory) {
  // The mode is the required 0700, so only the owner is wrong.
  std::filesystem::create_directory(dir_);
  ::chown(dir_.c_str(), uid_ + 1, uid_ + 1);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(bind_as_user("will not bind the warm session socket: " + dir_ + " is owned by uid " +
                         std::to_string(uid_ + 1) + ", not " + std::to_string(uid_)),
            1);
}

TEST_F(FallbackDirectory, LooseMode) {
  std::filesystem::create_directory(dir_);
  ::chown(dir_.c_str(), uid_, uid_);
  ::chmod(dir_.c_str(), 0755);
  std::ofstream(dir_ + "/h.sock") << "planted";
  // This rule is stricter than the one for the state directory, which accepts 0755: the fallback
  // directory must be exactly 700. The special bits count as well, as the 1770 case below shows.
  EXPECT_EQ(bind_as_user("will not bind the warm session socket: " + dir_ + " is mode 755, not 700"), 1);
  EXPECT_EQ(read_file(dir_ + "/h.sock"), "planted");
  ::chmod(dir_.c_str(), 01770);
  EXPECT_EQ(bind_as_user("will not bind the warm session socket: " + dir_ + " is mode 1770, not 700"), 1);
}

TEST_F(FallbackDirectory, NotADirectoryAtAll) {
  std::ofstream(dir_) << "file";
  EXPECT_EQ(bind_as_user("will not bind the warm session socket: " + dir_ + " is not a directory"), 1);
}

TEST(RemoveSocketAndLock, RemovesBothAndReleases) {
  TempDir tmp;
  const std::string ws = tmp / "ws";
  auto lock = take_workspace_lock(ws);
  ASSERT_TRUE(std::holds_alternative<WorkspaceLock>(lock));
  const std::string socket_path = resolve_socket_path(ws);
  auto fd = bind_session_socket(socket_path);
  ASSERT_TRUE(fd.has_value());
  // Both descriptors are still open at this point. The lock is handed over for good, while the
  // socket is passed only as path, device and inode, so its descriptor stays with the caller.
  remove_socket_and_lock(std::move(std::get<WorkspaceLock>(lock)), fd->file);
  EXPECT_FALSE(std::filesystem::exists(socket_path));
  EXPECT_FALSE(std::filesystem::exists(lock_file_path(ws)));
  EXPECT_TRUE(std::holds_alternative<WorkspaceLock>(take_workspace_lock(ws)));
}

// A socket unit enabled while the daemon runs binds its own socket at the
// path, and a file at the lock's path may be another's by the end: at the
// stop only the files that are still this process's own go.
TEST(RemoveSocketAndLock, LeavesFilesThatAreNoLongerItsOwn) {
  struct Case {
    const char* what;
    bool replace_socket;
    bool replace_lock;
  } cases[] = {
      {"socket replaced", true, false},
      {"lock replaced", false, true},
      {"both replaced", true, true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string ws = tmp / "ws";
    auto lock = take_workspace_lock(ws);
    ASSERT_TRUE(std::holds_alternative<WorkspaceLock>(lock)) << c.what;
    const std::string socket_path = resolve_socket_path(ws);
    auto bound = bind_session_socket(socket_path);
    ASSERT_TRUE(bound.has_value()) << c.what;
    // Lives until the end of the loop body, so that the replacement is still listening when the
    // test connects to it after the cleanup.
    platform::UniqueFd other_socket;
    if (c.replace_socket) {
      ASSERT_EQ(::unlink(socket_path.c_str()), 0);
      other_socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
      ASSERT_EQ(::bind(other_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(other_socket.get(), 4), 0);
    }
    if (c.replace_lock) {
      // The lock's descriptor keeps the unlinked file alive, so the new file cannot be given the
      // same inode number and pass for the old one.
      ASSERT_EQ(::unlink(lock_file_path(ws).c_str()), 0);
      std::ofstream(lock_file_path(ws)) << "another\n";
    }
    remove_socket_and_lock(std::move(std::get<WorkspaceLock>(lock)), bound->file);
    // Each file is judged separately: one that was replaced stays and one that was not is removed,
    // so existence has to equal the flag. With only the socket replaced, the lock file still goes.
    EXPECT_EQ(std::filesystem::exists(socket_path), c.replace_socket) << c.what;
    EXPECT_EQ(std::filesystem::exists(lock_file_path(ws)), c.replace_lock) << c.what;
    if (c.replace_socket) {
      // A connection shows that the other socket itself survived, still bound at its name, and not
      // merely that some file is there.
      EXPECT_EQ(connect_to(socket_path), 0) << c.what;
    }
    if (c.replace_lock) {
      EXPECT_EQ(read_file(lock_file_path(ws)), "another\n") << c.what;
    }
  }
}

// The lowest byte is written first, so 0x0807060504030201 starts with "01" and 0xf0 gives "f0"
// followed by zeros. Zero bytes are written out too, which keeps each text at 16 digits.
TEST(SessionIdText, HexOfBytesInReadOrder) {
  EXPECT_EQ(session_id_text(0x0807060504030201ull), "0102030405060708");
  EXPECT_EQ(session_id_text(0), "0000000000000000");
  EXPECT_EQ(session_id_text(0xf0ull), "f000000000000000");
  std::string a = new_session_id(), b = new_session_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm::ipc
