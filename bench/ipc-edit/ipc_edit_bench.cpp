// Times the IPC server's own work for one edit request and one small read:
// from the request's text to the reply's text (reading the request,
// resolving the handle, reading and applying a 100-op batch on a Doc of
// 100,000 characters in one transaction, encoding and sharing its update,
// fingerprinting, writing the reply), without sockets. Next to it, the raw
// round trip of a Unix stream socket (a socket pair and an echo thread).
//
//   ipc-edit-bench [runs=50]          server-side times and the raw round trip
//   ipc-edit-bench echo <socket-path>  serves an echo socket until killed
//                                      (the raw round trip seen from client.mjs)
#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/edit.hpp"
#include "qm/ipc/ops/read.hpp"
#include "qm/ipc/conn/request.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ipc_server.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/session/warm.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-52s median %9.1f us   p90 %9.1f us\n", what, v[v.size() / 2], v[v.size() * 9 / 10]);
}

// 100,000 characters of prose with an emoji every few lines.
std::string big_text() {
  std::string s;
  const std::string line = "The quick brown fox jumps over the lazy dog near the river bank. ";
  std::size_t chars = 0;
  for (int i = 0; chars < 100000; ++i) {
    if (i % 5 == 4) {
      s += "\xF0\x9F\x98\x80 ";
      chars += 2;
    } else {
      s += line;
      chars += line.size();
    }
  }
  return s;
}

// The request frame of a 100-op batch: appends, inserts spread over the Doc,
// and replaces of words.
std::string edit_request(int id) {
  std::string ops = "[";
  for (int i = 0; i < 100; ++i) {
    if (i) ops += ",";
    switch (i % 3) {
      case 0: ops += R"({"op":"append","text":" more )" + std::to_string(id) + R"( \ud83c\udf89"})"; break;
      case 1: ops += R"({"op":"insert","index":)" + std::to_string((i * 997) % 90000) + R"(,"text":"ins"})"; break;
      default: ops += R"({"op":"replace","old":"lazy","new":"sleepy"})"; break;
    }
  }
  ops += "]";
  return R"({"id":)" + std::to_string(id) + R"(,"op":"edit","args":{"handle":"h1","ops":)" + ops + "}}";
}

// Request text in, reply text out, as the connection's request task does it.
std::string serve(ipc::Connection& connection, const std::string& text) {
  auto request = ipc::read_request(text).value();
  auto outcome =
      request.op == "edit" ? ipc::run_edit(connection, request.args) : ipc::run_read(connection, request.args);
  return outcome ? ipc::encode_reply(request.id, *outcome) : ipc::encode_error_reply(request.id, outcome.error());
}

void add_handle(ipc::Connection& connection, const std::string& name, std::shared_ptr<session::WarmSession> surface) {
  ipc::HandleEntry entry{surface, surface->hold(), std::make_shared<ipc::OpenPostCell>(), runtime::TaskHandle(),
                         std::nullopt};
  op_state(connection).handles.insert(name, std::move(entry));
}

std::shared_ptr<session::WarmSession> new_surface(std::string_view kind) {
  session::WarmOptions options;
  options.client_id = 1;
  auto surface = session::WarmSession::create_detached("!bench:example.org", std::string(kind), options);
  surface->mark_connected(false);
  return surface;
}

// Round trips of `size` bytes over a Unix stream socket pair to an echo thread.
std::vector<double> socket_round_trips(std::size_t size, int runs) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {0};
  std::thread echo([fd = fds[1], size] {
    std::vector<char> buf(size);
    for (;;) {
      std::size_t got = 0;
      while (got < size) {
        const ssize_t n = ::read(fd, buf.data() + got, size - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      if (::write(fd, buf.data(), size) != static_cast<ssize_t>(size)) return;
    }
  });
  std::vector<char> out(size, 'x'), in(size);
  std::vector<double> times;
  // The first round trips wake both threads up; they are not counted.
  const int warm_up = 200;
  for (int r = 0; r < warm_up + runs; ++r) {
    const auto t0 = Clock::now();
    if (::write(fds[0], out.data(), size) != static_cast<ssize_t>(size)) break;
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fds[0], in.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (r >= warm_up) times.push_back(micros(Clock::now() - t0));
  }
  ::shutdown(fds[0], SHUT_RDWR);
  ::close(fds[0]);
  echo.join();
  ::close(fds[1]);
  return times;
}

// An echo server on a Unix socket path: every byte read is written back.
int serve_echo(const char* path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return 2;
  std::strcpy(addr.sun_path, path);
  ::unlink(path);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return 1;
    std::thread([fd] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0 || ::write(fd, buf, static_cast<std::size_t>(n)) != n) break;
      }
      ::close(fd);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "echo") return serve_echo(argv[2]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;

  runtime::Runtime rt(1);
  auto server = ipc::make_ipc_server(ipc::ServerConfig{}, nullptr, nullptr, rt.executor());
  auto [tx, rx] = ipc::OutboundQueue::create(16);
  ipc::Connection connection(server, std::move(tx));

  auto page = new_surface("html");
  add_handle(connection, "h2", page);
  serve(connection, R"({"id":1,"op":"edit","args":{"handle":"h2","ops":[)"
                    R"({"op":"set_app_state","key":"theme","value":"dark"},)"
                    R"({"op":"set_app_state","key":"zoom","value":1.25}]}})");
  const std::string small_read = R"({"id":2,"op":"read","args":{"handle":"h2","view":"app_state"}})";

  const std::string text = big_text();
  std::vector<double> edit, read_small, read_text;
  std::size_t edit_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    auto doc = new_surface("markdown");
    {
      auto w = doc->write_doc();
      auto txn = w.doc().write_txn();
      w.doc().get_text("markdown")->insert(txn, 0, text);
    }
    add_handle(connection, "h1", doc);
    auto sub = doc->subscribe();  // one local subscriber gets the update
    const std::string request = edit_request(r + 10);
    edit_bytes = request.size();

    auto t0 = Clock::now();
    const std::string reply = serve(connection, request);
    edit.push_back(micros(Clock::now() - t0));
    if (reply.find("\"ack\":\"sent\"") == std::string::npos) {
      std::fprintf(stderr, "edit failed: %s\n", reply.c_str());
      return 1;
    }
    while (doc->pop_outbound()) {
    }

    t0 = Clock::now();
    const std::string small = serve(connection, small_read);
    read_small.push_back(micros(Clock::now() - t0));
    t0 = Clock::now();
    const std::string whole = serve(connection, R"({"id":3,"op":"read","args":{"handle":"h1","view":"text"}})");
    read_text.push_back(micros(Clock::now() - t0));
    if (small.find("\"ok\":true") == std::string::npos || whole.size() < 100000) return 1;
  }
  std::printf("runs: %d, Doc of 100000 characters, request of %zu bytes\n", runs, edit_bytes);
  report("server: edit, 100 ops (request text to reply text)", edit);
  report("server: small read (\"app_state\")", read_small);
  report("server: read of the whole Doc (\"text\")", read_text);
  report("raw Unix socket round trip, 64 bytes", socket_round_trips(64, std::max(runs, 1000)));
  report("raw Unix socket round trip, request-sized", socket_round_trips(edit_bytes, std::max(runs, 1000)));
  rt.shutdown();
  return 0;
}
