// What the daemon's local path costs a native client: small reads over the
// workspace socket (round trip p50/p99, daemon CPU per 10,000 reads, reads
// per second at 8 and 64 concurrent clients), a 1-op insert in the middle of
// Docs of 1 M and 10 M characters and the whole-text read of them (also after
// an edit history of 200,000 scattered inserts), and the
// daemon's CPU for one edit on a Doc watched 250 to 16,000 times over
// one connection (the fan-out must cost the same per watch at every size),
// and small reads' worst case while another connection reads the 10 M
// character Doc back to back, or runs long work of other kinds (the 5 ms
// goal of "stalls"); "clients" also connects its clients one after another.
// Every figure about small messages stands next to the same client's figure
// against a plain WebSocket echo server on a Unix socket (`echo` below), so
// the protocol's and the daemon's share shows.
//
// The client is deliberately small and blocking (one thread per connection,
// one write per frame, a buffered reader), and the echo server is the same
// code on the other end, so both sides of each comparison pay the same.
//
//   ipc-local-bench echo <socket-path>          serve an echo socket until killed
//   ipc-local-bench <row> [options]             one row ("rtt", "cpu", "clients",
//                                               "insert", "read", "read-edited",
//                                               "fanout", "fanout-shared", "contention",
//                                               "stalls" or "all")
//     --daemon PATH --fp HEX   the daemon's socket and the token's fingerprint
//     --echo PATH              the echo server's socket
//     --daemon-pid N --echo-pid N   for the CPU row (/proc/N/stat)
//     --sizes 1000000,10000000 Doc sizes for "insert" and "read" (the largest
//                              for "contention")
//     --watches 250,1000,4000,16000  watch counts for "fanout"
//     --edits 200000           scattered inserts before "read-edited"
//     --reads 7                whole-text reads per Doc in "read" and "read-edited"
//                              (the first left out of the figures)
//
// bench/run-ipc-local starts the collaboration service, the daemon and the
// echo server and runs this.
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ipc-local-bench: %s\n", what.c_str());
  std::exit(1);
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) die("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot connect to " + path);
  return fd;
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) throw std::runtime_error("write failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A buffered reader over a blocking descriptor.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(1 << 16) {}
  bool fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buf_.size()) {
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        buf_.resize(buf_.size() * 2);
      }
    }
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }
  // Exactly n bytes (appended to out).
  bool take(std::size_t n, std::string& out) {
    while (n > 0) {
      if (begin_ == end_ && !fill()) return false;
      const std::size_t k = std::min(n, end_ - begin_);
      out.append(buf_.data() + begin_, k);
      begin_ += k;
      n -= k;
    }
    return true;
  }
  bool take_bytes(std::size_t n, unsigned char* out) {
    std::string s;
    if (!take(n, s)) return false;
    std::memcpy(out, s.data(), n);
    return true;
  }
  // Up to and including "\r\n\r\n".
  bool head(std::string& out) {
    for (;;) {
      const std::string_view have(buf_.data() + begin_, end_ - begin_);
      const auto at = have.find("\r\n\r\n");
      if (at != std::string_view::npos) {
        out.assign(have.substr(0, at + 4));
        begin_ += at + 4;
        return true;
      }
      if (!fill()) return false;
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

// One frame with FIN set; masked as a client must, plain as a server does.
void put_frame(std::string& out, std::uint8_t opcode, std::string_view payload, bool mask) {
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::uint8_t m = mask ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(m | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  if (!mask) {
    out.append(payload);
    return;
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t at = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(out[at + i] ^ key[i & 3]);
}

// One whole message (continuation frames joined); false at the end of the
// stream or on a Close frame. Pings are not expected on this path.
bool get_message(Reader& r, std::string& out, std::uint8_t& opcode) {
  out.clear();
  for (;;) {
    unsigned char h[2];
    if (!r.take_bytes(2, h)) return false;
    const std::uint8_t op = h[0] & 0x0f;
    std::uint64_t n = h[1] & 0x7f;
    if (n == 126) {
      unsigned char e[2];
      if (!r.take_bytes(2, e)) return false;
      n = (std::uint64_t{e[0]} << 8) | e[1];
    } else if (n == 127) {
      unsigned char e[8];
      if (!r.take_bytes(8, e)) return false;
      n = 0;
      for (unsigned char b : e) n = (n << 8) | b;
    }
    unsigned char key[4] = {0, 0, 0, 0};
    const bool masked = h[1] & 0x80;
    if (masked && !r.take_bytes(4, key)) return false;
    const std::size_t at = out.size();
    if (!r.take(n, out)) return false;
    if (masked)
      for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(out[at + i] ^ key[i & 3]);
    if (op == 8) return false;
    if (op != 0) opcode = op;
    if (h[0] & 0x80) return true;
  }
}

// A blocking WebSocket client connection.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(connect_unix(path)), reader_(fd_) {
    const std::string req =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    write_all(fd_, req.data(), req.size());
    std::string head;
    if (!reader_.head(head) || head.compare(0, 12, "HTTP/1.1 101") != 0) die("no WebSocket upgrade from " + path);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view text) {
    out_.clear();
    put_frame(out_, 1, text, true);
    write_all(fd_, out_.data(), out_.size());
  }
  const std::string& recv() {
    std::uint8_t op = 0;
    if (!get_message(reader_, in_, op)) throw std::runtime_error("connection ended");
    return in_;
  }
  const std::string& call(std::string_view text) {
    send(text);
    return recv();
  }

 private:
  int fd_;
  Reader reader_;
  std::string out_, in_;
};

// ------------------------------------------------------------- echo server

std::string websocket_accept(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

void echo_connection(int fd) {
  Reader r(fd);
  std::string head;
  if (r.head(head)) {
    std::string key;
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 19 && strncasecmp(line.c_str(), "Sec-WebSocket-Key:", 18) == 0) {
        key = line.substr(18);
        key.erase(0, key.find_first_not_of(' '));
        key.erase(key.find_last_not_of("\r ") + 1);
      }
    }
    const std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
    try {
      write_all(fd, res.data(), res.size());
      std::string msg, out;
      std::uint8_t op = 1;
      while (get_message(r, msg, op)) {
        out.clear();
        put_frame(out, op, msg, false);
        write_all(fd, out.data(), out.size());
      }
    } catch (const std::exception&) {
    }
  }
  ::close(fd);
}

int serve_echo(const std::string& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 1;
    std::thread(echo_connection, fd).detach();
  }
}

