// What the clipboard fixture offers before skimlet runs: the targets whose
// names and bytes must be back on the clipboard afterwards.
#pragma once

#include <string>
#include <vector>

namespace qm::skimlet::testing {

struct FixtureTarget {
  std::string name;
  std::string type;
  std::string bytes;
};

inline std::vector<FixtureTarget> clipboard_before() {
  std::string big(300000, '\0');  // larger than one piece: served back by INCR
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return {
      {"UTF8_STRING", "UTF8_STRING", "before: caf\xC3\xA9"},
      {"text/html", "text/html", "<b>before</b>"},
      {"image/png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17)},
      {"application/x-qm-big", "application/octet-stream", big},
  };
}

}  // namespace qm::skimlet::testing
