// Named versions of an HTML page: listing, saving with pruning, restoring.
#include "qm/surfaces/versions.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/random_id.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/values.hpp"
#include "qm/unicode/case.hpp"
#include "qm/unicode/utf8.hpp"

#include <algorithm>
#include <cstdio>

namespace qm::surfaces {

namespace {

// Keeps snapshots of a page's text under ids shared by two root maps, one for the small records
// and one for the texts. Saving and restoring both open the page text and the two maps first, then
// bring the stored records into one known form with list_versions. plan_version_save works only on
// that list and decides on limits and pruning without touching the document; write_version applies
// its plan in the caller's transaction. A restore takes the same path to save the page it is about
// to replace, and then rewrites the text.
constexpr std::size_t name_chars = 80;
constexpr std::size_t by_chars = 255;
constexpr std::string_view untitled_version = "Untitled version";

// Gives each stored record a fixed shape, whatever types its members have: a name that is blank or
// no string becomes the untitled text, and a time or size that is no number becomes 0. id_of and
// restore_version read "id" and "name" without a null check and rely on this.
json::Value listed_version(const std::string& id, const json::Object& record) {
  const json::Value* name = member(record, "name");
  const json::Value* created = member(record, "created");
  const json::Value* by = member(record, "by");
  const json::Value* size = member(record, "size");
  const json::Value* automatic = member(record, "auto");
  std::string shown = name && name->is_string() ? protocol::one_line(*name->as_string(), name_chars) : "";
  if (shown.empty()) shown = untitled_version;
  json::Object out;
  // A member that is absent, not a boolean or false gives false, so a record with an unclear flag
  // counts as a named version and is never picked for pruning.
  out.emplace("auto", json::Value(automatic && automatic->as_bool() && *automatic->as_bool()));
  // The cut applies to the listing only; plan_version_save stores `by` at the length it is given.
  out.emplace("by", json::Value(by && by->is_string() ? std::string(unicode::take_chars(*by->as_string(), by_chars))
                                                       : std::string()));
  out.emplace("created", created && created->is_number() ? *created : json::Value(0));
  out.emplace("id", json::Value(id));
  out.emplace("name", json::Value(std::move(shown)));
  out.emplace("size", size && size->is_number() ? *size : json::Value(0));
  return json::Value(std::move(out));
}

double created_of(const json::Value& listed) { return record_number(listed.find("created")); }

bool is_auto(const json::Value& listed) {
  const json::Value* a = listed.find("auto");
  return a && a->as_bool() && *a->as_bool();
}

// Only for values built by listed_version, which sets "id" to a string; the result of find_string
// is dereferenced unchecked.
const std::string& id_of(const json::Value& listed) { return *listed.find_string("id"); }

// Days since 1970-01-01 to a proleptic Gregorian (year, month, day), for any
// day count the batch clock can give.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// Example: day 19782 becomes 739250 after the shift, which is era 5, day 8765 of the era, year 23
// and day 365 of that year. This gives shifted month 11 and day 29, so 2024-02-29.
CivilDate civil_from_days(std::int64_t days) {
  // Shift to eras of 400 years starting on 0000-03-01, so that the leap day
  // is the last day of each computed year.
  days += 719468;
  // Integer division rounds towards zero, so negative counts are lowered first to round down: -1
  // gives era -1 and day_of_era 146096, which keeps day_of_era in 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on day 146096, the leap
  // day that ends an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where leaving it out would
  // give 400.
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // From March on, month lengths repeat in groups of five months with 153 days. The inverse, (153
  // * m + 2) / 5, is the number of days before month m: 31 for m = 1, so April starts on day 31.
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;  // March = 0
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // January and February close the computed year that began the March before, so they belong to
  // the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

json::Value pruned_array(const std::vector<std::string>& ids) {
  json::Array out;
  for (const std::string& id : ids) out.emplace_back(id);
  return json::Value(std::move(out));
}

}  // namespace

bool is_version_id(std::string_view id) { return id.size() == 10 && std::all_of(id.begin(), id.end(), is_lower_alnum); }

json::Array list_versions(const std::vector<std::pair<std::string, json::Value>>& entries) {
  json::Array out;
  for (const auto& [key, value] : entries) {
    const json::Object* record = value.as_object();
    if (record && is_version_id(key)) out.push_back(listed_version(key, *record));
  }
  // Newest first, equal times by id; each time is read once.
  std::vector<std::pair<double, std::size_t>> keyed;
  keyed.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keyed.emplace_back(created_of(out[i]), i);
  // The arguments are compared in reverse to put the largest time first. total_order_less also
  // orders -0.0 and 0.0, so the id decides only between identical times.
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (total_order_less(b.first, a.first)) return true;
    if (total_order_less(a.first, b.first)) return false;
    return id_of(out[a.second]) < id_of(out[b.second]);
  });
  json::Array sorted;
  sorted.reserve(out.size());
  // Values are moved only after the sort is done, because the comparison reads the ids out of
  // `out`.
  for (const auto& [created, i] : keyed) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::string version_size_text(std::uint64_t bytes) {
  // bytes / 2^20 is exact in a double up to 2^73 bytes; printf rounds the
  // exact value, so ties (2.25 MB) go to the even digit.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::string before_restore_name(std::uint64_t millis) {
  const std::uint64_t seconds = millis / 1000;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(seconds / 86400));
  // Evaluated left to right: 1797316800000 ms leaves 24000 seconds in the day, so minute 400,
  // shown as 06:40.
  const std::uint64_t minute_of_day = seconds % 86400 / 60;
  char buf[80];
  std::snprintf(buf, sizeof buf, "Before restore %04lld-%02u-%02u %02u:%02u", static_cast<long long>(date.year),
                date.month, date.day, static_cast<unsigned>(minute_of_day / 60), static_cast<unsigned>(minute_of_day % 60));
  return buf;
}

