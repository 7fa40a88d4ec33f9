// Merging and diffing v1 updates without a document, struct by struct, the
// way Yjs's mergeUpdates/diffUpdate do (Skip structs fill gaps; GC and Skip
// runs merge; items never merge).
#include "ycrdt/update.hpp"

#include <algorithm>

#include "ycrdt/decode.hpp"

namespace ycrdt {
using namespace internal;

namespace {

// Flattened struct stream of one update.
struct Reader {
  // Structs of one client lie together here in decoded order, and the cursor only moves forward.
  // The pointers from cur() and next() point into this vector, so it must not grow once reading
  // has begun; null means the stream is used up.
  std::vector<Ref> refs;
  std::size_t i = 0;
  Ref* cur() { return i < refs.size() ? &refs[i] : nullptr; }
  Ref* next() {
    i++;
    return cur();
  }
};

// Splits the output into one section per client. A section opens with its struct count, which is
// known only when the client changes, so each section is built in its own buffer and joined up in
// finish().
struct LazyWriter {
  Encoder& out;
  Encoder part;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> parts;
  ClientId client = 0;
  std::uint64_t written = 0;
  explicit LazyWriter(Encoder& e) : out(e) {}
  void flush() {
    if (written > 0) {
      parts.emplace_back(written, std::move(part.buf));
      // A moved-from vector has no promised content, so it is cleared before the next section uses
      // it.
      part.buf.clear();
      written = 0;
    }
  }
  void write(const Ref& r, std::uint64_t offset) {
    if (written > 0 && client != r.item->id.client) flush();
    if (written == 0) {
      // Only the first struct of a section gets a clock; later ones are placed by adding up
      // lengths. Callers must therefore hand over structs without gaps, with Skips where clocks
      // are absent. An offset moves the start: clock 10 with offset 2 gives 12.
      client = r.item->id.client;
      part.var_uint(client);
      part.var_uint(r.item->id.clock + offset);
    }
    write_ref(part, r, offset);
    written++;
  }
  void finish() {
    flush();
    out.var_uint(parts.size());
    for (auto& [n, bytes] : parts) {
      out.var_uint(n);
      out.bytes(bytes.data(), bytes.size());
    }
  }
};

// Both decoding steps finish before r or ds is touched, so a false return leaves them as they
// were.
bool read_all(std::span<const std::uint8_t> bytes, Reader& r, DeleteSet& ds, bool filter_skips) {
  DecodedUpdate u;
  Decoder d(bytes);
  if (!decode_structs(d, u, true)) return false;
  if (!decode_delete_set(d, u)) return false;
  for (auto& c : u.clients)
    for (auto& ref : c.refs)
      if (!(filter_skips && ref.item->kind == kSkip)) r.refs.push_back(std::move(ref));
  for (auto& [c, v] : u.ds)
    for (auto [clock, len] : v) ds.add(c, clock, len);
  return true;
}

bool is_skip(const Ref& r) { return r.item->kind == kSkip; }

// Yjs's order of the update readers: by client descending, then clock; at
// equal clocks a GC and an item both answer "I come first" (the comparison
// is not consistent), so which one wins depends on the sort algorithm. The
// readers are therefore sorted exactly as V8's Array.prototype.sort does
// (run detection, then binary insertion) so that the same struct wins.
int compare_readers(Reader* a, Reader* b) {
  const Item* x = a->cur()->item;
  const Item* y = b->cur()->item;
  if (x->id.client == y->id.client) {
    if (x->id.clock == y->id.clock) {
      auto cls = [](const Item* i) { return i->kind == kSkip ? 2 : i->kind == kGC ? 1 : 0; };
      if (cls(x) == cls(y)) return 0;
      // A Skip goes behind a real struct at the same clock. For a GC against an item the result is
      // -1 whichever is passed first.
      return x->kind == kSkip ? 1 : -1;
    }
    return x->id.clock < y->id.clock ? -1 : 1;
  }
  return y->id.client < x->id.client ? -1 : 1;
}

// V8's sort for short arrays: the leading run (reversed when strictly
// descending), then binary insertion of the rest. Longer arrays are sorted
// in runs merged pairwise, which gives the same order whenever the
// comparison is consistent.
template <class T, class Cmp>
void js_sort_range(std::vector<T>& v, std::size_t low, std::size_t high, Cmp cmp) {
  std::size_t n = high - low;
  if (n < 2) return;
  std::size_t run = 2;
  // With two readers holding an item and then a GC at one clock, this gives -1, the pair counts as
  // descending and is reversed, and the GC comes first. Swap the inputs and the item comes first.
  bool descending = cmp(v[low + 1], v[low]) < 0;
  for (std::size_t i = low + 2; i < high; i++) {
    int order = cmp(v[i], v[i - 1]);
    if (descending ? order >= 0 : order < 0) break;
    run++;
  }
  if (descending) std::reverse(v.begin() + static_cast<std::ptrdiff_t>(low),
                               v.begin() + static_cast<std::ptrdiff_t>(low + run));
  for (std::size_t start = low + run; start < high; start++) {
    T pivot = v[start];
    std::size_t left = low, right = start;
    while (left < right) {
      std::size_t mid = left + ((right - left) >> 1);
      // On a tie the search goes right, so the pivot lands behind its equals and keeps input
      // order.
      if (cmp(pivot, v[mid]) < 0)
        right = mid;
      else
        left = mid + 1;
    }
    for (std::size_t p = start; p > left; p--) v[p] = v[p - 1];
    v[left] = pivot;
  }
}

template <class T, class Cmp>
void js_sort(std::vector<T>& v, Cmp cmp) {
  constexpr std::size_t kRun = 64;
  if (v.size() <= kRun) {
    js_sort_range(v, 0, v.size(), cmp);
    return;
  }
  // With 150 elements the sorted runs are 0-64, 64-128 and 128-150. Width 64 merges the first two,
  // and width 128 then merges that with the rest.
  for (std::size_t lo = 0; lo < v.size(); lo += kRun) js_sort_range(v, lo, std::min(v.size(), lo + kRun), cmp);
  for (std::size_t width = kRun; width < v.size(); width *= 2)
    for (std::size_t lo = 0; lo + width < v.size(); lo += 2 * width) {
      auto first = v.begin() + static_cast<std::ptrdiff_t>(lo);
      auto mid = first + static_cast<std::ptrdiff_t>(width);
      auto last = v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), lo + 2 * width));
      std::inplace_merge(first, mid, last, [&](const T& a, const T& b) { return cmp(a, b) < 0; });
    }
}

}  // namespace