// ---------------------------------------------------------------- the rows

struct Options {
  std::string daemon, fp, echo;
  int daemon_pid = 0, echo_pid = 0;
  std::vector<std::size_t> sizes{1000000, 10000000};
  std::vector<std::size_t> watches{250, 1000, 4000, 16000};
  std::size_t edits = 200000;  // scattered inserts of "read-edited"
  int reads = 7;                // whole-text reads per Doc, the first not counted
};

// The daemon's client after its hello, with an app-state page open as "page".
struct DaemonClient {
  Client c;
  std::string page;
  explicit DaemonClient(const Options& o) : c(o.daemon) {
    const std::string hello = c.call(R"({"op":"hello","protocol":{"major":2,"minor":0},"fp":")" + o.fp +
                                      R"(","client":"bench"})");
    if (hello.find("\"ok\":true") == std::string::npos) die("hello refused: " + hello);
  }
  // An open whose first sync waits behind a backlog of the local service
  // (the scattered inserts of an earlier row) is tried again, for a while.
  std::string open(const std::string& room, const std::string& kind) {
    for (int attempt = 1;; ++attempt) {
      const std::string reply =
          c.call(R"({"id":1,"op":"open","args":{"room":")" + room + R"(","kind":")" + kind + R"("}})");
      const auto at = reply.find("\"handle\":\"");
      if (at != std::string::npos) return reply.substr(at + 10, reply.find('"', at + 10) - at - 10);
      if (attempt == 12 || reply.find("\"retryable\":true") == std::string::npos) die("open refused: " + reply);
    }
  }
};

std::string small_read(const std::string& handle) {
  return R"({"id":7,"op":"read","args":{"handle":")" + handle + R"(","view":"app_state"}})";
}

std::string open_page(DaemonClient& d) {
  const std::string h = d.open("!bench-page:example.org", "html");
  const std::string r = d.c.call(R"({"id":2,"op":"edit","args":{"handle":")" + h +
                                 R"(","ops":[{"op":"set_app_state","key":"theme","value":"dark"}]}})");
  if (r.find("\"ok\":true") == std::string::npos) die("edit refused: " + r);
  return h;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))];
}

void row_rtt(const Options& o) {
  DaemonClient d(o);
  const std::string request = small_read(open_page(d));
  const std::string reply = d.c.call(request);
  if (reply.find("\"ok\":true") == std::string::npos) die("read refused: " + reply);
  Client echo(o.echo);
  std::vector<double> td, te;
  // Blocks of 100 taken in turn, so load on the machine falls on both alike.
  for (int block = 0; block < 60; ++block) {
    for (int i = 0; i < 100; ++i) {
      const auto t0 = Clock::now();
      d.c.call(request);
      if (block > 0) td.push_back(micros(Clock::now() - t0));
    }
    for (int i = 0; i < 100; ++i) {
      const auto t0 = Clock::now();
      echo.send(request);
      echo.recv();
      if (block > 0) te.push_back(micros(Clock::now() - t0));
    }
  }
  std::printf("%-44s p50 %7.1f us  p99 %7.1f us\n", "small read round trip (daemon)", pct(td, 0.5), pct(td, 0.99));
  std::printf("%-44s p50 %7.1f us  p99 %7.1f us\n", "WebSocket echo round trip (same client)", pct(te, 0.5),
              pct(te, 0.99));
}

// Fields 3 to 15 of /proc/PID/stat (index 0 is field 3, the state).
std::vector<std::string> proc_stat(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) die("no /proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; fields.size() < 13 && in >> field;) fields.push_back(field);
  if (fields.size() < 13) die("short /proc/" + std::to_string(pid) + "/stat");
  return fields;
}

