// Black-box tests of the quillmered program: the real binary, started with
// an empty environment (plus what each case sets) in a temporary workspace.
// Help and version, configuration errors, the workspace lock, the socket,
// the fallback socket directory, stopping on signals and socket activation.
//
// Cases that need the per-user fallback directory under /tmp run the daemon
// under a user id of their own (as root), so they never touch the directory
// of a real user or of another test running at the same time.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "qm/runtime/testing/until.hpp"
#include "test_support.hpp"

#ifndef QUILLMERED_BINARY
#error "QUILLMERED_BINARY must name the daemon binary"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string USAGE =
    "usage: quillmered --workspace DIR [--url URL] [--env-file FILE] [--idle-exit SECS]\n"
    "                     [--idle-seconds SECS] [--cap N] [--realtime-hosts API=RT,...] [--decide-url URL]\n"
    "                     [--warm-timeout SECS] [--handles N] [--inflight N] [--events-queue N] [--outage-queue N]\n"
    "                     [--memory-budget-mb MIB] [--pinned-keys KID=KEY,...]\n"
    "The token is read from the environment (or --env-file), never from argv:\n"
    "  ZENTRI_MATRIX_TOKEN, QUILLMERE_TOKEN, LOOMWELL_TOKEN, PAGEWICK_TOKEN, MATRIX_ACCESS_TOKEN, "
    "REMOTE_TASK_TOKEN, ZENTRI_REMOTE_TOKEN\n"
    "Exit: 0 stopped or idle, 2 configuration, 3 another daemon holds this workspace or another process listens "
    "on its socket.";