Result<void> validate_update(std::span<const std::uint8_t> update) {
  DecodedUpdate u;
  if (!decode_update(update, u, true)) return make_error(ErrorCode::MalformedUpdate, "the update could not be decoded");
  return {};
}

Result<std::vector<std::uint8_t>> merge_updates(const std::vector<std::span<const std::uint8_t>>& updates) {
  std::size_t last = 0;
  return internal::merge_updates_noting_last(updates, last);
}

namespace internal {

Result<std::vector<std::uint8_t>> merge_updates_noting_last(const std::vector<std::span<const std::uint8_t>>& updates,
                                                            std::size_t& last) {
  // Holds if no struct is read at all; otherwise each round of the loop below overwrites it with
  // the index of the reader it picked.
  last = updates.empty() ? 0 : updates.size() - 1;
  // A lone update is returned byte for byte after the check, not encoded anew.
  if (updates.size() == 1) {
    auto v = validate_update(updates[0]);
    if (!v) return v.error();
    return std::vector<std::uint8_t>(updates[0].begin(), updates[0].end());
  }
  std::vector<Reader> readers(updates.size());
  std::vector<DeleteSet> dss(updates.size());
  for (std::size_t k = 0; k < updates.size(); k++)
    if (!read_all(updates[k], readers[k], dss[k], true))
      return make_error(ErrorCode::MalformedUpdate, "the update could not be decoded");
  // These pointers are sorted instead of the readers. The readers vector keeps its size and order,
  // which is what lets the index be computed from a pointer.
  std::vector<Reader*> decs;
  for (auto& r : readers) decs.push_back(&r);
  Encoder enc;
  LazyWriter w(enc);
  // The struct is held back rather than written at once, because the next one may still extend it,
  // shorten it or require a Skip after it.
  std::optional<Ref> cw;  // current write: an owned copy
  std::uint64_t cw_offset = 0;
  auto end_of = [](const Ref& r) { return r.item->id.clock + r.item->length; };
  while (true) {
    // Used-up readers must go before the sort, since compare_readers dereferences cur() unchecked.
    std::erase_if(decs, [](Reader* d) { return d->cur() == nullptr; });
    js_sort(decs, compare_readers);
    if (decs.empty()) break;
    Reader* cd = decs[0];
    last = static_cast<std::size_t>(cd - readers.data());
    ClientId first_client = cd->cur()->item->id.client;
    if (cw) {
      Ref* curr = cd->cur();
      bool iterated = false;
      // Drops structs the pending one already covers: if it ends at clock 10, a struct spanning 4
      // to 7 adds nothing.
      while (curr && end_of(*curr) <= end_of(*cw) && curr->item->id.client >= cw->item->id.client) {
        curr = cd->next();
        iterated = true;
      }
      // After dropping structs this reader may have jumped ahead, say to clock 15 when the pending
      // struct ends at 10. Another reader may hold 10 to 15, so sort again before treating it as a
      // gap.
      if (!curr || curr->item->id.client != first_client || (iterated && curr->item->id.clock > end_of(*cw))) continue;
      if (first_client != cw->item->id.client) {
        w.write(*cw, cw_offset);
        cw = clone_ref(*curr);
        cw_offset = 0;
        cd->next();
      } else if (end_of(*cw) < curr->item->id.clock) {
        if (is_skip(*cw)) {
          cw->item->length = end_of(*curr) - cw->item->id.clock;
        } else {
          w.write(*cw, cw_offset);
          // Ending at 10 with the next struct at 15 yields a Skip at 10 of length 5. The reader is
          // not advanced; the loop at the bottom of this round then finds its struct adjacent to
          // the Skip and writes the Skip.
          std::uint64_t diff = curr->item->id.clock - end_of(*cw);
          Ref skip;
          skip.item = new Item();
          skip.item->kind = kSkip;
          skip.item->id = ID{first_client, end_of(*cw)};
          skip.item->length = diff;
          cw = std::move(skip);
          cw_offset = 0;
        }
      } else {
        // Overlap with the pending struct, 0 when they touch. If the pending one ends at 10 and
        // this one spans 7 to 12, diff is 3 and only 10 to 12 is still needed. A pending Skip
        // gives way instead, so real content replaces it.
        std::uint64_t diff = end_of(*cw) - curr->item->id.clock;
        Ref sliced;
        Ref* c = curr;
        if (diff > 0) {
          if (is_skip(*cw)) {
            cw->item->length -= diff;
          } else {
            sliced = slice_ref(*curr, diff);
            c = &sliced;
          }
        }
        bool merged = false;
        if ((cw->item->kind == kGC && c->item->kind == kGC) || (is_skip(*cw) && is_skip(*c))) {
          // The reader stays put here: the longer pending struct now covers its current one, so
          // the next round drops it.
          cw->item->length += c->item->length;
          merged = true;
        }
        if (!merged) {
          w.write(*cw, cw_offset);
          cw = c == &sliced ? std::move(sliced) : clone_ref(*c);
          cw_offset = 0;
          cd->next();
        }
      }
    } else {
      cw = clone_ref(*cd->cur());
      cw_offset = 0;
      cd->next();
    }
    // Shortcut for structs that follow on directly in the same reader: they are taken without
    // sorting again. Any gap, overlap or client change ends it and goes back to the full
    // comparison.
    for (Ref* next = cd->cur(); next && next->item->id.client == first_client &&
                                next->item->id.clock == end_of(*cw) && !is_skip(*next);
         next = cd->next()) {
      w.write(*cw, cw_offset);
      cw = clone_ref(*next);
      cw_offset = 0;
    }
  }
  // The last struct is still pending when the readers run out. It must be written before finish(),
  // and the structs must be complete before the delete set is appended.
  if (cw) w.write(*cw, cw_offset);
  w.finish();
  // Deletions from all inputs are pooled first and normalised once, independently of which structs
  // won above.
  DeleteSet all;
  for (auto& ds : dss)
    for (auto& [c, v] : ds.clients)
      for (auto r : v) all.add(c, r.first, r.second);
  all.sort_and_merge();
  all.write(enc);
  return std::move(enc.buf);
}

}  // namespace internal

// Merges in rounds of groups until one update is left. Taking the list by value lets each group's
// input be freed as soon as it is merged.
Result<std::vector<std::uint8_t>> merge_many_updates(std::vector<std::vector<std::uint8_t>> updates) {
  // Small enough that the readers' sort stays cheap, large enough that few
  // rounds are needed (32^3 updates take three).
  constexpr std::size_t kRound = 32;
  if (updates.empty()) return merge_updates({});
  // A lone update is checked as merge_updates checks one; a merged one was
  // decoded whole by the round that wrote it.
  if (updates.size() == 1) {
    auto valid = validate_update(updates.front());
    if (!valid) return valid.error();
    return std::move(updates.front());
  }
  while (updates.size() > 1) {
    std::vector<std::vector<std::uint8_t>> next;
    // Rounds up: 70 updates make 3 groups, and the next round makes 1.
    next.reserve((updates.size() + kRound - 1) / kRound);
    for (std::size_t i = 0; i < updates.size(); i += kRound) {
      const std::size_t end = std::min(updates.size(), i + kRound);
      std::vector<std::span<const std::uint8_t>> parts;
      parts.reserve(end - i);
      // The spans borrow the buffers in updates, so those may be released only after the merge
      // returns.
      for (std::size_t k = i; k < end; ++k) parts.emplace_back(updates[k]);
      auto merged = merge_updates(parts);
      if (!merged) return merged.error();
      // What this round read is no longer needed.
      for (std::size_t k = i; k < end; ++k) std::vector<std::uint8_t>().swap(updates[k]);
      next.push_back(std::move(merged.value()));
    }
    updates = std::move(next);
  }
  return std::move(updates.front());
}