double cpu_seconds(int pid) {
  const std::vector<std::string> f = proc_stat(pid);
  return (std::stod(f[14 - 3]) + std::stod(f[15 - 3])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Minor page faults of the process so far.
double minor_faults(int pid) { return std::stod(proc_stat(pid)[10 - 3]); }

// Milliseconds the threads of process `pid` (0: this one) have waited so
// far, runnable, for a CPU (the second field of each thread's schedstat).
// On a shared machine a small read's worst case is often such a wait, of
// the daemon's worker or of the client's own thread, not the daemon's
// doing: the contention and stalls rows print it beside their figures.
double cpu_wait_ms(int pid) {
  const std::string tasks = pid != 0 ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(task.path() / "schedstat");
    double on_cpu = 0, waited = 0;
    if (f >> on_cpu >> waited) total += waited / 1e6;
  }
  return total;
}

// How long the calling thread has waited, runnable, for a CPU so far (its
// schedstat's second field), read around each small read: what is left of
// a slow read once the client's own wait is taken off is the daemon's time
// and the socket's. Open it on the thread that reads it.
class OwnCpuWait {
 public:
  OwnCpuWait() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~OwnCpuWait() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnCpuWait(const OwnCpuWait&) = delete;
  OwnCpuWait& operator=(const OwnCpuWait&) = delete;
  double ms() const {
    char buf[128];
    const ssize_t n = fd_ >= 0 ? ::pread(fd_, buf, sizeof buf - 1, 0) : -1;
    if (n <= 0) return 0;
    buf[n] = '\0';
    unsigned long long on_cpu = 0, waited = 0;
    if (std::sscanf(buf, "%llu %llu", &on_cpu, &waited) != 2) return 0;
    return static_cast<double>(waited) / 1e6;
  }

 private:
  int fd_;
};

// Small round trips in ms, and each the same less the reading thread's own
// waits for a CPU meanwhile.
struct Times {
  std::vector<double> seen, less_own;
  void merge(const Times& t) {
    seen.insert(seen.end(), t.seen.begin(), t.seen.end());
    less_own.insert(less_own.end(), t.less_own.begin(), t.less_own.end());
  }
  double worst() const { return *std::max_element(seen.begin(), seen.end()); }
  double worst_less_own() const { return *std::max_element(less_own.begin(), less_own.end()); }
};

// Runs `round_trip` and adds its time to `into`; `own` is the calling
// thread's.
template <class RoundTrip>
void time_round_trip(const OwnCpuWait& own, Times& into, RoundTrip&& round_trip) {
  const double w0 = own.ms();
  const auto t0 = Clock::now();
  round_trip();
  const double ms = micros(Clock::now() - t0) / 1000.0;
  into.seen.push_back(ms);
  into.less_own.push_back(std::max(0.0, ms - (own.ms() - w0)));
}

// The waits for a CPU of the daemon's threads and of this client's since
// `Waits` was made, and the machine's load average now.
struct Waits {
  explicit Waits(int daemon_pid) : pid(daemon_pid), daemon0(pid ? cpu_wait_ms(pid) : 0), self0(cpu_wait_ms(0)) {}
  std::string line() const {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    char out[160];
    std::snprintf(out, sizeof out, "waited for a CPU: daemon %.0f ms, this client %.0f ms (load %.1f)",
                  pid ? cpu_wait_ms(pid) - daemon0 : 0.0, cpu_wait_ms(0) - self0, load);
    return out;
  }
  int pid;
  double daemon0, self0;
};

void row_cpu(const Options& o) {
  if (o.daemon_pid == 0 || o.echo_pid == 0) die("the cpu row needs --daemon-pid and --echo-pid");
  DaemonClient d(o);
  const std::string request = small_read(open_page(d));
  Client echo(o.echo);
  for (int i = 0; i < 500; ++i) d.c.call(request);
  constexpr int n = 10000;
  // Three rounds each, in turn; the median of each.
  std::vector<double> cd, ce;
  for (int round = 0; round < 3; ++round) {
    double c0 = cpu_seconds(o.daemon_pid);
    for (int i = 0; i < n; ++i) d.c.call(request);
    cd.push_back(cpu_seconds(o.daemon_pid) - c0);
    c0 = cpu_seconds(o.echo_pid);
    for (int i = 0; i < n; ++i) {
      echo.send(request);
      echo.recv();
    }
    ce.push_back(cpu_seconds(o.echo_pid) - c0);
  }
  std::printf("%-44s %7.2f s (echo server %.2f s)\n", "daemon CPU per 10,000 small reads", pct(cd, 0.5), pct(ce, 0.5));
}

// Reads per second from `clients` connections, each in its own thread doing
// round trips back to back for `seconds`. The connections are made all at
// once, or `one_by_one`: each has its hello and open answered before the
// next connects (as agents started one after another do), which must
// spread them over the daemon's workers just as well.
double throughput(const Options& o, int clients, bool to_echo, double seconds, bool one_by_one = false) {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> total{0};
  std::vector<std::unique_ptr<DaemonClient>> made;
  std::vector<std::string> handles;
  if (one_by_one && !to_echo) {
    for (int t = 0; t < clients; ++t) {
      made.push_back(std::make_unique<DaemonClient>(o));
      handles.push_back(made.back()->open("!bench-page:example.org", "html"));
    }
  }
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<DaemonClient> d;
      std::unique_ptr<Client> e;
      std::string request;
      if (to_echo) {
        e = std::make_unique<Client>(o.echo);
        request = small_read("h1");
      } else if (!made.empty()) {
        d = std::move(made[static_cast<std::size_t>(t)]);
        request = small_read(handles[static_cast<std::size_t>(t)]);
      } else {
        d = std::make_unique<DaemonClient>(o);
        request = small_read(d->open("!bench-page:example.org", "html"));
      }
      Client& c = to_echo ? *e : d->c;
      ++ready;
      while (!go) std::this_thread::yield();
      std::uint64_t n = 0;
      while (!stop) {
        c.call(request);
        ++n;
      }
      total += n;
    });
  }
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - t0).count();
}

