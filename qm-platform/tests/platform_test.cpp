// Tests of the Linux platform layer: error texts, secrets, random words,
// peer credentials, resident size, activation environment, socket checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qm/platform/activation.hpp"
#include "qm/platform/fd.hpp"
#include "qm/platform/os_error.hpp"
#include "qm/platform/process.hpp"
#include "qm/platform/random.hpp"
#include "qm/platform/secret.hpp"
#include "qm/platform/thread_priority.hpp"

// Array new/delete are replaced in this test binary so that the bytes of a
// secret's buffer can be looked at just before the buffer is freed.
namespace {
void* watched_buffer = nullptr;
std::size_t watched_size = 0;
std::vector<unsigned char> bytes_at_free;
}  // namespace

void* operator new[](std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete[](void* p) noexcept {
  if (p != nullptr && p == watched_buffer) {
    auto* bytes = static_cast<unsigned char*>(p);
    bytes_at_free.assign(bytes, bytes + watched_size);
    watched_buffer = nullptr;
  }
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

namespace qm::platform {
namespace {

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(OsError::from(EEXIST).text(), "File exists (os error 17)");
  // Unknown numbers still give a description and the number.
  std::string unknown = os_error_text(99999);
  EXPECT_NE(unknown.find("(os error 99999)"), std::string::npos);
}

TEST(SecretString, ZeroesBytesBeforeFreeing) {
  {
    SecretString secret("syt_token_value");
    watched_buffer = const_cast<char*>(secret.data());
    watched_size = secret.size();
    bytes_at_free.clear();
  }
  ASSERT_EQ(bytes_at_free.size(), 15u);
  for (unsigned char b : bytes_at_free) EXPECT_EQ(b, 0);
}

TEST(SecretString, WipeKeepsBufferZeroed) {
  SecretString secret("abc");
  const char* p = secret.data();
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 0);
}

TEST(SecretString, CopyMoveAndAssignKeepValues) {
  SecretString a("one");
  SecretString b = a;
  EXPECT_EQ(b.view(), "one");
  SecretString c = std::move(a);
  EXPECT_EQ(c.view(), "one");
  EXPECT_TRUE(a.empty());
  // Assignment over an existing value zeroes the old buffer before freeing.
  watched_buffer = const_cast<char*>(b.data());
  watched_size = b.size();
  bytes_at_free.clear();
  b = SecretString("two");
  EXPECT_EQ(b.view(), "two");
  ASSERT_EQ(bytes_at_free.size(), 3u);
  EXPECT_EQ(bytes_at_free, (std::vector<unsigned char>{0, 0, 0}));
  c = c;  // self-assignment keeps the value
  EXPECT_EQ(c.view(), "one");
  EXPECT_TRUE(SecretString("").empty());
}

TEST(SecureZero, PlainStringKeepsSize) {
  std::string s = "secret";
  secure_zero(s);
  EXPECT_EQ(s, std::string(6, '\0'));
}

TEST(RandomBytes, WordOrderAndVariety) {
  const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(u64_from_bytes_le(bytes), 0x0807060504030201ull);
  EXPECT_NE(urandom_u64(), urandom_u64());
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a).has_value());
  ASSERT_TRUE(random_bytes(b, sizeof b).has_value());
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(PeerCredentials, ConnectedPairGivesOwnIds) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  auto cred = peer_credentials(a.get());
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->uid, ::geteuid());
  EXPECT_EQ(cred->pid, ::getpid());
}

TEST(PeerCredentials, UnidentifiablePeerIsAnError) {
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(unconnected);
  EXPECT_FALSE(peer_credentials(unconnected.get()).has_value());
  UniqueFd file(::open("/dev/null", O_RDONLY));
  auto not_socket = peer_credentials(file.get());
  ASSERT_FALSE(not_socket.has_value());
  EXPECT_EQ(not_socket.error().code, ENOTSOCK);
  EXPECT_FALSE(peer_credentials(-1).has_value());
}

TEST(ResidentSize, ReadsSecondFieldTimesPageSize) {
  EXPECT_EQ(*resident_size_from_statm("1000 250 30 4 0 100 0\n", 4096), 250u * 4096u);
  EXPECT_EQ(*resident_size_from_statm("1 18446744073709551615 0", 4096), UINT64_MAX);
  EXPECT_FALSE(resident_size_from_statm("", 4096).has_value());
  EXPECT_FALSE(resident_size_from_statm("12", 4096).has_value());
  EXPECT_FALSE(resident_size_from_statm("12 x", 4096).has_value());
  EXPECT_FALSE(resident_size_from_statm("1 99999999999999999999999", 4096).has_value());
  auto live = resident_size_bytes();
  ASSERT_TRUE(live.has_value());
  EXPECT_GT(*live, 0u);
}