SurfaceResult<VersionPlan> plan_version_save(const json::Array& listed, std::uint64_t size, std::string_view name,
                                             std::string_view by, std::uint64_t created, bool automatic) {
  if (size > max_version_bytes) {
    return fail(fill("the page is too large to version ({}; the limit is {})", version_size_text(size),
                     version_size_text(max_version_bytes)));
  }
  std::string shown = protocol::one_line(name, name_chars);
  if (shown.empty()) return fail("a version needs a name");

  std::vector<const json::Value*> autos;
  for (const json::Value& v : listed)
    if (is_auto(v)) autos.push_back(&v);
  // Applies to automatic saves too: when named versions fill the page, pruning could not make
  // room, so a restore cannot save the current page either.
  if (listed.size() - autos.size() >= max_versions) {
    return fail(fill("the page already keeps {} named versions; none can be added", max_versions));
  }

  VersionPlan plan;
  if (listed.size() >= max_versions) {
    // Oldest first; equal times keep the listing order (by id).
    std::stable_sort(autos.begin(), autos.end(), [](const json::Value* a, const json::Value* b) {
      return total_order_less(created_of(*a), created_of(*b));
    });
    // Leaves one place for the new version: with 50 listed 1 goes, with 53 listed 4 go. The check
    // above let at most 49 named versions through, so there are always enough automatic ones to
    // remove.
    const std::size_t count = std::min(listed.size() - (max_versions - 1), autos.size());
    for (std::size_t i = 0; i < count; ++i) plan.pruned.push_back(id_of(*autos[i]));
  }
  // The id is left out of the record because it is the key in the map; list_versions puts it back.
  plan.record.emplace("auto", json::Value(automatic));
  plan.record.emplace("by", json::Value(by));
  plan.record.emplace("created", json::Value(created));
  plan.record.emplace("name", json::Value(std::move(shown)));
  plan.record.emplace("size", json::Value(size));
  return plan;
}

void write_version(ycrdt::WriteTxn& txn, const std::string& id, const VersionPlan& plan, std::string_view text) {
  // The callers opened both maps already, so neither lookup can be refused
  // here; should one be, nothing is written rather than half a version.
  auto versions = get_root_map(txn, "versions");
  auto texts = get_root_map(txn, "version_texts");
  if (!versions || !texts) return;
  for (const std::string& pruned : plan.pruned) {
    remove_map_key(txn, *versions, pruned);
    remove_map_key(txn, *texts, pruned);
  }
  insert_json(txn, *texts, id, json::Value(text));
  insert_json(txn, *versions, id, json::Value(plan.record));
}