void row_clients(const Options& o) {
  {
    DaemonClient d(o);
    open_page(d);
  }
  for (int clients : {8, 64}) {
    // Three rounds each, in turn; the median of each.
    std::vector<double> rd, re;
    for (int round = 0; round < 3; ++round) {
      rd.push_back(throughput(o, clients, false, 2.0));
      re.push_back(throughput(o, clients, true, 2.0));
    }
    std::printf("small reads per second, %2d clients %15.0f /s (echo %.0f /s)\n", clients, pct(rd, 0.5), pct(re, 0.5));
  }
  // Eight agents that connect one after another, next to eight that connect
  // together, in turn.
  std::vector<double> together, one_by_one;
  for (int round = 0; round < 3; ++round) {
    together.push_back(throughput(o, 8, false, 2.0));
    one_by_one.push_back(throughput(o, 8, false, 2.0, true));
  }
  std::printf("small reads per second, 8 clients connected one after another %.0f /s (together %.0f /s)\n",
              pct(one_by_one, 0.5), pct(together, 0.5));
}

// Prose of n characters (an emoji, two UTF-16 units, every few lines).
std::string prose(std::size_t n) {
  const std::string line = "The quick brown fox jumps over the lazy dog near the river bank. ";
  std::string s;
  s.reserve(n + 64);
  std::size_t chars = 0;
  for (int i = 0; chars < n; ++i) {
    if (i % 5 == 4) {
      s += "\xF0\x9F\x98\x80 ";
      chars += 2;
    } else {
      const std::size_t k = std::min(line.size(), n - chars);
      s.append(line, 0, k);
      chars += k;
    }
  }
  return s;
}

std::string json_string(const std::string& s) { return "\"" + s + "\""; }  // prose needs no escapes

// A Doc of n characters of its own (`row` names it), seeded in one append;
// its handle.
std::string seeded_doc(DaemonClient& d, std::size_t n, const std::string& row) {
  const std::string h = d.open("!bench-" + row + "-" + std::to_string(n) + ":example.org", "markdown");
  const std::string r = d.c.call(R"({"id":3,"op":"edit","args":{"handle":")" + h +
                                 R"(","ops":[{"op":"append","text":)" + json_string(prose(n)) + "}]}}");
  if (r.find("\"ok\":true") == std::string::npos) die("seeding refused: " + r.substr(0, 300));
  return h;
}

void row_insert(const Options& o) {
  DaemonClient d(o);
  for (std::size_t n : o.sizes) {
    const std::string h = seeded_doc(d, n, "insert");
    std::vector<double> t;
    for (int i = 0; i < 25; ++i) {
      // The middle, moved a little each time so that every insert finds its
      // own place rather than the previous insert's.
      const std::size_t at = n / 2 + static_cast<std::size_t>(i) * 7919 % 1000;
      const std::string req = R"({"id":4,"op":"edit","args":{"handle":")" + h +
                              R"(","ops":[{"op":"insert","index":)" + std::to_string(at) + R"(,"text":"ins"}]}})";
      const auto t0 = Clock::now();
      const std::string& r = d.c.call(req);
      if (i >= 5) t.push_back(micros(Clock::now() - t0));
      if (r.find("\"ok\":true") == std::string::npos) die("insert refused: " + r.substr(0, 300));
    }
    std::printf("1-op insert in the middle, %8zu characters %9.1f us (p90 %.1f us)\n", n, pct(t, 0.5), pct(t, 0.9));
    d.c.call(R"({"id":5,"op":"close","args":{"handle":")" + h + R"("}})");
  }
}

// `edits` inserts of a few characters at scattered places of the Doc behind
// `h` (of about n characters), in edits of MAX_OPS_PER_EDIT ops: an edit
// history that splits the seeded text into about twice as many pieces.
void scatter_inserts(DaemonClient& d, const std::string& h, std::size_t n, std::size_t edits) {
  constexpr std::size_t MAX_OPS_PER_EDIT = 256;
  std::uint64_t x = 88172645463325252ull;  // xorshift64
  for (std::size_t done = 0; done < edits;) {
    std::string req = R"({"id":10,"op":"edit","args":{"handle":")" + h + R"(","ops":[)";
    for (std::size_t k = 0; k < MAX_OPS_PER_EDIT && done < edits; ++k, ++done) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      if (k > 0) req += ',';
      req += R"({"op":"insert","index":)" + std::to_string(x % n) + R"(,"text":"ab"})";
    }
    req += "]}}";
    const std::string& r = d.c.call(req);
    if (r.find("\"ok\":true") == std::string::npos) die("scattered insert refused: " + r.substr(0, 300));
  }
}

