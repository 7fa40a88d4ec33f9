// Trace loading and shared helpers of the CRDT benchmarks (see trace.hpp).
#include "trace.hpp"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "qm/json/read.hpp"

namespace bench {
namespace {

bool gunzip_file(const std::string& path, std::string& out, std::string& error) {
  // zlib's gzopen also reads a file that is not gzip'd, passing its bytes through unchanged, so a
  // plain JSON trace loads too.
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open " + path;
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      int code = 0;
      // The message belongs to the gzFile, so it is copied into error before gzclose frees it.
      error = std::string("cannot decompress ") + path + ": " + gzerror(f, &code);
      gzclose(f);
      return false;
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  gzclose(f);
  return true;
}

// Code points of UTF-8 text that need two UTF-16 units, by code point index.
void astral_positions(std::string_view s, std::uint32_t base, std::vector<std::uint32_t>& out,
                      std::uint32_t& count) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the sequence length, which presumes valid UTF-8; continuation
    // bytes are skipped unchecked. With base 5, "a😀b" appends 6 to out and sets count to 3.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len == 4) out.push_back(base + cp);
    i += len;
    ++cp;
  }
  count = cp;
}

}  // namespace

std::size_t Trace::patch_count() const {
  std::size_t n = 0;
  for (auto& t : txns) n += t.size();
  return n;
}

bool load_trace(const std::string& path, Trace& out, std::string& error) {
  std::string text;
  // Failures up to the check for the three top-level fields leave out untouched; a bad patch later
  // on leaves it holding the transactions converted so far.
  if (!gunzip_file(path, text, error)) return false;
  auto parsed = qm::json::parse(text);
  if (!parsed) {
    error = path + ": " + parsed.error().message;
    return false;
  }
  const qm::json::Value& root = *parsed;
  auto bad = [&](const char* what) {
    error = path + ": " + what;
    return false;
  };
  auto* start = root.find_string("startContent");
  auto* end = root.find_string("endContent");
  auto* txns = root.find("txns");
  if (!start || !end || !txns || !txns->as_array()) return bad("missing startContent, endContent or txns");
  out.start_content = *start;
  out.end_content = *end;
  out.txns.clear();
  out.txns.reserve(txns->as_array()->size());

  // Astral code points (two UTF-16 units) by code point index, kept sorted,
  // turn code point positions into UTF-16 ones. Traces are mostly ASCII, so
  // the list stays short.
  std::vector<std::uint32_t> astral;
  std::uint32_t n = 0;
  astral_positions(out.start_content, 0, astral, n);
  for (const auto& t : *txns->as_array()) {
    auto* patches = t.find("patches");
    if (!patches || !patches->as_array()) return bad("a transaction without patches");
    std::vector<Patch> ps;
    for (const auto& p : *patches->as_array()) {
      auto* a = p.as_array();
      if (!a || a->size() != 3) return bad("a patch is not [pos, delLen, text]");
      auto pos = (*a)[0].as_u64();
      auto del = (*a)[1].as_u64();
      auto* ins = (*a)[2].as_string();
      if (!pos || !del || !ins || *pos > 0xFFFFFFFFu || *del > 0xFFFFFFFFu) return bad("a patch has bad fields");
      std::uint32_t cp = std::uint32_t(*pos), cd = std::uint32_t(*del);
      // The list describes the text just before this patch. Entries before lo lie left of the
      // patch and each add one unit to pos; those from lo to hi are deleted and each add one to
      // del. In "a😀b" the list is {1}: patch [2,1,""] becomes pos 3, del 1, while [1,1,""] becomes
      // pos 1, del 2.
      auto lo = std::lower_bound(astral.begin(), astral.end(), cp);
      auto hi = std::lower_bound(lo, astral.end(), cp + cd);
      Patch out_p;
      out_p.pos = cp + std::uint32_t(lo - astral.begin());
      out_p.del = cd + std::uint32_t(hi - lo);
      out_p.ins = *ins;
      std::vector<std::uint32_t> added;
      std::uint32_t ins_cps = 0;
      // Based at cp because the inserted text starts there, so the new entries are already indexes
      // into the text after the patch.
      astral_positions(*ins, cp, added, ins_cps);
      std::size_t first = std::size_t(lo - astral.begin());
      // From here the list is brought up to date for the next patch, so pos and del must have been
      // computed already. The erase invalidates lo and hi, which is why first keeps the place as
      // an index.
      astral.erase(lo, hi);
      // After the erase, entries from first on were at or past cp + cd, so subtracting cd cannot
      // go below zero. With the list {1,5}, patch [1,2,"xyz"] drops 1 and moves 5 to 6.
      for (std::size_t i = first; i < astral.size(); ++i) astral[i] = astral[i] - cd + ins_cps;
      // The new entries are below cp + ins_cps and the shifted ones are at or above it, so
      // inserting at first keeps the order both binary searches rely on.
      astral.insert(astral.begin() + std::ptrdiff_t(first), added.begin(), added.end());
      ps.push_back(std::move(out_p));
    }
    out.txns.push_back(std::move(ps));
  }
  return true;
}

std::string default_trace_path() {
  return std::string(QM_SOURCE_DIR) + "/../shared/data/editing-traces/automerge-paper.json.gz";
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first, the usual hex order; the 32-byte digest gives 64 lower-case
    // digits.
    s += d[md[i] >> 4];
    s += d[md[i] & 15];
  }
  return s;
}

std::uint64_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // The first two fields of statm count pages, hence the multiplication by the page size. If the
  // file cannot be read, the result is 0.
  f >> size >> resident;
  return resident * std::uint64_t(sysconf(_SC_PAGESIZE));
}

double now_ms() {
  using namespace std::chrono;
  // The steady clock's starting point is arbitrary, so only the difference of two readings means
  // anything.
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench
