// The state vector's fingerprint after one client's clock grows, on a state
// vector of many clients (random 32-bit ids, as real peers pick them): worked
// out anew (encoded and hashed whole) and kept up to date (StateFingerprint),
// by where the client sits in the encoding (the largest id first), and after
// a new client (the kept one starts over). Mean per fingerprint (of 20 for
// the new clients).
//
//   state-fingerprint-bench [CLIENTS]     (100000 unless told)
#include "qm/protocol/fingerprint.hpp"
#include "qm/session/state_fingerprint.hpp"
#include "ycrdt/doc.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double micros_each(int rounds, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t clients = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  if (clients < 2) {
    std::fprintf(stderr, "usage: state-fingerprint-bench [CLIENTS >= 2]\n");
    return 2;
  }
  std::mt19937 rng(42);
  std::map<ycrdt::ClientId, ycrdt::Clock> states;
  while (states.size() < clients) states.emplace(1 + rng() % 0xFFFFFFFFu, 1 + rng() % 3);
  std::vector<ycrdt::StateEntry> entries(states.begin(), states.end());
  std::uint64_t sum = 0;
  for (const ycrdt::StateEntry& e : entries) sum += e.second;
  const int rounds = static_cast<int>(std::clamp<std::size_t>(20'000'000 / clients, 20, 100'000));
  std::string sink;

  std::printf("state vector of %zu clients (%zu bytes encoded), mean of %d\n", clients,
              ycrdt::encode_state_entries(entries).size(), rounds);
  const double anew = micros_each(rounds, [&] {
    entries[clients / 2].second++;
    sum++;
    sink = qm::protocol::fingerprint_of(ycrdt::encode_state_entries(entries));
  });
  std::printf("  worked out anew                                 %9.1f us\n", anew);
  qm::session::StateFingerprint kept;
  sink = kept.of(entries, sum);
  for (const int percent : {0, 25, 50, 75, 100}) {
    // The entry `percent` of the way through the encoding.
    const std::size_t position = (clients - 1) * static_cast<std::size_t>(percent) / 100;
    ycrdt::StateEntry& entry = entries[clients - 1 - position];
    const double t = micros_each(rounds, [&] {
      entry.second++;
      sum++;
      sink = kept.of(entries, sum);
    });
    std::printf("  kept, a change %3d%% of the way into the encoding %9.1f us\n", percent, t);
  }
  // Few: each makes the state vector longer.
  ycrdt::ClientId next = std::uint64_t{1} << 32;  // past every 32-bit id: appended in order
  const double added = micros_each(20, [&] {
    entries.emplace_back(next++, 1);
    sum++;
    sink = kept.of(entries, sum);
  });
  std::printf("  kept, a new client                              %9.1f us\n", added);
  return sink.empty() ? 1 : 0;
}