TEST(ListenEnvironment, Table) {
  struct Case {
    const char* pid;
    const char* fds;
    std::optional<int> want;
  } cases[] = {
      {"42", "1", 1},
      {"+42", "+3", 3},
      {"42", "3", 3},
      {"43", "3", std::nullopt},        // meant for another process
      {nullptr, "3", std::nullopt},
      {"42", nullptr, std::nullopt},
      {"42", "0", std::nullopt},
      {"42", "-1", std::nullopt},
      {"42", "-0", std::nullopt},
      {"-42", "1", std::nullopt},       // LISTEN_PID takes no minus
      {"", "1", std::nullopt},
      {"+", "1", std::nullopt},
      {"42", "+", std::nullopt},
      {"42 ", "1", std::nullopt},
      {"42", " 1", std::nullopt},
      {"++42", "1", std::nullopt},
      {"0x2a", "1", std::nullopt},
      {"4294967296", "1", std::nullopt},  // above u32
      {"42", "2147483647", 2147483647},
      {"42", "2147483648", std::nullopt},  // above i32
      {"42", "-2147483648", std::nullopt}, // valid i32, but below 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_listen_environment(c.pid, c.fds, 42), c.want)
        << (c.pid ? c.pid : "(unset)") << " / " << (c.fds ? c.fds : "(unset)");
  }
  EXPECT_EQ(parse_listen_environment("4294967295", "1", static_cast<pid_t>(-1)), std::nullopt);
}

TEST(LaunchAgent, AlwaysAnswersNone) {
  auto r = launch_activate_socket("Listeners");
  EXPECT_FALSE(r.has_value());
}

TEST(UnixStreamSocket, ChecksKindAndFamily) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  EXPECT_TRUE(is_unix_stream_socket(a.get()));
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  UniqueFd c(sv[0]), d(sv[1]);
  EXPECT_FALSE(is_unix_stream_socket(c.get()));
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(is_unix_stream_socket(tcp.get()));
  UniqueFd file(::open("/dev/null", O_RDONLY));
  EXPECT_FALSE(is_unix_stream_socket(file.get()));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd r(pipe_fds[0]), w(pipe_fds[1]);
  EXPECT_FALSE(is_unix_stream_socket(r.get()));
  EXPECT_FALSE(is_unix_stream_socket(-1));
  EXPECT_FALSE(is_unix_stream_socket(1000000));
}

TEST(OwnedDescriptor, ClosesAndReleases) {
  int raw = ::open("/dev/null", O_RDONLY);
  { UniqueFd fd(raw); }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  raw = ::open("/dev/null", O_RDONLY);
  UniqueFd fd(raw);
  EXPECT_EQ(fd.release(), raw);
  EXPECT_FALSE(fd.valid());
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  ::close(raw);
}


// Each call acts on the calling thread alone (fresh threads here, so that
// the test process keeps its own scheduling), and reads back what it set.
TEST(ThreadPriority, LowersOnlyTheCallingThreadUpToNineteen) {
  const int before = thread_nice().value();
  struct Case {
    int steps;
    int expected;
  };
  const Case cases[] = {{0, before}, {3, std::min(19, before + 3)}, {40, 19}, {-5, before}};
  for (const Case& c : cases) {
    int seen = -100;
    bool ok = false;
    std::thread([&] {
      ok = lower_thread_priority(c.steps).has_value();
      seen = thread_nice().value();
    }).join();
    EXPECT_TRUE(ok) << c.steps;
    EXPECT_EQ(seen, c.expected) << c.steps;
  }
  EXPECT_EQ(thread_nice().value(), before);
}

TEST(ThreadPriority, ShortSliceIsTheCallingThreadsWhereTheKernelKeepsOne) {
  auto read = thread_slice();
  // A sandbox may refuse the scheduling calls themselves; the daemon then
  // runs on as it was.
  if (!read && (read.error().code == EPERM || read.error().code == ENOSYS)) GTEST_SKIP() << read.error().text();
  const auto before = read.value();
  std::chrono::nanoseconds seen{};
  bool ok = false;
  std::thread([&] {
    ok = request_short_slice(std::chrono::microseconds(200)).has_value();
    seen = thread_slice().value();
  }).join();
  EXPECT_TRUE(ok);
  // A kernel without slices per thread reads zero before and after.
  if (before.count() != 0) {
    EXPECT_EQ(seen, std::chrono::microseconds(200));
  }
  EXPECT_EQ(thread_slice().value(), before);
}

// A thread's CPU clock counts its own running only: a thread blocked while
// another spins sees its clock stand nearly still (a process or wall clock
// would grow by the spin). The spin ends on its own clock, whatever the
// machine's load.
TEST(ThreadPriority, CpuTimeIsTheCallingThreadsOwn) {
  constexpr std::chrono::milliseconds spin{20};
  std::chrono::nanoseconds spun{};
  const auto before = thread_cpu_time();
  std::thread([&] {
    const auto start = thread_cpu_time();
    volatile unsigned sink = 0;
    while (thread_cpu_time() - start < spin) {
      for (int i = 0; i < 1000; ++i) sink = sink + 1;
      yield_cpu();  // with nobody waiting, returns at once
    }
    spun = thread_cpu_time() - start;
  }).join();
  const auto blocked = thread_cpu_time() - before;
  EXPECT_GE(spun, spin);
  EXPECT_LT(blocked, spin / 2);
}

}  // namespace
}  // namespace qm::platform
