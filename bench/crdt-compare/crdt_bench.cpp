// crdt-bench: the CRDT comparison rows measured with ycrdt. The same rows,
// options and output as bench/js/crdt-bench.mjs (yjs, ywasm), so that
// bench/run-crdt-compare can set them side by side:
//
//   crdt-bench ROW [--runs N] [--trace FILE] [--input FILE] [--edits N]
//              [--state FILE] [--updates FILE]
//
// --state: the trace's final v1 state; --updates: its per-edit v1 updates
// (each a 4-byte little-endian length and the bytes), as the comparison
// script writes them once for every peer; computed here when not given.
//
// Rows: replay-per-edit, replay-single, apply-updates, load-state,
// encode-state, encode-sync2, memory, apply-big, random-edits, read-edited, many-apply,
// many-memory, many-edit, many-sv, many-reply, many-read, many-remote, pending-apply (see the Node script for what each one does). Prints one JSON line:
//   {"row":..,"peer":"ycrdt","unit":"ms"|"bytes","runs":[..],"state_bytes":..,"sha256":..}
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "random_edits.hpp"
#include "replay.hpp"
#include "trace.hpp"
#include "ycrdt/doc.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "crdt-bench: " << msg << "\n";
  std::exit(1);
}

std::string text_of(ycrdt::Doc& doc) {
  auto t = doc.get_text("text");
  if (!t) die("no text root");
  auto txn = doc.read_txn();
  return t->to_string(txn);
}

void apply_or_die(ycrdt::Doc& doc, const Bytes& u) {
  auto r = doc.apply_update(u);
  if (!r) die("apply_update failed: " + r.error().message);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Bytes> split_updates(const Bytes& b) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < b.size();) {
    if (b.size() - at < 4) die("truncated updates file");
    std::size_t n = std::size_t(b[at]) | std::size_t(b[at + 1]) << 8 | std::size_t(b[at + 2]) << 16 |
                    std::size_t(b[at + 3]) << 24;
    at += 4;
    if (b.size() - at < n) die("truncated updates file");
    out.emplace_back(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
    at += n;
  }
  return out;
}

