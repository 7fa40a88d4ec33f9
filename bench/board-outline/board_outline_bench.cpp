// Times the board's "outline" view beside its "elements" view of the same
// board, both read from the document as the read op does. Boards:
//   - 1,500 frames with 10 texts each;
//   - 2,000 frames with 20,000 texts (10 each, one in four a label inside
//     a rectangle of the frame, found through its container).
// Frames sit in rows of 40 and are written in a shuffled order. The rounds
// alternate the two views; prints the median and the 90th percentile of
// each, and the ratio of the medians (outline / elements).
//
//   board-outline-bench [runs=15]
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/views.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace json = qm::json;

json::Value element(const std::string& text) {
  auto v = json::parse(text);
  if (!v) std::abort();
  return *v;
}

std::string common(const std::string& id, const char* type, int x, int y, int w, int h, int n) {
  return "\"id\":\"" + id + "\",\"type\":\"" + type + "\",\"x\":" + std::to_string(x) + ",\"y\":" +
         std::to_string(y) + ",\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) +
         ",\"version\":3,\"versionNonce\":" + std::to_string(1000 + n) + ",\"isDeleted\":false,\"index\":\"a" +
         std::to_string(100000 + n) + "\",\"angle\":0,\"seed\":5,\"groupIds\":[],\"boundElements\":[]";
}

// The board's elements in a shuffled order, as (id, JSON) pairs.
std::vector<std::pair<std::string, json::Value>> board(int frames, int texts_per_frame) {
  std::vector<std::pair<std::string, json::Value>> out;
  int n = 0;
  for (int f = 0; f < frames; ++f) {
    const int fx = (f % 40) * 1200, fy = (f / 40) * 900;
    const std::string frame_id = "frame-" + std::to_string(f);
    out.emplace_back(frame_id, element("{" + common(frame_id, "frame", fx, fy, 1000, 800, n++) +
                                       ",\"frameId\":null,\"name\":\"Slide " + std::to_string(f) + "\"}"));
    for (int t = 0; t < texts_per_frame; ++t) {
      const std::string id = "text-" + std::to_string(f) + "-" + std::to_string(t);
      const std::string words = "Point " + std::to_string(t) + " of slide " + std::to_string(f);
      std::string parent = ",\"frameId\":\"" + frame_id + "\"";
      if (t % 4 == 3) {
        // A label inside a rectangle: the rectangle carries the frame.
        const std::string box = "box-" + std::to_string(f) + "-" + std::to_string(t);
        out.emplace_back(box, element("{" + common(box, "rectangle", fx + 10, fy + 40 * t, 300, 30, n++) +
                                      ",\"frameId\":\"" + frame_id + "\"}"));
        parent = ",\"frameId\":null,\"containerId\":\"" + box + "\"";
      }
      out.emplace_back(id, element("{" + common(id, "text", fx + 20, fy + 40 * t, 280, 25, n++) + parent +
                                   ",\"text\":\"" + words + "\",\"originalText\":\"" + words +
                                   "\",\"fontSize\":20}"));
    }
  }
  std::shuffle(out.begin(), out.end(), std::mt19937(7));
  return out;
}

// Median and 90th percentile of a series of times.
struct Spread {
  double median;
  double p90;
};

Spread spread_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return Spread{ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// Runs `view` `runs` times for each of the two names, alternating them.
std::pair<Spread, Spread> alternate(int runs, const std::function<void(const char*)>& view) {
  std::vector<double> elements, outline;
  for (int r = 0; r < runs; ++r) {
    for (auto [name, times] : {std::pair{"elements", &elements}, std::pair{"outline", &outline}}) {
      const auto start = Clock::now();
      view(name);
      times->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  return {spread_of(elements), spread_of(outline)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const struct {
    const char* name;
    int frames;
    int texts;
  } boards[] = {
      {"1,500 frames, 15,000 texts", 1500, 10},
      {"2,000 frames, 20,000 texts", 2000, 10},
  };
  for (const auto& b : boards) {
    ycrdt::DocOptions options;
    options.client_id = 1;
    ycrdt::Doc doc(options);
    {
      auto txn = doc.write_txn();
      auto map = qm::surfaces::get_root_map(txn, "elements");
      for (const auto& [id, e] : board(b.frames, b.texts)) qm::surfaces::insert_json(txn, *map, id, e);
    }
    std::size_t bytes[2] = {0, 0};
    auto [elements, outline] = alternate(runs, [&](const char* name) {
      auto v = qm::surfaces::read_view(doc, "board", std::nullopt, name, json::Value::object());
      if (!v) std::abort();
      bytes[std::string_view(name) == "outline"] = json::write(*v).size();
    });
    std::printf("%s: elements JSON %zu bytes, outline JSON %zu bytes\n", b.name, bytes[0], bytes[1]);
    for (auto [what, s] : {std::pair{"\"elements\" view", elements}, std::pair{"\"outline\" view", outline}}) {
      std::printf("  %-18s median %9.1f ms   p90 %9.1f ms\n", what, s.median, s.p90);
    }
    std::printf("  outline / elements (medians) %.2f\n", outline.median / elements.median);
  }
  return 0;
}
