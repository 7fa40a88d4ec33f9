// ICU-backed case mapping and character properties.
#include "qm/unicode/case.hpp"

#include "qm/unicode/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace qm::unicode {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread: a UCaseMap is not safe to share while in use.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &err));
    if (U_FAILURE(err)) throw std::runtime_error("ucasemap_open failed");  // ICU data missing: a broken install
    return m;
  }();
  return map.get();
}

}  // namespace

std::string to_lower(std::string_view input) {
  std::string valid;
  std::string_view s = input;
  if (!is_valid_utf8(s)) {
    valid = to_utf8_lossy(s);
    s = valid;
  }
  if (s.empty()) return {};
  if (s.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) throw std::length_error("to_lower: text too long");
  const auto in_len = static_cast<int32_t>(s.size());
  // Lower-casing grows a text by at most a factor of 3 in UTF-8 bytes
  // (U+0130 goes from 2 bytes to 3); ask ICU again if it says otherwise.
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                           in_len, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) throw std::runtime_error("ucasemap_utf8ToLower failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw std::runtime_error("ucasemap_utf8ToLower: buffer size did not settle");
}

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t cp) {
  const auto t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

}  // namespace qm::unicode