Result<std::vector<std::uint8_t>> diff_update(std::span<const std::uint8_t> update, const StateVector& sv) {
  Reader r;
  DeleteSet ds;
  // Keep the delete set in its encoded order: re-read it raw.
  DecodedUpdate raw;
  Decoder d(update);
  if (!decode_structs(d, raw, true) || !decode_delete_set(d, raw))
    return make_error(ErrorCode::MalformedUpdate, "the update could not be decoded");
  for (auto& c : raw.clients)
    for (auto& ref : c.refs) r.refs.push_back(std::move(ref));
  Encoder enc;
  LazyWriter w(enc);
  while (Ref* cur = r.cur()) {
    ClientId client = cur->item->id.client;
    Clock sv_clock = sv.get(client);
    // Skips ahead of a client's first kept struct are dropped, so no section starts with a gap.
    if (is_skip(*cur)) {
      r.next();
      continue;
    }
    if (cur->item->id.clock + cur->item->length > sv_clock) {
      // Only the first kept struct can straddle the known clock. One spanning 10 to 15 against a
      // known 12 is written with offset 2, starting at 12.
      w.write(*cur, sv_clock > cur->item->id.clock ? sv_clock - cur->item->id.clock : 0);
      Ref* n = r.next();
      while (n && n->item->id.client == client) {
        // From here on everything of this client is new and written whole, Skips included, because
        // they keep the later clocks right.
        w.write(*n, 0);
        n = r.next();
      }
    } else {
      // Passes over structs that end at or before the known clock. A straddling struct stops the
      // loop and is cut by the outer one.
      Ref* n = r.next();
      while (n && n->item->id.client == client && n->item->id.clock + n->item->length <= sv_clock) n = r.next();
    }
  }
  w.finish();
  // The delete set is written in full, since the state vector is applied to structs only.
  enc.var_uint(raw.ds.size());
  for (auto& [c, v] : raw.ds) {
    enc.var_uint(c);
    enc.var_uint(v.size());
    for (auto [clock, len] : v) {
      enc.var_uint(clock);
      enc.var_uint(len);
    }
  }
  return std::move(enc.buf);
}

}  // namespace ycrdt