// The whole-text read of Docs of each size, seeded in one append, then with
// `edits` scattered inserts after it when `edits` is not 0.
void read_rows(const Options& o, std::size_t edits) {
  DaemonClient d(o);
  for (std::size_t n : o.sizes) {
    const std::string h = seeded_doc(d, n, edits ? "read-edited" : "read");
    if (edits) scatter_inserts(d, h, n, edits);
    const std::string req = R"({"id":6,"op":"read","args":{"handle":")" + h + R"(","view":"text"}})";
    std::vector<double> t;
    std::size_t bytes = 0;
    double faults = 0, cpu = 0;
    for (int i = 0; i < std::max(o.reads, 2); ++i) {
      const double faults0 = o.daemon_pid ? minor_faults(o.daemon_pid) : 0;
      const double cpu0 = o.daemon_pid ? cpu_seconds(o.daemon_pid) : 0;
      const auto t0 = Clock::now();
      const std::string& r = d.c.call(req);
      if (i >= 1) t.push_back(micros(Clock::now() - t0) / 1000.0);
      bytes = r.size();
      if (r.find("\"ok\":true") == std::string::npos) die("read refused: " + r.substr(0, 300));
      if (i >= 1 && o.daemon_pid) {
        faults += minor_faults(o.daemon_pid) - faults0;
        cpu += cpu_seconds(o.daemon_pid) - cpu0;
      }
    }
    const double counted = static_cast<double>(t.size());
    std::printf("whole-text read, %8zu characters, %6zu edits (%zu bytes) %9.2f ms (p90 %.2f ms, %.2f-%.2f)",
                n, edits, bytes, pct(t, 0.5), pct(t, 0.9), pct(t, 0), pct(t, 1));
    if (o.daemon_pid)
      std::printf("; daemon per read: %.1f ms CPU, %.0f page faults", 1000 * cpu / counted, faults / counted);
    std::printf("\n");
    d.c.call(R"({"id":5,"op":"close","args":{"handle":")" + h + R"("}})");
  }
}

// Small reads on one connection while another connection reads the whole
// text of a Doc of the largest size (seeded in one append) back to back: the
// small reads' p50, p99 and worst case, next to the same reads with the
// large reader idle. A large read must not hold up the other connections'
// small requests for more than a few milliseconds. The small reads are
// spaced a little so that a fixed number of them spans many large reads
// and lands at every point of one. The small reader shares the large
// reader's worker: the large reply is built on the offload pool and its
// frames are sent from there, so what the worker still does for it is
// little; a slow small read is one that waited for that worker (later
// still when the machine is loaded and a busy worker preempted).
void row_contention(const Options& o) {
  constexpr int SMALL_READS = 2000;
  constexpr auto GAP = std::chrono::microseconds(500);
  const std::size_t n = *std::max_element(o.sizes.begin(), o.sizes.end());
  DaemonClient big(o);
  const std::string big_read = R"({"id":6,"op":"read","args":{"handle":")" + seeded_doc(big, n, "contention") +
                               R"(","view":"text"}})";
  // The daemon places each new connection on the worker with the fewest:
  // with its two workers, a connection between the two puts the small
  // reader on the large reader's worker, where its writes could hold it up.
  DaemonClient between(o);
  DaemonClient small(o);
  const std::string request = small_read(open_page(small));
  auto small_reads = [&] {
    Times t;
    const OwnCpuWait own;
    for (int i = 0; i < SMALL_READS; ++i) {
      time_round_trip(own, t, [&] {
        const std::string& r = small.c.call(request);
        if (r.find("\"ok\":true") == std::string::npos) die("read refused: " + r.substr(0, 300));
      });
      std::this_thread::sleep_for(GAP);
    }
    return t;
  };
  for (int i = 0; i < 2; ++i) big.c.call(big_read);
  small_reads();  // warm-up
  const Times alone = small_reads();

  std::atomic<bool> started{false}, stop{false};
  std::vector<double> big_ms;
  std::thread reader([&] {
    while (!stop) {
      const auto t0 = Clock::now();
      big.c.send(big_read);
      started = true;
      const std::string& r = big.c.recv();
      big_ms.push_back(micros(Clock::now() - t0) / 1000.0);
      if (r.find("\"ok\":true") == std::string::npos) die("large read refused: " + r.substr(0, 300));
    }
  });
  while (!started) std::this_thread::yield();
  const Waits waits(o.daemon_pid);
  const Times busy = small_reads();
  const std::string waited = waits.line();
  stop = true;
  reader.join();

  auto line = [](const char* what, const Times& t) {
    std::printf("%-44s p50 %7.1f us  p99 %7.1f us  worst %6.2f ms\n", what, pct(t.seen, 0.5) * 1000.0,
                pct(t.seen, 0.99) * 1000.0, t.worst());
  };
  line("small read, no other reader", alone);
  char what[64];
  std::snprintf(what, sizeof what, "small read, %zu-char reads alongside", n);
  line(what, busy);
  std::printf("%-44s worst %6.2f ms\n", "  less the reader's own waits for a CPU", busy.worst_less_own());
  std::printf("%-44s %zu reads, median %.2f ms\n", "  the large reads meanwhile", big_ms.size(), pct(big_ms, 0.5));
  std::printf("%-44s %s\n", "  meanwhile", waited.c_str());
}