const std::vector<std::string> BASE_ENV = {"QUILLMERE_TOKEN=tok", "ZENTRI_API_ROOT=https://svc.example"};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sends a WebSocket upgrade request on a connected stream and answers the
// status line of the reply (empty when none came within a minute: the reply
// normally comes at once, but a loaded machine may be slow to run a
// sanitized daemon).
std::string upgrade_status_line(int fd) {
  if (!qm::ipc::testing::send_upgrade_request(fd)) return "";
  std::string reply;
  const auto deadline = Clock::now() + 1min;
  while (reply.find("\r\n") == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t end = reply.find("\r\n");
  return end == std::string::npos ? "" : reply.substr(0, end);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string sha256_prefix(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  char out[17];
  for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return std::string(out, 16);
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  return rc;
}

int listening_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits (up to a minute) until the daemon at `path` answers a WebSocket
// upgrade: it then watches its stop signals. For a daemon whose log cannot
// be read.
bool wait_until_serving(const std::string& path) {
  return qm::runtime::testing::wait_until([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bool served = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  upgrade_status_line(fd) == "HTTP/1.1 101 Switching Protocols";
    ::close(fd);
    return served;
  });
}

struct Options {
  std::vector<std::string> args;
  std::vector<std::string> env = BASE_ENV;
  std::optional<uid_t> uid;          // run under this user id (root only)
  std::vector<int> pass_fds;         // placed at 3, 4, 5, ... in the child
  bool announce_own_pid = false;     // LISTEN_PID = the daemon's pid
  std::optional<pid_t> listen_pid;   // LISTEN_PID = this value
  std::optional<std::string> listen_fds;
  std::vector<int> close_fds;        // standard descriptors closed in the child
  std::optional<int> stderr_fd;      // the child's standard error instead of a pipe read here
};

// One run of the daemon, its output collected from pipes.
class Daemon {
 public:
  explicit Daemon(const Options& options) { start(options); }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

  // Waits until standard error holds `text` (true), or the process ends or
  // the time runs out (false).
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = 1min) {
    auto deadline = Clock::now() + limit;
    while (err_text_.find(text) == std::string::npos) {
      if (!pump(deadline)) return err_text_.find(text) != std::string::npos;
    }
    return true;
  }

  void signal(int number) { ::kill(pid_, number); }

  // The exit code, or -1 (killed after the time ran out, or ended by a signal).
  int wait_exit(std::chrono::milliseconds limit = 1min) {
    auto deadline = Clock::now() + limit;
    while (pump(deadline)) {
    }
    int status = 0;
    while (true) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(2ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void start(const Options& options) {
    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    // Everything the child needs is built before the fork.
    std::vector<std::string> argv_text = {QUILLMERED_BINARY};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = options.env;
    if (options.listen_fds) env_text.push_back("LISTEN_FDS=" + *options.listen_fds);
    if (options.listen_pid) env_text.push_back("LISTEN_PID=" + std::to_string(*options.listen_pid));
    std::string own_pid_entry(64, '\0');
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    if (options.announce_own_pid) envp.push_back(own_pid_entry.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_pipe[1], 1);
      ::dup2(options.stderr_fd ? *options.stderr_fd : err_pipe[1], 2);
      int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      // Move the descriptors to pass out of the way, then into 3, 4, ...
      std::vector<int> moved;
      for (int fd : options.pass_fds) moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
      for (std::size_t i = 0; i < moved.size(); ++i) ::dup2(moved[i], 3 + static_cast<int>(i));
      ::close_range(3 + static_cast<unsigned>(moved.size()), ~0u, 0);
      for (int fd : options.close_fds) ::close(fd);
      if (options.announce_own_pid) std::snprintf(own_pid_entry.data(), 64, "LISTEN_PID=%d", ::getpid());
      if (options.uid && (::setresgid(*options.uid, *options.uid, *options.uid) != 0 ||
                          ::setresuid(*options.uid, *options.uid, *options.uid) != 0)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
  }

  // Reads what is available; false once both pipes are closed or the
  // deadline passed.
  bool pump(Clock::time_point deadline) {
    if (out_ < 0 && err_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
};

struct Finished {
  int code;
  std::string out;
  std::string err;
};

Finished run_to_end(const Options& options) {
  Daemon daemon(options);
  int code = daemon.wait_exit();
  return {code, daemon.out(), daemon.err()};
}

class DaemonBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-bb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ws_ = root_ + "/ws";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    if (!fallback_.empty()) std::filesystem::remove_all(fallback_, ignored);
  }
  Options options_for(const std::string& workspace) {
    Options o;
    o.args = {"--workspace", workspace};
    return o;
  }
  std::string socket_path() const { return ws_ + "/state/loomwell-session.sock"; }
  std::string lock_path() const { return ws_ + "/state/loomwell-session.lock"; }
  std::string banner(const std::string& socket, bool activated = false) const {
    return "quillmered: quillmered/0.1.0 on " + socket + (activated ? " (activated)" : "") +
           " (idle exit 300s, cap 16, decide fallback only, pinned keys 0)\n";
  }

  // A user id of this test's own, for the fallback directory cases; skips
  // when not root or when that user cannot run the binary.
  bool use_private_uid() {
    if (::geteuid() != 0) return false;
    uid_ = 51000 + static_cast<uid_t>(::getpid() % 9000);
    fallback_ = "/tmp/loomwell-" + std::to_string(uid_);
    std::filesystem::remove_all(fallback_);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(uid_, uid_, uid_) != 0 || ::setresuid(uid_, uid_, uid_) != 0) ::_exit(1);
      ::_exit(::access(QUILLMERED_BINARY, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    ::chown(root_.c_str(), uid_, uid_);
    return true;
  }

  std::string root_, ws_, fallback_;
  uid_t uid_ = 0;
};

TEST(DaemonHelpAndVersion, AnsweredBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, USAGE + "\n"},
      {{"-h"}, USAGE + "\n"},
      {{"--version"}, "quillmered/0.1.0\n"},
      {{"--version", "--help"}, USAGE + "\n"},
      {{"--workspace", "-h"}, USAGE + "\n"},
      {{"--bogus", "--version"}, "quillmered/0.1.0\n"},
      {{"--token", "--version"}, "quillmered/0.1.0\n"},
      {{"--url", "--help"}, USAGE + "\n"},
  };
  for (const auto& c : cases) {
    Options o;
    o.args = c.args;
    o.env = {};
    Finished r = run_to_end(o);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST_F(DaemonBinary, ConfigurationErrors) {
  const std::string missing = root_ + "/missing.env";
  // Nobody writes to it: read, it would hold the start for ever.
  const std::string fifo = root_ + "/fifo.env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{}, BASE_ENV, "--workspace is required"},
      {{}, {}, "--workspace is required"},
      {{"--workspace", ws_, "--token", "x"}, BASE_ENV,
       "--token is not accepted: argv is visible in ps. Set the token in the environment."},
      {{"--workspace", ws_, "--frobnicate"}, BASE_ENV, "unknown argument --frobnicate"},
      {{"--workspace"}, BASE_ENV, "--workspace needs a value"},
      {{"--workspace", ws_}, {"ZENTRI_API_ROOT=https://svc.example"},
       "no access token: set one of ZENTRI_MATRIX_TOKEN, QUILLMERE_TOKEN, LOOMWELL_TOKEN, PAGEWICK_TOKEN, "
       "MATRIX_ACCESS_TOKEN, REMOTE_TASK_TOKEN, ZENTRI_REMOTE_TOKEN"},
      {{"--workspace", ws_}, {"QUILLMERE_TOKEN=tok"},
       "no service URL: pass --url or set one of ZENTRI_QUILLMERE_URL, ZENTRI_LOOMWELL_URL, ZENTRI_PAGEWICK_URL, "
       "ZENTRI_API_ROOT, REMOTE_TASK_URL"},
      {{"--workspace", ws_, "--env-file", missing}, BASE_ENV,
       "cannot read --env-file " + missing + ": No such file or directory (os error 2)"},
      {{"--workspace", ws_, "--cap", "0"}, BASE_ENV, "--cap takes a positive number"},
      {{"--workspace", ws_, "--warm-timeout", "-1"}, BASE_ENV, "--warm-timeout takes seconds"},
      {{"--workspace", ws_, "--memory-budget-mb", "17592186044416"}, BASE_ENV,
       "--memory-budget-mb takes whole MiB (0 disables)"},
      {{"--workspace", ws_, "--pinned-keys", "k=short"}, BASE_ENV,
       "--pinned-keys: k needs an unpadded base64url Ed25519 key"},
      // What would start and then fail for ever, serve the current
      // directory, or read without end.
      {{"--workspace", ""}, BASE_ENV, "--workspace is empty: name the workspace directory"},
      {{"--workspace", ws_, "--url", ""}, BASE_ENV, "cannot use the service URL: no API root given"},
      {{"--workspace", ws_, "--url", "collab.example"}, BASE_ENV,
       "cannot use the service URL: not an http(s) or ws(s) origin: \"collab.example\""},
      {{"--workspace", ws_, "--url", "ftp://x"}, BASE_ENV,
       "cannot use the service URL: not an http(s) or ws(s) origin: \"ftp://x\""},
      {{"--workspace", ws_, "--env-file", "/dev/zero"}, BASE_ENV, "cannot read --env-file /dev/zero: not a regular file"},
      {{"--workspace", ws_, "--env-file", fifo}, BASE_ENV, "cannot read --env-file " + fifo + ": not a regular file"},
      {{"--workspace", ws_, "--url", "http://127.0.0.1:0"}, BASE_ENV,
       "cannot use the service URL \"http://127.0.0.1:0\": port 0 cannot be connected to"},
  };
  for (const auto& c : cases) {
    Options o;
    o.args = c.args;
    o.env = c.env;
    Finished r = run_to_end(o);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_EQ(r.err, "quillmered: " + c.message + "\n" + USAGE + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(ws_));  // nothing created before the configuration is read
}

TEST_F(DaemonBinary, EnvFileSuppliesTokenAndUrl) {
  const std::string env_file = root_ + "/daemon.env";
  std::ofstream(env_file) << "export QUILLMERE_TOKEN='from file'\nZENTRI_API_ROOT=https://svc.example\n";
  Options o = options_for(ws_);
  o.args.insert(o.args.end(), {"--env-file", env_file, "--idle-exit", "0", "--cap", "3", "--decide-url", ""});
  o.env = {};
  Daemon daemon(o);
  ASSERT_TRUE(daemon.wait_for_err("quillmered: quillmered/0.1.0 on " + socket_path() +
                                  " (idle exit off, cap 3, decide on, pinned keys 0)\n"))
      << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(DaemonBinary, PlainHttpDecideUrlOffLoopbackIsRefusedOnceAtStart) {
  Options o = options_for(ws_);
  o.args.insert(o.args.end(), {"--decide-url", "http://decide.example.org/api/v1/loomwell"});
  Daemon daemon(o);
  ASSERT_TRUE(daemon.wait_for_err(
      "quillmered: --decide-url: plain http to decide.example.org, which is not a loopback address, would send "
      "the token in clear: every decide falls back (ValueError); use https\n"))
      << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(DaemonBinary, SecondDaemonExits3AndLeavesTheFirstAlone) {
  Daemon first(options_for(ws_));
  ASSERT_TRUE(first.wait_for_err(banner(socket_path()))) << first.err();
  const std::string pid_line = std::to_string(first.pid()) + "\n";
  EXPECT_EQ(read_file(lock_path()), pid_line);

  Finished second = run_to_end(options_for(ws_));
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(second.err, "quillmered: another daemon holds " + lock_path() + "\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(read_file(lock_path()), pid_line);
  EXPECT_TRUE(exists(socket_path()));
  EXPECT_EQ(connect_to(socket_path()), 0);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(DaemonBinary, SignalsStopCleanly) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    Daemon daemon(options_for(ws_));
    ASSERT_TRUE(daemon.wait_for_err(banner(socket_path()))) << daemon.err();
    EXPECT_EQ(mode_of(socket_path()), 0600u);
    EXPECT_EQ(mode_of(ws_ + "/state"), 0700u);
    daemon.signal(number);
    EXPECT_EQ(daemon.wait_exit(), 0) << number;
    EXPECT_EQ(daemon.err(), banner(socket_path()) + "quillmered: stopping (signal)\nquillmered: stopped\n");
    EXPECT_EQ(daemon.out(), "");
    EXPECT_FALSE(exists(socket_path()));
    EXPECT_FALSE(exists(lock_path()));
    EXPECT_TRUE(exists(ws_ + "/state"));
  }
}

// A stop signal sent the moment the socket first takes a connection (a
// service manager's stop right after an activation, a terminal closed right
// after a start) is held until the daemon serves, then stops it as any stop:
// exit 0 and no file left behind.
TEST_F(DaemonBinary, SignalsAtTheFirstInstantStopCleanly) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    Daemon daemon(options_for(ws_));
    const auto deadline = Clock::now() + 60s;
    while (connect_to(socket_path()) != 0 && Clock::now() < deadline) {
    }
    daemon.signal(number);
    EXPECT_EQ(daemon.wait_exit(), 0) << number << ": " << daemon.err();
    EXPECT_NE(daemon.err().find("quillmered: stopping (signal)\nquillmered: stopped\n"), std::string::npos)
        << daemon.err();
    EXPECT_FALSE(exists(socket_path())) << number;
    EXPECT_FALSE(exists(lock_path())) << number;
  }
}

// A socket unit enabled while a daemon started by hand runs binds its own
// socket at the path: the daemon's stop leaves that socket alone.
TEST_F(DaemonBinary, AStopLeavesASocketThatIsNoLongerItsOwn) {
  Daemon daemon(options_for(ws_));
  ASSERT_TRUE(daemon.wait_for_err(banner(socket_path()))) << daemon.err();
  ASSERT_EQ(::unlink(socket_path().c_str()), 0);
  int unit = listening_socket(socket_path());
  ASSERT_GE(unit, 0);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_EQ(connect_to(socket_path()), 0);  // still there, still the unit's
  EXPECT_FALSE(exists(lock_path()));
  ::close(unit);
}

// The start line and a second daemon's refusal name paths on one line each,
// with no terminal codes, whatever the workspace's name holds.
TEST_F(DaemonBinary, AWorkspaceNameWithALineFeedStaysOnTheStartLine) {
  const std::string ws = root_ + "/a\n\x1b[2Jquillmered: forged";
  const std::string shown = root_ + "/a\\n\\x1b[2Jquillmered: forged";
  Daemon daemon(options_for(ws));
  ASSERT_TRUE(daemon.wait_for_err(banner(shown + "/state/loomwell-session.sock"))) << daemon.err();
  Finished second = run_to_end(options_for(ws));
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(second.err, "quillmered: another daemon holds " + shown + "/state/loomwell-session.lock\n");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_EQ(daemon.err().find("\nquillmered: forged"), std::string::npos) << daemon.err();
}

TEST_F(DaemonBinary, StaleSocketAndLockAreReplaced) {
  std::filesystem::create_directories(ws_ + "/state");
  // A socket file left by a daemon that died, and its old lock file.
  int stale = listening_socket(socket_path());
  ASSERT_GE(stale, 0);
  ::close(stale);
  ASSERT_NE(connect_to(socket_path()), 0);
  std::ofstream(lock_path()) << "999999\nleftover";

  Daemon daemon(options_for(ws_));
  ASSERT_TRUE(daemon.wait_for_err(banner(socket_path()))) << daemon.err();
  EXPECT_EQ(connect_to(socket_path()), 0);
  EXPECT_EQ(mode_of(socket_path()), 0600u);
  EXPECT_EQ(read_file(lock_path()), std::to_string(daemon.pid()) + "\n");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// A socket that a live process listens on (a socket unit's, say) is not
// stale: the daemon leaves it alone, names who holds it and exits 3.
TEST_F(DaemonBinary, ALiveSocketIsNotTakenOver) {
  std::filesystem::create_directories(ws_ + "/state");
  int live = listening_socket(socket_path());
  ASSERT_GE(live, 0);
  std::string name = read_file("/proc/self/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();

  Finished r = run_to_end(options_for(ws_));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "quillmered: another process holds " + socket_path() + ": pid " + std::to_string(::getpid()) +
                       " (" + name + ") listens on it\n");
  EXPECT_EQ(connect_to(socket_path()), 0);  // still there, still ours
  EXPECT_FALSE(exists(lock_path()));
  ::close(live);
}

// Standard input and error closed at start are taken by /dev/null, not by
// the files the daemon opens next (the lock file would receive the log).
TEST_F(DaemonBinary, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  Options o = options_for(ws_);
  o.close_fds = {0, 2};
  Daemon daemon(o);
  ASSERT_TRUE(wait_until_serving(socket_path()));
  for (int fd : {0, 2}) {
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon.pid()) + "/fd/" + std::to_string(fd)),
              "/dev/null")
        << fd;
  }
  EXPECT_EQ(read_file(lock_path()), std::to_string(daemon.pid()) + "\n");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(60s), 0);
  EXPECT_FALSE(exists(lock_path()));
}

// A standard error that takes nothing (a full pipe nobody reads) holds up
// neither the service nor the stop.
TEST_F(DaemonBinary, AStderrThatTakesNothingDoesNotHoldUpTheStop) {
  int full[2];
  ASSERT_EQ(::pipe2(full, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  while (::write(full[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(full[1], F_SETFL, 0), 0);  // the daemon's writes block
  Options o = options_for(ws_);
  o.stderr_fd = full[1];
  Daemon daemon(o);
  ::close(full[1]);
  // The daemon serves while its log is stuck.
  ASSERT_TRUE(wait_until_serving(socket_path()));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(60s), 0);
  EXPECT_FALSE(exists(socket_path()));
  EXPECT_FALSE(exists(lock_path()));
  ::close(full[0]);
}

TEST_F(DaemonBinary, LockFailureOtherThanHeldExits2) {
  std::filesystem::create_directories(ws_);
  std::ofstream(ws_ + "/state") << "not a directory";
  Finished r = run_to_end(options_for(ws_));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "quillmered: cannot take the lock: Not a directory (os error 20)\n");
}

TEST_F(DaemonBinary, SocketPathOf103BytesStaysInTheStateDirectory) {
  // "/state/loomwell-session.sock" adds 28 bytes to the workspace.
  const std::string ws = root_ + "/" + std::string(103 - 28 - root_.size() - 1, 'w');
  ASSERT_EQ((ws + "/state/loomwell-session.sock").size(), 103u);
  Daemon daemon(options_for(ws));
  ASSERT_TRUE(daemon.wait_for_err(banner(ws + "/state/loomwell-session.sock"))) << daemon.err();
  EXPECT_EQ(connect_to(ws + "/state/loomwell-session.sock"), 0);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(DaemonBinary, SocketPathOf104BytesMovesToTheFallbackDirectory) {
  if (!use_private_uid()) GTEST_SKIP() << "needs root and a binary other users can run";
  const std::string ws = root_ + "/" + std::string(104 - 28 - root_.size() - 1, 'w');
  const std::string socket = fallback_ + "/" + sha256_prefix(ws) + ".sock";
  Options o = options_for(ws);
  o.uid = uid_;
  Daemon daemon(o);
  ASSERT_TRUE(daemon.wait_for_err(banner(socket))) << daemon.err();
  EXPECT_EQ(mode_of(fallback_), 0700u);
  EXPECT_EQ(mode_of(socket), 0600u);
  EXPECT_FALSE(exists(ws + "/state/loomwell-session.sock"));
  EXPECT_TRUE(exists(ws + "/state/loomwell-session.lock"));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_FALSE(exists(socket));
  EXPECT_TRUE(exists(fallback_));
}

// A fallback directory that others could have planted is refused, and the
// daemon removes nothing inside it on the way out (only its own lock file).
TEST_F(DaemonBinary, UnsafeFallbackDirectoryIsRefusedAndLeftUntouched) {
  if (!use_private_uid()) GTEST_SKIP() << "needs root and a binary other users can run";
  const std::string ws = root_ + "/" + std::string(120, 'w');
  const std::string name = sha256_prefix(ws) + ".sock";
  const std::string socket = fallback_ + "/" + name;
  const std::string victim = root_ + "/victim";

  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string reason;
    std::string planted_file;
  } cases[] = {
      {"loose mode",
       [&] {
         std::filesystem::create_directory(fallback_);
         ::chown(fallback_.c_str(), uid_, uid_);
         ::chmod(fallback_.c_str(), 0755);
         std::ofstream(socket) << "planted";
       },
       fallback_ + " is mode 755, not 700", socket},
      {"another user's directory",
       [&] {
         std::filesystem::create_directory(fallback_);
         ::chown(fallback_.c_str(), uid_ + 1, uid_ + 1);
         ::chmod(fallback_.c_str(), 0777);  // lets our user plant-check below
         std::ofstream(socket) << "planted";
       },
       fallback_ + " is owned by uid " + std::to_string(uid_ + 1) + ", not " + std::to_string(uid_), socket},
      {"symbolic link",
       [&] {
         std::filesystem::create_directory(victim);
         ::chown(victim.c_str(), uid_, uid_);
         ::chmod(victim.c_str(), 0700);
         std::ofstream(victim + "/" + name) << "planted";
         std::filesystem::create_directory_symlink(victim, fallback_);
       },
       fallback_ + " is not a directory", victim + "/" + name},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(fallback_);
    std::filesystem::remove_all(victim);
    c.plant();
    Options o = options_for(ws);
    o.uid = uid_;
    Finished r = run_to_end(o);
    EXPECT_EQ(r.code, 2) << c.what;
    EXPECT_EQ(r.err, "quillmered: cannot bind " + socket + ": will not bind the warm session socket: " + c.reason +
                         "\n")
        << c.what;
    EXPECT_EQ(read_file(c.planted_file), "planted") << c.what;
    EXPECT_FALSE(exists(ws + "/state/loomwell-session.lock")) << c.what;
  }
  std::filesystem::remove_all(fallback_);
}

TEST_F(DaemonBinary, SocketActivationTakesDescriptor3AndConnections4And5) {
  const std::string launcher_socket = root_ + "/activated.sock";
  int listener = listening_socket(launcher_socket);
  ASSERT_GE(listener, 0);
  int first[2], second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);

  Options o = options_for(ws_);
  o.pass_fds = {listener, first[1], second[1]};
  o.announce_own_pid = true;
  o.listen_fds = "3";
  Daemon daemon(o);
  ::close(listener);
  ::close(first[1]);
  ::close(second[1]);
  ASSERT_TRUE(daemon.wait_for_err(banner(socket_path(), true))) << daemon.err();
  EXPECT_FALSE(exists(socket_path()));  // nothing bound by the daemon
  EXPECT_EQ(connect_to(launcher_socket), 0);
  // The daemon took over the two connections and serves them like accepted
  // ones: each answers a WebSocket upgrade.
  EXPECT_EQ(upgrade_status_line(first[0]), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(upgrade_status_line(second[0]), "HTTP/1.1 101 Switching Protocols");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_TRUE(exists(launcher_socket));  // a handed-over socket is never removed
  EXPECT_FALSE(exists(lock_path()));
  ::close(first[0]);
  ::close(second[0]);
}

TEST_F(DaemonBinary, ActivationForAnotherProcessBindsItsOwnSocket) {
  int listener = listening_socket(root_ + "/activated.sock");
  ASSERT_GE(listener, 0);
  Options o = options_for(ws_);
  o.pass_fds = {listener};
  o.listen_pid = ::getpid();  // not the daemon's
  o.listen_fds = "1";
  Daemon daemon(o);
  ::close(listener);
  ASSERT_TRUE(daemon.wait_for_err(banner(socket_path()))) << daemon.err();
  EXPECT_EQ(connect_to(socket_path()), 0);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// An activation that announces three descriptors but passes only the
// listener: the lock file the daemon opens lands on descriptor 4. The daemon
// must not take it for a connection (and close it), which would leave it
// running without its lock.
TEST_F(DaemonBinary, OverAnnouncedActivationKeepsTheLock) {
  int listener = listening_socket(root_ + "/activated.sock");
  ASSERT_GE(listener, 0);
  Options o = options_for(ws_);
  o.pass_fds = {listener};
  o.announce_own_pid = true;
  o.listen_fds = "3";
  Daemon daemon(o);
  ::close(listener);
  ASSERT_TRUE(daemon.wait_for_err(banner(socket_path(), true))) << daemon.err();
  Finished second = run_to_end(options_for(ws_));
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(second.err, "quillmered: another daemon holds " + lock_path() + "\n");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// A Unix stream socket handed over as the listener that does not listen
// would serve nobody for as long as the daemon runs: the start is refused.
TEST_F(DaemonBinary, AnActivationSocketThatDoesNotListenIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Options o = options_for(ws_);
  o.pass_fds = {pair[1]};
  o.announce_own_pid = true;
  o.listen_fds = "1";
  Finished r = run_to_end(o);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "quillmered: the socket handed over as descriptor 3 is not listening\n");
  EXPECT_FALSE(exists(socket_path()));
  EXPECT_FALSE(exists(lock_path()));
}

// Announced but nothing passed: the lock file itself lands on descriptor 3.
// It is no listener; the daemon binds its own socket and keeps its lock.
TEST_F(DaemonBinary, AnnouncementWithoutDescriptorsBindsAndKeepsTheLock) {
  Options o = options_for(ws_);
  o.announce_own_pid = true;
  o.listen_fds = "1";
  Daemon daemon(o);
  ASSERT_TRUE(daemon.wait_for_err(banner(socket_path()))) << daemon.err();
  EXPECT_EQ(connect_to(socket_path()), 0);
  Finished second = run_to_end(options_for(ws_));
  EXPECT_EQ(second.code, 3);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_FALSE(exists(socket_path()));
  EXPECT_FALSE(exists(lock_path()));
}

}  // namespace
