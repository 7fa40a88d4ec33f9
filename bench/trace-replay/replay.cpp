// Trace replay into ycrdt (see replay.hpp).
#include "replay.hpp"

#include <stdexcept>

namespace bench {

namespace {
// Each patch's position counts in the text as the patches before it left it, so the order must
// stay. The deletion runs before the insertion at the same offset; reversed, it would remove the
// text just inserted.
void apply_patches(ycrdt::TextRef& text, ycrdt::WriteTxn& txn, const std::vector<Patch>& ps) {
  for (const Patch& p : ps) {
    if (p.del) text.remove_range(txn, p.pos, p.del);
    if (!p.ins.empty()) text.insert(txn, p.pos, p.ins);
  }
}
}  // namespace

ReplayResult replay(const Trace& trace, ycrdt::ClientId client, const std::string& root, Mode mode,
                    bool keep_updates) {
  ReplayResult r;
  ycrdt::DocOptions o;
  o.client_id = client;
  r.doc = std::make_unique<ycrdt::Doc>(o);
  auto got = r.doc->get_text(root);
  if (!got) throw std::runtime_error("root " + root + ": " + got.error().message);
  ycrdt::TextRef text = *got;
  if (!trace.start_content.empty()) {
    // Committed in its own transaction before the clock starts, so neither ms nor update_bytes
    // includes the start content.
    auto txn = r.doc->write_txn();
    text.insert(txn, 0, trace.start_content);
    txn.commit(false);
  }
  // Reserved before t0 so that growing the outer vector is not timed.
  if (keep_updates) r.updates.reserve(trace.txns.size());
  double t0 = now_ms();
  if (mode == Mode::Single) {
    auto txn = r.doc->write_txn();
    for (const auto& ps : trace.txns) apply_patches(text, txn, ps);
    r.update_bytes = txn.commit(false).update.size();
  } else {
    for (const auto& ps : trace.txns) {
      auto txn = r.doc->write_txn();
      apply_patches(text, txn, ps);
      ycrdt::TxnResult res = txn.commit(true);
      // The size has to be read before the move below empties the update.
      r.update_bytes += res.update.size();
      if (keep_updates) r.updates.push_back(std::move(res.update));
    }
  }
  r.ms = now_ms() - t0;
  return r;
}

}  // namespace bench