// The goal for every small request: it never waits more than 5 ms for
// another request's work, whatever that work is and whichever connection
// asked for it. Four connections do spaced small reads while a fifth runs
// long work back to back, one kind at a time: 16 MiB appends to small Docs
// (each a Doc of its own), whole-text reads of the largest Doc, and one-op
// inserts in its middle. Each kind's line gives the small reads' p99 and
// worst case (over all four connections) and whether the goal held. The
// machine's own scheduling shows here too (a thread woken on a CPU that is
// busy, on the daemon's side or the reader's), so each reader also sends
// the same request to the echo server right after each daemon read: the
// echo's worst case under the same load is what any local server would
// have shown, and a daemon worst case near it is the machine's.
void row_stalls(const Options& o) {
  constexpr int READERS = 4;
  constexpr auto GAP = std::chrono::microseconds(500);
  constexpr double GOAL_MS = 5.0;
  const std::size_t n = *std::max_element(o.sizes.begin(), o.sizes.end());
  DaemonClient heavy(o);
  const std::string large = seeded_doc(heavy, n, "stalls");
  std::vector<std::unique_ptr<DaemonClient>> readers;
  std::vector<std::unique_ptr<Client>> echoes;
  std::vector<std::string> requests;
  for (int i = 0; i < READERS; ++i) {
    readers.push_back(std::make_unique<DaemonClient>(o));
    requests.push_back(small_read(open_page(*readers.back())));
    echoes.push_back(std::make_unique<Client>(o.echo));
  }
  const std::string append_text(16u << 20, 'a');
  int appended = 0;
  struct Kind {
    const char* what;
    std::function<std::string()> request;  // the next long request
    int count;
  };
  const std::vector<Kind> kinds{
      {"16 MiB append to a small Doc",
       [&] {
         const std::string h = heavy.open("!bench-stalls-append-" + std::to_string(appended++) + ":example.org",
                                          "markdown");
         return R"({"id":6,"op":"edit","args":{"handle":")" + h + R"(","ops":[{"op":"append","text":")" +
                append_text + R"("}]}})";
       },
       3},
      {"whole-text read of the largest Doc",
       [&] { return R"({"id":6,"op":"read","args":{"handle":")" + large + R"(","view":"text"}})"; }, 10},
      {"one-op insert in the largest Doc's middle",
       [&] {
         return R"({"id":6,"op":"edit","args":{"handle":")" + large + R"(","ops":[{"op":"insert","index":)" +
                std::to_string(n / 2) + R"(,"text":"x"}]}})";
       },
       200},
  };
  for (const Kind& kind : kinds) {
    const Waits waits(o.daemon_pid);
    std::atomic<bool> stop{false};
    std::vector<Times> daemon_times(READERS), echo_times(READERS);
    std::vector<std::thread> threads;
    for (int i = 0; i < READERS; ++i) {
      threads.emplace_back([&, i] {
        const auto k = static_cast<std::size_t>(i);
        const OwnCpuWait own;
        while (!stop) {
          time_round_trip(own, daemon_times[k], [&] {
            const std::string& r = readers[k]->c.call(requests[k]);
            if (r.find("\"ok\":true") == std::string::npos) die("read refused: " + r.substr(0, 300));
          });
          time_round_trip(own, echo_times[k], [&] {
            echoes[k]->send(requests[k]);
            echoes[k]->recv();
          });
          std::this_thread::sleep_for(GAP);
        }
      });
    }
    for (int i = 0; i < kind.count; ++i) {
      const std::string& r = heavy.c.call(kind.request());
      if (r.find("\"ok\":true") == std::string::npos) die(std::string(kind.what) + " refused: " + r.substr(0, 300));
    }
    stop = true;
    for (auto& t : threads) t.join();
    Times daemon, echo;
    for (const auto& t : daemon_times) daemon.merge(t);
    for (const auto& t : echo_times) echo.merge(t);
    std::printf(
        "small reads during %-42s p99 %5.2f ms  worst %5.2f ms (%5.2f ms less the reader's own waits for a CPU)  "
        "goal (worst <= %.0f ms) %s; the echo server beside them: p99 %5.2f ms  worst %5.2f ms (%5.2f ms); %s\n",
        kind.what, pct(daemon.seen, 0.99), daemon.worst(), daemon.worst_less_own(), GOAL_MS,
        daemon.worst() <= GOAL_MS ? "met" : "MISSED", pct(echo.seen, 0.99), echo.worst(), echo.worst_less_own(),
        waits.line().c_str());
  }
}