std::string fmt(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string row, trace_path = bench::default_trace_path(), input, state_file, updates_file;
  int runs = 5;
  int edits = 20000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--runs") runs = std::stoi(next());
    else if (a == "--trace") trace_path = next();
    else if (a == "--input") input = next();
    else if (a == "--edits") edits = std::stoi(next());
    else if (a == "--state") state_file = next();
    else if (a == "--updates") updates_file = next();
    else if (a.rfind("--", 0) == 0) die("unknown option " + a);
    else row = a;
  }

  bench::Trace trace;
  // The memory row reads no trace: its parsed JSON (about 180 MB) would
  // leave freed heap behind for the documents to reuse, hiding their size.
  bool needs_trace = row != "apply-big" && row != "random-edits" && row != "read-edited" && row.rfind("many-", 0) != 0 &&
                     !(row == "memory" && !state_file.empty());
  if (needs_trace) {
    std::string err;
    if (!bench::load_trace(trace_path, trace, err)) die(err);
  }
  std::vector<double> times;
  Bytes state;
  std::string unit = "ms";
  auto final_state = [&] {
    if (!state_file.empty()) return read_file(state_file);
    auto r = bench::replay(trace, 1, "text", bench::Mode::Single);
    return r.doc->encode_state_as_update();
  };
  auto per_edit_updates = [&] {
    if (!updates_file.empty()) return split_updates(read_file(updates_file));
    return bench::replay(trace, 1, "text", bench::Mode::PerEdit, true).updates;
  };
  auto check_text = [&](ycrdt::Doc& d) {
    if (text_of(d) != trace.end_content) die("final text differs from endContent");
  };

  if (row == "replay-per-edit" || row == "replay-single") {
    for (int i = 0; i < runs; ++i) {
      auto r = bench::replay(trace, 1, "text", row == "replay-single" ? bench::Mode::Single : bench::Mode::PerEdit);
      times.push_back(r.ms);
      check_text(*r.doc);
      state = r.doc->encode_state_as_update();
    }
  } else if (row == "apply-updates") {
    auto updates = per_edit_updates();
    for (int i = 0; i < runs; ++i) {
      ycrdt::Doc doc;
      double t0 = bench::now_ms();
      for (const auto& u : updates) apply_or_die(doc, u);
      times.push_back(bench::now_ms() - t0);
      check_text(doc);
      state = doc.encode_state_as_update();
    }
  } else if (row == "load-state") {
    Bytes s = final_state();
    for (int i = 0; i < runs; ++i) {
      ycrdt::Doc doc;
      double t0 = bench::now_ms();
      apply_or_die(doc, s);
      times.push_back(bench::now_ms() - t0);
      check_text(doc);
      state = doc.encode_state_as_update();
    }
  } else if (row == "encode-state" || row == "encode-sync2") {
    Bytes s = final_state();
    ycrdt::Doc doc;
    apply_or_die(doc, s);
    ycrdt::StateVector sv;
    if (row == "encode-sync2") {
      auto updates = per_edit_updates();
      ycrdt::Doc half;
      for (std::size_t k = 0; k < updates.size() / 2; ++k) apply_or_die(half, updates[k]);
      sv = half.state_vector();
    }
    for (int i = 0; i < runs; ++i) {
      double t0 = bench::now_ms();
      state = doc.encode_state_as_update(sv);
      times.push_back(bench::now_ms() - t0);
    }
  } else if (row == "memory") {
    unit = "bytes";
    Bytes s = final_state();
    std::vector<std::unique_ptr<ycrdt::Doc>> keep;
    malloc_trim(0);  // hand freed heap back, so that growth is the documents'
    std::uint64_t before = bench::resident_bytes();
    for (int i = 0; i < 20; ++i) {
      keep.push_back(std::make_unique<ycrdt::Doc>());
      apply_or_die(*keep.back(), s);
    }
    std::uint64_t after = bench::resident_bytes();
    times.push_back(double(after - before) / 20.0);
    state = keep.back()->encode_state_as_update();
  } else if (row == "apply-big") {
    if (input.empty()) die("apply-big needs --input FILE");
    Bytes u = read_file(input);
    for (int i = 0; i < runs; ++i) {
      ycrdt::Doc doc;
      double t0 = bench::now_ms();
      apply_or_die(doc, u);
      times.push_back(bench::now_ms() - t0);
      state = doc.encode_state_as_update();
    }
  } else if (row.starts_with("many-")) {
    // The update from many clients (bench/js/make-many-clients.mjs): its
    // apply, the resident growth it leaves, and then what one more edit of
    // the text and one state vector cost in the document it built; and what
    // the daemon does per request on such a document: an edit with its
    // reply's fingerprint (the SHA-256 of the encoded state vector), a read
    // of a short text, a collaborator's edit with the fingerprint a watch
    // sends.
    if (input.empty()) die(row + " needs --input FILE");
    Bytes u = read_file(input);
    auto fingerprint = [](const ycrdt::Doc& doc) { return bench::sha256_hex(doc.encode_state_vector()).size(); };
    if (row == "many-apply") {
      for (int i = 0; i < runs; ++i) {
        ycrdt::Doc doc;
        double t0 = bench::now_ms();
        apply_or_die(doc, u);
        times.push_back(bench::now_ms() - t0);
        state = doc.encode_state_as_update();
      }
    } else if (row == "many-memory") {
      unit = "bytes";
      malloc_trim(0);
      std::uint64_t before = bench::resident_bytes();
      ycrdt::Doc doc;
      apply_or_die(doc, u);
      times.push_back(double(bench::resident_bytes() - before));
      state = doc.encode_state_as_update();
    } else if (row == "many-edit" || row == "many-sv" || row == "many-reply" || row == "many-read" ||
               row == "many-remote") {
      ycrdt::DocOptions o;
      o.client_id = 1;  // as the JavaScript peers, so that the states agree
      ycrdt::Doc doc(o);
      apply_or_die(doc, u);
      auto text = doc.get_text("text");
      if (!text) die("no text root");
      auto note = doc.get_text("note");
      if (!note) die("no note root");
      if (row == "many-read") {
        auto txn = doc.write_txn();
        note->insert(txn, 0, "hello");
      }
      // The collaborator's side of many-remote, untimed.
      ycrdt::DocOptions po;
      po.client_id = 2;
      ycrdt::Doc peer(po);
      if (row == "many-remote") apply_or_die(peer, u);
      auto peer_text = peer.get_text("text");
      constexpr int kEach = 100;
      std::uint32_t seed = 7;
      auto next_pos = [&seed](std::uint32_t length) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % (length + 1);
      };
      for (int i = 0; i < runs; ++i) {
        std::vector<Bytes> remote;
        if (row == "many-remote") {
          for (int k = 0; k < kEach; ++k) {
            auto txn = peer.write_txn();
            peer_text->insert(txn, next_pos(peer_text->length(txn)), "x");
            remote.push_back(txn.commit(true).update);
          }
        }
        double t0 = bench::now_ms();
        std::size_t bytes = 0;
        for (int k = 0; k < kEach; ++k) {
          if (row == "many-sv") {
            bytes += doc.encode_state_vector().size();
          } else if (row == "many-read") {
            auto txn = doc.read_txn();
            bytes += note->to_string(txn).size();
          } else if (row == "many-remote") {
            apply_or_die(doc, remote[static_cast<std::size_t>(k)]);
            bytes += fingerprint(doc);
          } else {
            {
              auto txn = doc.write_txn();
              text->insert(txn, next_pos(text->length(txn)), "x");
              bytes += txn.commit(true).update.size();
            }
            if (row == "many-reply") bytes += fingerprint(doc);
          }
        }
        times.push_back((bench::now_ms() - t0) / kEach);
        if (bytes == 0) die("nothing encoded");
      }
      state = doc.encode_state_as_update();
    } else {
      die("unknown row '" + row + "'");
    }
  } else if (row == "pending-apply") {
    // Updates that wait on a client that never arrives: client 3 types one
    // character, client 4 (who saw it) then sends kUpdates updates, each of
    // kStructs characters typed at seeded places after it (as many
    // structs); a fresh document gets client 4's updates only, so that
    // every one of them waits in the pending structs.
    constexpr int kUpdates = 250;
    constexpr int kStructs = 64;
    std::vector<Bytes> updates;
    {
      ycrdt::DocOptions mo;
      mo.client_id = 3;
      ycrdt::Doc missing(mo);
      auto t = missing.get_text("text");
      {
        auto txn = missing.write_txn();
        t->insert(txn, 0, "m");
      }
      ycrdt::DocOptions wo;
      wo.client_id = 4;
      ycrdt::Doc writer(wo);
      apply_or_die(writer, missing.encode_state_as_update());
      auto w = writer.get_text("text");
      std::uint32_t seed = 11;
      for (int k = 0; k < kUpdates; ++k) {
        auto txn = writer.write_txn();
        for (int j = 0; j < kStructs; ++j) {
          seed = seed * 1103515245u + 12345u;
          w->insert(txn, 1 + (seed >> 8) % w->length(txn), "p");
        }
        updates.push_back(txn.commit(true).update);
      }
    }
    for (int i = 0; i < runs; ++i) {
      ycrdt::Doc doc;
      double t0 = bench::now_ms();
      for (const Bytes& u : updates) apply_or_die(doc, u);
      times.push_back(bench::now_ms() - t0);
      if (!doc.has_pending()) die("nothing pending");
      state = doc.encode_state_as_update();
    }
  } else if (row == "read-edited") {
    if (state_file.empty()) die("read-edited needs --state FILE");
    ycrdt::Doc doc;
    apply_or_die(doc, read_file(state_file));
    for (int i = 0; i < runs; ++i) {
      double t0 = bench::now_ms();
      if (text_of(doc).empty()) die("no text");
      times.push_back(bench::now_ms() - t0);
    }
    state = doc.encode_state_as_update();
  } else if (row == "random-edits") {
    for (int i = 0; i < runs; ++i) {
      auto r = bench::random_edits(edits);
      times.push_back(r.ms);
      state = std::move(r.state);
    }
  } else {
    die("unknown row '" + row + "'");
  }

  std::cout << "{\"row\":\"" << row << "\",\"peer\":\"ycrdt\",\"unit\":\"" << unit << "\",\"runs\":[";
  for (std::size_t i = 0; i < times.size(); ++i) std::cout << (i ? "," : "") << fmt(times[i]);
  std::cout << "],\"state_bytes\":" << state.size() << ",\"sha256\":\"" << bench::sha256_hex(state) << "\"}\n";
  return 0;
}