SurfaceResult<json::Value> save_version(ycrdt::WriteTxn& txn, const EditContext& ctx, const SaveVersion& op) {
  auto root = open_text_root(txn, ctx.kind, std::nullopt, "save a version");
  if (!root) return root.error();
  auto versions = get_root_map(txn, "versions");
  if (!versions) return versions.error();
  auto texts = get_root_map(txn, "version_texts");
  if (!texts) return texts.error();
  const std::string text = root->to_string(txn);
  const json::Array listed = list_versions(read_root_map(txn, "versions"));
  // The size is the byte length of the UTF-8 text, the unit of max_version_bytes. Nothing has been
  // written up to here, so a refusal leaves the document as it was.
  auto plan = plan_version_save(listed, text.size(), op.name, op.by, ctx.now, false);
  if (!plan) return plan.error();

  const std::string id = random_id(10);
  write_version(txn, id, *plan, text);
  json::Object result = plan->record;
  // Added to a copy once the record has been written, so "id" and "pruned" appear in the result
  // but not in the document.
  result.emplace("id", json::Value(id));
  result.emplace("pruned", pruned_array(plan->pruned));
  return json::Value(std::move(result));
}

SurfaceResult<json::Value> restore_version(ycrdt::WriteTxn& txn, const EditContext& ctx, const RestoreVersion& op) {
  auto root = open_text_root(txn, ctx.kind, std::nullopt, "restore a version");
  if (!root) return root.error();
  auto versions = get_root_map(txn, "versions");
  if (!versions) return versions.error();
  auto texts = get_root_map(txn, "version_texts");
  if (!texts) return texts.error();
  const json::Array listed = list_versions(read_root_map(txn, "versions"));

  const json::Value* found = nullptr;
  // Ids are tried on the whole list before names, so a version that is named like another one's id
  // cannot hide it.
  for (const json::Value& v : listed) {
    if (id_of(v) == op.ref) {
      found = &v;
      break;
    }
  }
  if (!found) {
    // The reference is put through the same one_line cut as the listed names, so a name longer
    // than 80 characters still matches. The list is newest first, so the first hit is the newest
    // of equal names.
    const std::string wanted = unicode::to_lower(protocol::one_line(op.ref, name_chars));
    for (const json::Value& v : listed) {
      if (unicode::to_lower(*v.find_string("name")) == wanted) {
        found = &v;
        break;
      }
    }
  }
  if (!found) {
    return fail(fill("no version {} on this page; run `versions` to list them", protocol::quote_echo(op.ref)));
  }
  const std::string id = id_of(*found);
  const std::string name = *found->find_string("name");
  // Must be read before the current page is saved below: that save may prune the oldest automatic
  // version, which can be the one being restored. The value held here survives that.
  const std::optional<json::Value> stored = read_map_value(txn, *texts, id);
  if (!stored || !stored->is_string()) {
    return fail(fill("the text of version {} is missing; it cannot be restored", protocol::repr_quote(name)));
  }
  const std::string& restored_text = *stored->as_string();

  // At most one of these two is filled: the id when the current page was saved, the note when
  // saving was refused. Both stay null when there was nothing to save.
  json::Value saved_before(nullptr);
  json::Value note(nullptr);
  const std::string current = root->to_string(txn);
  // A page that already equals the version, or holds only white space, is not worth a snapshot and
  // would use up one of the places.
  if (current != restored_text && !protocol::strip_text(current).empty()) {
    auto plan = plan_version_save(listed, current.size(), before_restore_name(ctx.now), op.by, ctx.now, true);
    if (plan) {
      const std::string auto_id = random_id(10);
      write_version(txn, auto_id, *plan, current);
      saved_before = json::Value(auto_id);
    } else {
      // A refused save, for instance of a page above the size limit, does not stop the restore;
      // the reason is passed on in the result.
      note = json::Value(fill("restored without saving the current page first: {}", plan.error().message));
    }
  }

  // Rewritten even when equal, so that every peer ends on the version's
  // items whatever it held before.
  if (const std::uint32_t length = root->length(txn); length > 0) root->remove_range(txn, 0, length);
  // restored_text refers into `stored` and not into the page, so emptying the page has not touched
  // it.
  if (!restored_text.empty()) root->insert(txn, 0, restored_text);

  json::Object result;
  result.emplace("name", json::Value(name));
  result.emplace("note", std::move(note));
  result.emplace("restored", json::Value(id));
  result.emplace("saved_before", std::move(saved_before));
  return json::Value(std::move(result));
}

}  // namespace qm::surfaces