// One connection with 2,000 changed watches on a 1 M-character Doc and four
// connections with one each, all reading their events, while a sixth makes
// 3,000 one-op appends one after another: the single watches must each see
// every change (a prompt reader never ends "lagged"), every event "local",
// and their connections' "status" must stay quick while the big
// connection's fan-out runs on the same workers.
void row_fanout_shared(const Options& o) {
  constexpr int SMALL = 4;
  constexpr std::size_t BIG_WATCHES = 2000;
  constexpr int APPENDS = 3000;
  DaemonClient writer(o);
  const std::string h = seeded_doc(writer, 1000000, "fanout-shared");
  const std::string room = "!bench-fanout-shared-1000000:example.org";
  auto watch_all = [&](DaemonClient& d, std::size_t n) {
    const std::string hd = d.open(room, "markdown");
    const std::string watch = R"({"id":8,"op":"watch","args":{"handle":")" + hd + R"(","events":["changed"]}})";
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& r = d.c.call(watch);
      if (r.find("\"sub\":") == std::string::npos) die("watch refused: " + r.substr(0, 300));
    }
  };
  DaemonClient big(o);
  watch_all(big, BIG_WATCHES);
  std::vector<std::unique_ptr<DaemonClient>> small;
  for (int i = 0; i < SMALL; ++i) {
    small.push_back(std::make_unique<DaemonClient>(o));
    watch_all(*small.back(), 1);
  }
  struct Seen {
    std::atomic<std::size_t> changed{0}, local{0}, ended{0};
    std::atomic<std::int64_t> status_sent_ns{0};
    std::vector<double> status_ms;  // the reader thread's only
  };
  std::vector<Seen> seen(SMALL + 1);
  std::atomic<bool> stop{false};
  auto reader = [&](Client& c, Seen& s) {
    while (!stop) {
      std::string m;
      try {
        m = c.recv();
      } catch (const std::exception&) {
        return;
      }
      if (m.find("\"event\":\"surface.changed\"") != std::string::npos) {
        ++s.changed;
        if (m.find("\"origin\":\"local\"") != std::string::npos) ++s.local;
      } else if (m.find("\"event\":\"sub.ended\"") != std::string::npos) {
        ++s.ended;
      } else if (m.find("\"id\":11") != std::string::npos) {
        const auto now = Clock::now().time_since_epoch().count();
        s.status_ms.push_back(static_cast<double>(now - s.status_sent_ns.load()) / 1e6);
      }
    }
  };
  std::vector<std::thread> readers;
  readers.emplace_back(reader, std::ref(big.c), std::ref(seen[SMALL]));
  for (int i = 0; i < SMALL; ++i) readers.emplace_back(reader, std::ref(small[static_cast<std::size_t>(i)]->c), std::ref(seen[static_cast<std::size_t>(i)]));
  const std::string append = R"({"id":9,"op":"edit","args":{"handle":")" + h + R"(","ops":[{"op":"append","text":"x"}]}})";
  for (int i = 1; i <= APPENDS; ++i) {
    // A client told to back off waits as it is told and sends again.
    for (;;) {
      const std::string& r = writer.c.call(append);
      if (r.find("\"ok\":true") != std::string::npos) break;
      if (r.find("\"backpressure\"") == std::string::npos) die("append refused: " + r.substr(0, 300));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (i % 250 == 0) {
      for (int k = 0; k < SMALL; ++k) {
        Seen& s = seen[static_cast<std::size_t>(k)];
        s.status_sent_ns = Clock::now().time_since_epoch().count();
        small[static_cast<std::size_t>(k)]->c.send(R"({"id":11,"op":"status"})");
      }
    }
  }
  // Until every single watch has its events (or ended), for a minute at most.
  const auto limit = Clock::now() + std::chrono::seconds(60);
  auto done = [&] {
    for (int k = 0; k < SMALL; ++k) {
      const Seen& s = seen[static_cast<std::size_t>(k)];
      if (s.ended == 0 && s.changed < static_cast<std::size_t>(APPENDS)) return false;
    }
    return true;
  };
  while (!done() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  // Each reader is woken by one more reply.
  big.c.send(R"({"id":12,"op":"status"})");
  for (auto& d : small) d->c.send(R"({"id":12,"op":"status"})");
  for (auto& t : readers) t.join();
  std::size_t least = APPENDS, lagged = 0, remote = 0;
  std::vector<double> status;
  for (int k = 0; k < SMALL; ++k) {
    const Seen& s = seen[static_cast<std::size_t>(k)];
    least = std::min<std::size_t>(least, std::min<std::size_t>(s.changed, APPENDS));
    lagged += s.ended;
    remote += s.changed - s.local;
    status.insert(status.end(), s.status_ms.begin(), s.status_ms.end());
  }
  std::printf("one watch beside %zu on another connection, %d appends: fewest events %zu, ended %zu, remote %zu; "
              "status p50 %.2f ms worst %.2f ms; the big connection: %zu events, ended %zu\n",
              BIG_WATCHES, APPENDS, least, lagged, remote, status.empty() ? 0.0 : pct(status, 0.5),
              status.empty() ? 0.0 : *std::max_element(status.begin(), status.end()), seen[SMALL].changed.load(),
              seen[SMALL].ended.load());
}

// One edit on a Doc watched `watches` times over one connection: the
// daemon's CPU per edit, from the edit request until its reply and every
// watch's "surface.changed" event have arrived. Each size runs on a fresh
// connection and enough edits (one at a time) for a figure well above the
// clock tick of /proc/N/stat.
double fanout_cpu_per_edit(const Options& o, std::size_t watches) {
  DaemonClient d(o);
  const std::string h = d.open("!bench-fanout-" + std::to_string(watches) + ":example.org", "markdown");
  const std::string watch = R"({"id":8,"op":"watch","args":{"handle":")" + h + R"(","events":["changed"]}})";
  for (std::size_t i = 0; i < watches; ++i) {
    const std::string& r = d.c.call(watch);
    if (r.find("\"sub\":") == std::string::npos) die("watch refused: " + r.substr(0, 300));
  }
  const std::string edit = R"({"id":9,"op":"edit","args":{"handle":")" + h +
                           R"(","ops":[{"op":"append","text":"x"}]}})";
  auto one_edit = [&] {
    d.c.send(edit);
    std::size_t events = 0;
    bool replied = false;
    while (!replied || events < watches) {
      const std::string& m = d.c.recv();
      if (m.find("\"event\":\"surface.changed\"") != std::string::npos) {
        ++events;
      } else if (m.find("\"id\":9") != std::string::npos) {
        if (m.find("\"ok\":true") == std::string::npos) die("edit refused: " + m.substr(0, 300));
        replied = true;
      }
    }
  };
  for (int i = 0; i < 3; ++i) one_edit();  // warm-up
  const std::size_t edits = std::max<std::size_t>(10, 100000 / watches);
  const double c0 = cpu_seconds(o.daemon_pid);
  for (std::size_t i = 0; i < edits; ++i) one_edit();
  return (cpu_seconds(o.daemon_pid) - c0) / static_cast<double>(edits);
}

