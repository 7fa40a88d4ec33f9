// The accept loop when the process is out of descriptors: a connection
// waiting in the backlog keeps the listener readable while every accept
// fails, so the loop must pause between attempts and log the condition once
// per window, and must take the connection as soon as a descriptor is free.
// Run in a forked child whose descriptor limit is lowered with setrlimit.
#include <gtest/gtest.h>

#include "sanitizer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qm/ipc/conn/accept_failures.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/conn/workspace.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/testing/until.hpp"
#include "bare_protocols.hpp"
#include "test_support.hpp"

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;
using testing::in_child;
using testing::TempDir;

// Gives 0 when the loop behaved; the figures go to stderr.
int exhaust_descriptors_and_watch(const std::string& socket_path) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto failures = [&] {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.rfind("ipc: accept failed: ", 0) == 0 ? 1 : 0;
    return n;
  };

  runtime::Runtime rt(2);
  auto server = std::make_shared<IpcServer>(ServerConfig{}, ServerServices{.log = sink}, rt.executor(),
                                            testing::bare_protocols());
  auto bound = bind_session_socket(socket_path);
  if (!bound) return 10;
  auto listener = UnixListener::adopt(rt.executor(), std::move(bound->fd));
  if (!listener) return 11;
  auto [stop_tx, stop_rx] = runtime::Watch<bool>::create(false);
  runtime::TaskHandle loop = runtime::spawn(rt.executor(), run_accept_loop(std::move(*listener), server, std::move(stop_rx)),
                                            "accept loop");

  // The client's socket exists before the table is full.
  platform::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!client) return 12;
  // Fill the descriptor table up to a lowered limit.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  limit.rlim_cur = static_cast<rlim_t>(highest) + 32;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 13;
  std::vector<platform::UniqueFd> filler;
  for (;;) {
    int fd = ::dup(client.get());
    if (fd < 0) break;
    filler.emplace_back(fd);
  }
  if (filler.empty()) return 14;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // No failure before this: the log lines seen later fit the log windows
  // that have passed since.
  const auto connected = std::chrono::steady_clock::now();
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 15;

  // With the connection stuck in the backlog, the loop fails again and
  // again, a pause apart: however late the test looks, the failures it
  // counts between two looks number at most one more than the pauses that
  // fit between them (a loop that retried at once would fail thousands of
  // times). A slow machine only makes the looks further apart. The limits
  // only stop a hang.
  using runtime::testing::wait_until;
  if (!wait_until([&] { return server->failed_accepts.load() >= 1; })) return 16;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t before = server->failed_accepts.load();
  if (!wait_until([&] { return server->failed_accepts.load() >= before + 3; })) return 17;
  const std::uint64_t counted = server->failed_accepts.load() - before;
  const auto span = std::chrono::steady_clock::now() - start;
  const std::size_t logged = failures();
  const auto since_connect = std::chrono::steady_clock::now() - connected;
  std::fprintf(stderr, "%llu failed accepts in %.0f ms, %zu log lines\n", static_cast<unsigned long long>(counted),
               std::chrono::duration<double, std::milli>(span).count(), logged);

  // A descriptor comes free: the waiting connection is taken.
  filler.pop_back();
  const bool taken = wait_until([&] { return server->clients.load() == 1; });

  stop_tx.publish(true);
  filler.clear();
  client.reset();
  rt.shutdown();
  // One line for the burst (a very slow run may have seen a window pass).
  if (logged < 1 || logged > static_cast<std::size_t>(since_connect / ACCEPT_LOG_WINDOW) + 1) return 20;
  if (counted > static_cast<std::uint64_t>(span / ACCEPT_PAUSE) + 1) return 21;  // no pause between attempts
  if (!taken) return 22;
  return 0;
}

TEST(AcceptLoop, OutOfDescriptorsPausesLogsOnceAndRecovers) {
#if defined(QM_UNDER_SANITIZER)
  GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
  TempDir tmp;
  const std::string path = tmp / "s.sock";
  EXPECT_EQ(in_child([&] { return exhaust_descriptors_and_watch(path); }), 0);
}

}  // namespace
}  // namespace qm::ipc
