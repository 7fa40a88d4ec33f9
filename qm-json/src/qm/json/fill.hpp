// `fill("{} is {}", a, b)`: the one small formatter for the system's message
// texts (g++ 12 has no <format>). Each "{}" takes the next argument; "{{" and
// "}}" write a single brace. A "{}" with no argument left stays as it is, and
// arguments beyond the placeholders are ignored, so a wrong count shows up in
// the text instead of crashing.
//
// Arguments: anything convertible to std::string_view, a single char, bool
// ("true"/"false") and integers (decimal). Doubles are deliberately not
// accepted: format them first with qm::json::format_double in the layout the
// message needs.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm {
namespace fill_detail {

template <class T>
void append(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    out.push_back(v);
  } else if constexpr (std::is_integral_v<D>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else {
    static_assert(sizeof(T) == 0, "fill: unsupported argument type");
  }
}

inline void fill_rest(std::string& out, std::string_view& pattern) {
  // No arguments left: copy the rest, still undoubling "{{" and "}}".
  while (!pattern.empty()) {
    if (pattern.size() >= 2 && (pattern.substr(0, 2) == "{{" || pattern.substr(0, 2) == "}}")) {
      out.push_back(pattern[0]);
      pattern.remove_prefix(2);
    } else {
      out.push_back(pattern[0]);
      pattern.remove_prefix(1);
    }
  }
}

// Copies up to the next "{}" (consuming it) and returns true, or copies
// everything and returns false.
inline bool copy_to_placeholder(std::string& out, std::string_view& pattern) {
  while (!pattern.empty()) {
    if (pattern.size() >= 2) {
      const std::string_view two = pattern.substr(0, 2);
      if (two == "{}") {
        pattern.remove_prefix(2);
        return true;
      }
      if (two == "{{" || two == "}}") {
        out.push_back(pattern[0]);
        pattern.remove_prefix(2);
        continue;
      }
    }
    out.push_back(pattern[0]);
    pattern.remove_prefix(1);
  }
  return false;
}

}  // namespace fill_detail

template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  bool more = true;
  auto one = [&](const auto& arg) {
    if (more && fill_detail::copy_to_placeholder(out, pattern)) {
      fill_detail::append(out, arg);
    } else {
      more = false;
    }
  };
  (one(args), ...);
  (void)one;  // unused when there are no arguments
  fill_detail::fill_rest(out, pattern);
  return out;
}

}  // namespace qm