// The cost per watch must stay flat from a few hundred watches on: a cost
// that grows with the watches shows as a step above 1 between the sizes.
// With a task and a forwarder per watch it grew (each forwarder waited for
// room in the outbound queue on top of its wait for the event; 16,000 over
// 4,000 watches took 1.5 times the CPU per watch while each ended wait
// still searched the list of waiting senders); one task per handle for the
// changed watches and one pump per connection for the events keep it flat.
void row_fanout(const Options& o) {
  if (o.daemon_pid == 0) die("the fanout row needs --daemon-pid");
  std::vector<std::pair<std::size_t, double>> rows;
  for (std::size_t watches : o.watches) {
    // Three rounds; the median.
    std::vector<double> cpu;
    for (int round = 0; round < 3; ++round) cpu.push_back(fanout_cpu_per_edit(o, watches));
    const double per_edit = pct(cpu, 0.5);
    rows.emplace_back(watches, per_edit);
    std::printf("one edit to %5zu watches on one connection %9.2f ms CPU %7.2f us per watch\n", watches,
                per_edit * 1e3, per_edit * 1e6 / static_cast<double>(watches));
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& [n0, c0] = rows[i - 1];
    const auto& [n1, c1] = rows[i];
    std::printf("CPU per watch at %zu watches over that at %zu: %.2f\n", n1, n0,
                (c1 / static_cast<double>(n1)) / (c0 / static_cast<double>(n0)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    die("usage: ipc-local-bench echo PATH | rtt|cpu|clients|insert|read|read-edited|fanout|contention|all [options]");
  const std::string row = argv[1];
  if (row == "echo" && argc > 2) return serve_echo(argv[2]);
  Options o;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--daemon") o.daemon = v;
    else if (k == "--fp") o.fp = v;
    else if (k == "--echo") o.echo = v;
    else if (k == "--daemon-pid") o.daemon_pid = std::atoi(v.c_str());
    else if (k == "--echo-pid") o.echo_pid = std::atoi(v.c_str());
    else if (k == "--edits") o.edits = std::stoul(v);
    else if (k == "--reads") o.reads = std::atoi(v.c_str());
    else if (k == "--sizes") {
      o.sizes.clear();
      std::istringstream in(v);
      for (std::string s; std::getline(in, s, ',');) o.sizes.push_back(std::stoul(s));
    } else if (k == "--watches") {
      o.watches.clear();
      std::istringstream in(v);
      for (std::string s; std::getline(in, s, ',');) o.watches.push_back(std::stoul(s));
    } else die("unknown option " + k);
  }
  const bool all = row == "all";
  try {
    if (all || row == "rtt") row_rtt(o);
    if (all || row == "cpu") row_cpu(o);
    if (all || row == "clients") row_clients(o);
    if (all || row == "insert") row_insert(o);
    if (all || row == "read") read_rows(o, 0);
    if (all || row == "read-edited") read_rows(o, o.edits);
    if (all || row == "fanout") row_fanout(o);
    if (all || row == "contention") row_contention(o);
    if (all || row == "stalls") row_stalls(o);
    if (all || row == "fanout-shared") row_fanout_shared(o);
  } catch (const std::exception& e) {
    die(e.what());
  }
  if (!all && row != "rtt" && row != "cpu" && row != "clients" && row != "insert" && row != "read" &&
      row != "read-edited" && row != "fanout" && row != "contention" && row != "stalls" && row != "fanout-shared")
    die("unknown row " + row);
  return 0;
}
