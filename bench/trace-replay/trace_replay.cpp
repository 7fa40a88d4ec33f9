// trace-replay: replays an editing trace into a ycrdt document and prints
// one JSON line {"replay_ms":..., "state_bytes":..., "sha256":..., ...}, the
// hash being that of the encoded v1 state. Beside the time it reports what
// the replay cost the process (CPU time, minor page faults, involuntary
// context switches) and the CPUs it started and ended on: on a shared
// machine the same instructions take ~1.6x as long on some cores as on
// others at a given moment, and these fields tell that apart from a
// slowdown of the program's own making. The final text must equal the trace's
// endContent. The same replay in yjs (bench/js/trace-replay.mjs) must give
// the same state bytes.
//
//   trace-replay [--client-id N] [--root NAME] [--mode per-edit|single]
//                [--state-out FILE] TRACE.json.gz
#include <sched.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "replay.hpp"
#include "trace.hpp"

namespace {
int usage() {
  std::cerr << "usage: trace-replay [--client-id N] [--root NAME] [--mode per-edit|single] "
               "[--state-out FILE] TRACE.json.gz\n";
  return 2;
}

struct Usage {
  double cpu_ms = 0;
  long minflt = 0;
  long nivcsw = 0;
  int cpu = -1;
};

Usage usage_now() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return {ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_minflt, ru.ru_nivcsw, sched_getcpu()};
}
}  // namespace

int main(int argc, char** argv) {
  std::uint64_t client = 1;
  std::string root = "text", mode = "per-edit", state_out, file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--client-id" || a == "--root" || a == "--mode" || a == "--state-out") {
      const char* v = next();
      if (!v) return usage();
      if (a == "--client-id") {
        char* end = nullptr;
        client = std::strtoull(v, &end, 10);
        if (!*v || *end || client > 0xFFFFFFFFull) return usage();
      } else if (a == "--root") {
        root = v;
      } else if (a == "--mode") {
        mode = v;
      } else {
        state_out = v;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else if (file.empty()) {
      file = a;
    } else {
      return usage();
    }
  }
  if (file.empty() || (mode != "per-edit" && mode != "single")) return usage();

  bench::Trace trace;
  std::string error;
  if (!bench::load_trace(file, trace, error)) {
    std::cerr << "trace-replay: " << error << "\n";
    return 1;
  }
  const Usage before = usage_now();
  auto r = bench::replay(trace, client, root, mode == "single" ? bench::Mode::Single : bench::Mode::PerEdit);
  const Usage after = usage_now();
  {
    auto txn = r.doc->read_txn();
    auto text = r.doc->get_text(root);
    if (text->to_string(txn) != trace.end_content) {
      std::cerr << "trace-replay: the final text differs from endContent\n";
      return 1;
    }
  }
  auto state = r.doc->encode_state_as_update();
  if (!state_out.empty()) {
    std::ofstream out(state_out, std::ios::binary);
    out.write(reinterpret_cast<const char*>(state.data()), std::streamsize(state.size()));
    if (!out) {
      std::cerr << "trace-replay: cannot write " << state_out << "\n";
      return 1;
    }
  }
  char ms[64], cpu_ms[64];
  std::snprintf(ms, sizeof ms, "%.3f", r.ms);
  std::snprintf(cpu_ms, sizeof cpu_ms, "%.3f", after.cpu_ms - before.cpu_ms);
  std::cout << "{\"replay_ms\":" << ms << ",\"state_bytes\":" << state.size() << ",\"sha256\":\""
            << bench::sha256_hex(state) << "\",\"replay_cpu_ms\":" << cpu_ms
            << ",\"replay_minflt\":" << (after.minflt - before.minflt)
            << ",\"replay_nivcsw\":" << (after.nivcsw - before.nivcsw) << ",\"cpus\":[" << before.cpu << ","
            << after.cpu << "]}\n";
  return 0;
}
