// Writing the output object.
#include "qm/skimlet/output.hpp"

#include "qm/unicode/utf8.hpp"

#include <array>
#include <utility>

namespace qm::skimlet {

std::string_view path_text(SelectionPath p) {
  switch (p) {
    case SelectionPath::ax: return "ax";
    case SelectionPath::clipboard: return "clipboard";
    case SelectionPath::none: break;
  }
  return "none";
}

namespace {

// Quotation mark, backslash and solidus get a backslash; the five control
// characters with short escapes use them, the other ones \u00xx; everything
// else, DEL and non-ASCII included, is written as it is.
void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string emit_text(const Context& c) {
  // Keys in sorted order.
  const std::array<std::pair<std::string_view, std::string_view>, 5> fields{{
      {"app", c.app},
      {"path", path_text(c.path)},
      {"selected", c.selected},
      {"url", c.url},
      {"window_title", c.window_title},
  }};
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (!unicode::is_valid_utf8(value)) return std::string(fallback_text) + "\n";
    if (out.size() > 1) out += ',';
    append_string(out, key);
    out += ':';
    append_string(out, value);
    if (key == "app" && c.late_copy) out += R"(,"late_copy":true)";
  }
  out += "}\n";
  return out;
}

}  // namespace qm::skimlet
