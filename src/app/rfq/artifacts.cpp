// Batch documents (report input, validation, call log, candidate pool), the
// run-wide merges over every batch of a run directory, the merged artifacts
// and the search output.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/rfq/search.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "output/files.hpp"
#include "pathutils/input.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {
namespace fs = std::filesystem;

namespace {

// Relative to the run directory. The batch writers put their documents here and batchEntries lists
// the same folder, while the merged documents go one level up, so a later merge does not take them
// for batches.
constexpr std::string_view kBatchDir = "rfq_batches";

// Goes through the same anyInt as RfqaCountCodec, so a count read straight from a log entry and
// one decoded into a record treat odd number forms alike.
std::int64_t intOf(const Json& o, std::string_view key) { return anyInt(member(o, key)); }
// A missing member, a null and a member of another type all come back as "", so a caller cannot
// tell them from an empty text.
std::string textOf(const Json& o, std::string_view key) {
  const Json* v = member(o, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
// Only a JSON true counts: the text "true" or the number 1 reads as false.
bool boolOf(const Json& o, std::string_view key) {
  const Json* v = member(o, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}
// Elements that are not texts are skipped and the rest keep their order: ["a", 1, "b"] gives a and
// b. A missing member or one that is no list gives an empty vector.
std::vector<std::string> textsOf(const Json& o, std::string_view key) {
  std::vector<std::string> out;
  if (const Json* v = member(o, key); v != nullptr && v->is_array()) {
    for (const Json& e : *v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// Reading and decoding failures both end as nullopt without a message. The merges skip such a file
// and go on with the other batches, so one broken document does not stop the run.
std::optional<Json> readJSONFile(const fs::path& path) {
  auto bytes = pathutils::ReadInputFile(path.string(), {.bound = pathutils::kJSONInput});
  if (!bytes) return std::nullopt;
  auto decoded = jsonstrict::Decode(*bytes);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// Non-folder entries of rfq_batches in byte order of their names.
std::vector<std::string> batchEntries(const std::string& runDir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code form a missing folder sets ec instead of throwing, the loop body does not
  // run, and the result is empty: a run without batches is not an error here. An error partway
  // ends the listing with the names collected so far.
  for (fs::directory_iterator it(fs::path(runDir) / kBatchDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    if (it->is_directory(typeErr)) continue;
    names.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order, while the merges depend on one: the first candidate
  // with a key is kept, and the last text in the logs wins. The zero padding of batchPrefix puts
  // b002 before b010, so byte order equals batch order up to 999.
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the order of batchEntries. Callers pass the suffix with its leading dot, as in
// ".validation.json", so that the whole part after the batch number has to match.
std::vector<fs::path> batchFiles(const std::string& runDir, std::string_view suffix) {
  std::vector<fs::path> out;
  for (const std::string& name : batchEntries(runDir)) {
    if (name.ends_with(suffix)) {
      out.push_back(fs::path(runDir) / kBatchDir / name);
    }
  }
  return out;
}

Json filtersJSON(const std::vector<BuyerFilter>& filters) {
  Json out = Json::array();
  for (const auto& f : filters) out.push_back(Json{{"field", f.Field}, {"op", f.Op}, {"value", f.Value}});
  return out;
}

// The short form of a logged call for the search output. Parameters, buyer filters, dropped
// parameters and the raw file path stay behind in the log. call_id and status are written even
// when empty; the other members appear only when they hold something.
Json callStatus(const Json& entry) {
  Json s = Json::object();
  s["call_id"] = textOf(entry, "call_id");
  auto text = [&](const char* key) {
    if (std::string v = textOf(entry, key); !v.empty()) s[key] = v;
  };
  text("dimension");
  text("match_level");
  s["status"] = textOf(entry, "status");
  text("reason");
  text("error_code");
  text("error_msg");
  if (std::int64_t n = intOf(entry, "item_count"); n != 0) s["item_count"] = n;
  if (std::int64_t n = intOf(entry, "attempts"); n != 0) s["attempts"] = n;
  if (auto reasons = textsOf(entry, "attempt_reasons"); !reasons.empty()) s["attempt_reasons"] = reasons;
  if (std::int64_t n = intOf(entry, "fallbacks"); n != 0) s["fallbacks"] = n;
  // Derived from the fallback type, not from the count: an entry with fallbacks 2 but no
  // fallback_type shows the count and no fallback_applied.
  if (!textOf(entry, "fallback_type").empty()) s["fallback_applied"] = true;
  text("fallback_type");
  return s;
}


namespace rfqaf = jsonstrict::fields;

// Batch records are read as forgivingly as they were always read: a member
// of another type is empty, and nothing is ever refused.
struct RfqaReading {
  // Carries nothing because the readers in this file discard the result of Decode; what they use
  // is the record as far as it could be filled.
  struct Error {};
  static constexpr rfqaf::Rules kRules{.wrong_type_absent = true};
  static Error WrongType(const rfqaf::Mismatch& /*m*/) { return {}; }
  static Error Missing(std::string_view /*key*/) { return {}; }
  static Error Unknown(std::string_view /*record*/, std::string_view /*key*/) { return {}; }
};

// A count of any number form (a decimal cut toward zero, a number beyond
// the range or anything else as 0).
struct RfqaCountCodec : rfqaf::ValueCodec<std::int64_t> {
  template <class D>
  static rfqaf::Result<D> Read(const rfqaf::Value& v, std::string_view /*key*/, std::int64_t& out) {
    out = anyInt(v);
    return {};
  }
};

// A list element that is no object is an empty element.
template <class T>
struct RfqaElement : rfqaf::ValueCodec<T> {
  template <class D>
  static rfqaf::Result<D> Read(const rfqaf::Value& v, std::string_view key, T& out) {
    // Reset first, so an element that is no object leaves an empty record and no earlier content.
    // It still takes its place in the list: [1, {...}] gives two elements, the first of them
    // empty.
    out = T{};
    if (!v.is_object()) return {};
    return rfqaf::TableOf<T>().template Read<D>(v, out, key);
  }
};

// Reason counts by reason, each read as a count.
struct RfqaReasonsCodec : rfqaf::ValueCodec<std::map<std::string, std::int64_t>> {
  template <class D>
  static rfqaf::Result<D> Read(const rfqaf::Value& v, std::string_view key, std::map<std::string, std::int64_t>& out) {
    // Reported as a mismatch rather than cleared here, which leaves the decision to the reading's
    // rule for wrong types. The text list codec below does the same.
    if (!v.is_object()) return rfqaf::detail::wrong<D>(key, rfqaf::Expect::Map, v);
    out.clear();
    // Reasons are not checked against a known set, so new reason names pass through to the merge.
    // A reason whose value is no number stays in the map with the count 0.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = anyInt(*it);
    return {};
  }
};

// Texts of a list, its other elements passed over.
struct RfqaTextsCodec : rfqaf::ValueCodec<std::vector<std::string>> {
  template <class D>
  static rfqaf::Result<D> Read(const rfqaf::Value& v, std::string_view key, std::vector<std::string>& out) {
    if (!v.is_array()) return rfqaf::detail::wrong<D>(key, rfqaf::Expect::List, v);
    out.clear();
    for (const rfqaf::Value& e : v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return {};
  }
};

// Parameters as sent, kept as read and written with their keys sorted.
struct RfqaSentCodec : rfqaf::ValueCodec<Json> {
  // Only writing is changed. Sorting the keys at every depth makes the written bytes independent
  // of the order in which the parameters were put together; buildCallLog does the same for the
  // params of a call.
  static rfqaf::Value Write(const Json& v) { return jsonstrict::SortedDeep(v); }
};

}  // namespace

// One table drives both Encode and Decode, so a key renamed here changes what is written and also
// what can be read back from batches already on disk. Members marked OmitEmpty vanish when empty;
// target_count, max_calls, actual_calls and stopped_reason are written even as 0 or "". The table
// is a function-local static, built once on first use.
const auto& FieldsOf(std::type_identity<Pagination>) {
  namespace f = jsonstrict::fields;
  using R = Pagination;
  using C = RfqaCountCodec;
  static const auto table = f::Record<R>(
      "pagination", f::Bytes::Frozen, f::MemberWith<C>("target_count", &R::TargetCount),
      f::MemberWith<C>("requested_target_count", &R::RequestedTargetCount, f::Emit::OmitEmpty),
      f::Member("target_count_capped", &R::TargetCountCapped, f::Emit::OmitEmpty),
      f::MemberWith<C>("single_query_limit", &R::SingleQueryLimit, f::Emit::OmitEmpty),
      f::Member("limit_notice", &R::LimitNotice, f::Emit::OmitEmpty), f::MemberWith<C>("max_calls", &R::MaxCalls),
      f::MemberWith<C>("actual_calls", &R::ActualCalls), f::Member("stopped_reason", &R::StoppedReason));
  return table;
}

// One row per call, field and operator. missing_field_count is left out at 0, while the other
// three counts are written even then.
const auto& FieldsOf(std::type_identity<BuyerFilterDiagnostic>) {
  namespace f = jsonstrict::fields;
  using R = BuyerFilterDiagnostic;
  using C = RfqaCountCodec;
  static const auto table = f::Record<R>(
      "buyer_filter", f::Bytes::Frozen, f::Member("call_id", &R::CallID), f::Member("field", &R::Field),
      f::Member("op", &R::Op), f::MemberWith<C>("evaluated_count", &R::Evaluated),
      f::MemberWith<C>("matched_count", &R::Matched), f::MemberWith<C>("missing_field_count", &R::Missing, f::Emit::OmitEmpty),
      f::MemberWith<C>("filtered_count", &R::Filtered));
  return table;
}

// The same four counts under the same keys as the per-filter record above, without the call, field
// and operator.
const auto& FieldsOf(std::type_identity<BuyerFilterCounts>) {
  namespace f = jsonstrict::fields;
  using R = BuyerFilterCounts;
  using C = RfqaCountCodec;
  static const auto table = f::Record<R>(
      "buyer_filter_totals", f::Bytes::Frozen, f::MemberWith<C>("evaluated_count", &R::Evaluated),
      f::MemberWith<C>("matched_count", &R::Matched), f::MemberWith<C>("missing_field_count", &R::Missing, f::Emit::OmitEmpty),
      f::MemberWith<C>("filtered_count", &R::Filtered));
  return table;
}

// The counts add up across batches: mergeValidations sums the rows that share a field into one.
const auto& FieldsOf(std::type_identity<BuyerSignalTruncation>) {
  namespace f = jsonstrict::fields;
  using R = BuyerSignalTruncation;
  using C = RfqaCountCodec;
  static const auto table = f::Record<R>(
      "buyer_signal_truncation", f::Bytes::Frozen, f::Member("field", &R::Field),
      f::MemberWith<C>("original_item_count", &R::Original), f::MemberWith<C>("kept_item_count", &R::Kept),
      f::MemberWith<C>("overlong_element_count", &R::Overlong));
  return table;
}

// The tables of the nested records stand above this one. Their return types are deduced, so they
// must be defined before code that uses them; keep that order when a nested record is added.
const auto& FieldsOf(std::type_identity<Validation>) {
  namespace f = jsonstrict::fields;
  using R = Validation;
  using C = RfqaCountCodec;
  static const auto table = f::Record<R>(
      "validation", f::Bytes::Frozen, f::MemberWith<C>("raw_item_count", &R::RawItemCount),
      f::MemberWith<C>("displayable_count", &R::DisplayableCount),
      f::MemberWith<C>("filtered_by_quality", &R::FilteredByQuality, f::Emit::OmitEmpty),
      f::MemberWith<C>("selected_count", &R::SelectedCount), f::MemberWith<C>("duplicate_count", &R::DuplicateCount),
      f::MemberWith<C>("invalid_count", &R::InvalidCount),
      f::MemberWith<RfqaReasonsCodec>("invalid_reasons", &R::InvalidReasons, f::Emit::OmitEmpty),
      f::Member("has_relaxed_result", &R::HasRelaxedResult), f::Member("has_partial_failure", &R::HasPartialFailure),
      f::MemberWith<C>("filtered_by_buyer", &R::FilteredByBuyer, f::Emit::OmitEmpty),
      f::MemberWith<f::ListWith<RfqaElement<BuyerFilterDiagnostic>>>("buyer_filters", &R::BuyerFilters,
                                                                         f::Emit::OmitEmpty),
      f::Member("buyer_filter_totals", &R::BuyerFilterTotals, f::Emit::OmitEmpty),
      f::MemberWith<f::ListWith<RfqaElement<BuyerSignalTruncation>>>("buyer_signal_truncations",
                                                                         &R::BuyerSignalTruncations, f::Emit::OmitEmpty),
      f::Member("truncated", &R::Truncated, f::Emit::OmitEmpty),
      f::MemberWith<C>("dropped_count", &R::DroppedCount, f::Emit::OmitEmpty),
      f::Member("truncated_by", &R::TruncatedBy, f::Emit::OmitEmpty),
      f::Member("truncation_hint", &R::TruncationHint, f::Emit::OmitEmpty));
  return table;
}

// Serves both lists of Coverage. A merged complete entry has no reason and 0 failed pages, so it
// is written with call_id, items_got and, where there is one, dimension.
const auto& FieldsOf(std::type_identity<CoverageEntry>) {
  namespace f = jsonstrict::fields;
  using R = CoverageEntry;
  using C = RfqaCountCodec;
  static const auto table = f::Record<R>(
      "coverage_entry", f::Bytes::Frozen, f::Member("call_id", &R::CallID),
      f::Member("dimension", &R::Dimension, f::Emit::OmitEmpty), f::Member("reason", &R::Reason, f::Emit::OmitEmpty),
      f::MemberWith<C>("pages_failed", &R::PagesFailed, f::Emit::OmitEmpty), f::MemberWith<C>("items_got", &R::ItemsGot));
  return table;
}

// "complete" is written even as an empty list, but "incomplete" is left out when empty, so a
// reader has to take its absence as nothing incomplete.
const auto& FieldsOf(std::type_identity<Coverage>) {
  namespace f = jsonstrict::fields;
  using R = Coverage;
  static const auto table =
      f::Record<R>("coverage", f::Bytes::Frozen, f::MemberWith<f::ListWith<RfqaElement<CoverageEntry>>>("complete", &R::Complete),
                   f::MemberWith<f::ListWith<RfqaElement<CoverageEntry>>>("incomplete", &R::Incomplete,
                                                                             f::Emit::OmitEmpty));
  return table;
}

// A stored call that does not say disclosure is required does not require it.
const auto& FieldsOf(std::type_identity<DegradedCall>) {
  namespace f = jsonstrict::fields;
  using R = DegradedCall;
  static const auto table =
      f::Record<R>("degraded_call", f::Bytes::Frozen, f::Member("call_id", &R::CallID),
                   f::Member("fallback_type", &R::FallbackType),
                   f::MemberWith<RfqaTextsCodec>("dropped_params", &R::DroppedParams),
                   f::MemberWith<RfqaSentCodec>("params_actually_sent", &R::ParamsActuallySent, f::Emit::OmitEmpty),
                   f::Member("disclosure_required", &R::DisclosureRequired))
          .StartingFrom([](R& d) { d.DisclosureRequired = false; });
  return table;
}

// --- record forms ------------------------------------------------------------------

Json paginationJSON(const Pagination& p) { return jsonstrict::fields::Encode(p); }

// The result of Decode is dropped because RfqaReading refuses nothing. mergeCallLogs checks that
// the member is an object before it calls this.
Pagination paginationFromJSON(const Json& o) {
  Pagination p;
  (void)jsonstrict::fields::Decode<RfqaReading>(o, p);
  return p;
}

// The argument is the limit name taken from the Selection. Every name other than the two tested
// gets the --max-display text. The texts for the two flags ask for a higher limit instead of a
// repeated query; the display_limit text calls the cut expected and asks for nothing.
std::string truncationHint(std::string_view by) {
  if (by == "target_count") {
    return "结果按 --target-count 上限截断；需要更多条目请提高 --target-count 后重新执行，不要据此重复查询";
  }
  if (by == "display_limit") return "结果按用户指定条数截断；这是预期行为，不代表数据缺失";
  return "结果按 --max-display 上限截断；需要更多条目请提高 --max-display 后重新执行，不要据此重复查询";
}

Json validationAsJSON(const Validation& v) { return jsonstrict::fields::Encode(v); }

Validation validationFromJSON(const Json& o) {
  Validation v;
  (void)jsonstrict::fields::Decode<RfqaReading>(o, v);
  return v;
}

Json coverageJSON(const Coverage& c) { return jsonstrict::fields::Encode(c); }

// An empty list gives [] and not null. The callers here test for that first and leave the member
// out altogether.
Json degradedJSON(const std::vector<DegradedCall>& calls) {
  Json out = Json::array();
  for (const auto& d : calls) out.push_back(jsonstrict::fields::Encode(d));
  return out;
}

// --- batch documents -------------------------------------------------------------------

std::string batchPrefix(std::int64_t batch) { return fmt::format("b{:03d}.", batch); }

// Builds the log of a single batch. callStatus and mergeCallLogs read these members back by the
// same key names, so a renamed key has to change there too. Empty texts, zero counts and empty
// lists are left out of an entry, which the readers take as the same empty values.
Json buildCallLog(const Spec& spec, const std::vector<CallResult>& results, const Pagination& pagination,
                     const std::optional<Coverage>& coverage, const std::vector<DegradedCall>& degraded,
                     std::int64_t batch, bool keepRaw) {
  Json calls = Json::array();
  for (const CallResult& r : results) {
    // The one cleaned id is used for both call_id and the raw file name below, so an entry and its
    // file name cannot drift apart.
    const std::string id = sanitizeCallID(r.CallID);
    Json e = Json::object();
    e["call_id"] = id;
    if (!r.Dimension.empty()) e["dimension"] = r.Dimension;
    if (!r.MatchLevel.empty()) e["match_level"] = r.MatchLevel;
    e["status"] = r.Status;
    if (!r.Reason.empty()) e["reason"] = r.Reason;
    // The call's own code and message come first, and those of Meta only fill gaps. The two are
    // chosen separately: a call with its own code but no message is logged with that code and the
    // message of Meta.
    const std::string code = r.ErrorCode.empty() ? r.Meta.ErrorCode : r.ErrorCode;
    const std::string msg = r.ErrorMsg.empty() ? r.Meta.ErrorMsg : r.ErrorMsg;
    if (!code.empty()) e["error_code"] = code;
    if (!msg.empty()) e["error_msg"] = msg;
    if (r.ItemCount != 0) e["item_count"] = r.ItemCount;
    if (r.Params.is_object() && !r.Params.empty()) e["params"] = jsonstrict::SortedDeep(r.Params);
    if (!r.BuyerFilters.empty()) e["buyer_filters"] = filtersJSON(r.BuyerFilters);
    if (r.Attempts != 0) e["attempts"] = r.Attempts;
    if (!r.AttemptReasons.empty()) e["attempt_reasons"] = r.AttemptReasons;
    if (r.Fallbacks != 0) e["fallbacks"] = r.Fallbacks;
    if (!r.FallbackType.empty()) e["fallback_type"] = r.FallbackType;
    if (!r.DroppedParams.empty()) e["dropped_params"] = r.DroppedParams;
    // Only the path is recorded, relative and with the batch in it; nothing is written here. Batch
    // 3 with id c1 gives rfq_raw/b003.c1.json. Both conditions must hold, so a call without raw
    // data names no file.
    if (keepRaw && r.HasRawData) e["raw_file"] = (fs::path("rfq_raw") / (batchPrefix(batch) + id + ".json")).string();
    calls.push_back(std::move(e));
  }
  // A dictionary: keys in byte order.
  Json log = Json::object();
  // The assignments below already follow that order, and mergeCallLogs repeats it for the merged
  // log; put a new member at its sorted place in both.
  log["calls"] = std::move(calls);
  // Leaving coverage out is meaningful: as soon as one log has the object, mergeCallLogs judges
  // partial failure by coverage alone and no longer by the status of the calls.
  if (coverage) log["coverage"] = coverageJSON(*coverage);
  if (!degraded.empty()) log["degraded"] = degradedJSON(degraded);
  log["normalized_intent"] = jsonstrict::SortedDeep(spec.NormalizedIntent);
  log["pagination"] = paginationJSON(pagination);
  log["quality_filter"] = spec.QualityFilter;
  log["run_id"] = spec.RunID;
  log["user_query"] = spec.UserQuery;
  return log;
}

// Writes up to three documents of a batch, all or none: a null pointer means that document is not
// wanted. If the call log fails after the other two were written, both are removed again and the
// error is returned.
std::expected<void, errors::Error> writeBatchArtifacts(const std::string& runDir, std::int64_t batch,
                                                          const Json* reportInput, const Json* validation,
                                                          const Json* callLog) {
  const fs::path dir = fs::path(runDir) / kBatchDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(errors::WithErrno(fmt::format("create batch artifacts dir {}: {}", dir.string(), ec.message()), ec));
  std::vector<fs::path> written;
  const std::array<std::tuple<const Json*, const char*, const char*>, 3> docs = {
      {{reportInput, "report_input.json", "report input"},
       {validation, "validation.json", "validation"},
       {callLog, "call_log.json", "call log"}}};
  for (const auto& [doc, suffix, label] : docs) {
    if (doc == nullptr) continue;
    const fs::path path = dir / (batchPrefix(batch) + suffix);
    auto ok = output::WriteJSONFile(path.string(), *doc);
    if (!ok) {
      std::vector<errors::Error> errs = {errors::Wrapf(fmt::format("write batch {}", label), ok.error())};
      // A half batch would be read by later merges: take it back.
      for (const fs::path& done : written) {
        std::error_code rmErr;
        // remove returns false without an error when the file is already gone, so only a removal
        // that really failed is added. The write error stays first in the list.
        if (!fs::remove(done, rmErr) && rmErr && rmErr != std::errc::no_such_file_or_directory) {
          errs.push_back(errors::New(fmt::format("remove partial batch artifact {}: {}", done.string(), rmErr.message())));
        }
      }
      // A lone write error is returned as it is; Join is used only when a removal failed as well.
      return std::unexpected(errs.size() == 1 ? errs.front() : errors::Join(std::move(errs)));
    }
    written.push_back(path);
  }
  return {};
}

// The key comes from the full record, before compactItem shortens it. Items that are not
// displayable are left out, but repeated keys are not: mergeCandidatePools drops and counts those.
std::vector<Candidate> buildCandidates(const std::vector<NormalizedItem>& items, std::int64_t cut) {
  std::vector<Candidate> out;
  for (const auto& i : items) {
    if (i.Displayable) out.push_back({dedupKey(i.Record), compactItem(i.Record, cut)});
  }
  return out;
}

// With no candidates it reports success and writes no file, and the merge then falls back to the
// batch's report input. The folder is not created here; writeBatchArtifacts does that. A failed
// write comes back only as false, without its reason.
bool writeCandidates(const std::string& runDir, std::int64_t batch, const std::vector<Candidate>& candidates) {
  if (candidates.empty()) return true;
  Json items = Json::array();
  for (const auto& c : candidates) items.push_back(Json{{"rfq_key", c.key}, {"item", c.item}});
  const fs::path path = fs::path(runDir) / kBatchDir / (batchPrefix(batch) + "candidates.json");
  return output::WriteJSONFile(path.string(), Json{{"items", std::move(items)}}).has_value();
}

// Used for items read from a report input, which carry no stored key. A url decides alone, so two
// items with the same url are duplicates even if their titles differ. Otherwise the key is the
// first 16 hex digits of a hash, and the two prefixes keep both kinds of key apart.
std::string compactItemDedupKey(const Json& item) {
  if (std::string url = anyString(member(item, "url")); !url.empty()) return "url:" + url;
  std::string text;
  for (const char* key : {"title", "country", "qty", "age", "desc", "qurl"}) {
    // The field name goes into the text with each value, so "a" as title and "a" as country do not
    // give the same hash. Changing the fields or their order changes the key.
    text += fmt::format("{}={};", key, textForm(member(item, key)));
  }
  return "compact_hash:" + strutil::SHA256Hex(text).substr(0, 16);
}

// Returns the distinct candidates of all batches and the number of repeats. The first holder of a
// key wins, and extra comes last. Batch 1 with A and B, batch 2 with B and C, and extra with C and
// D give the pool A, B, C, D and 2 repeats.
std::pair<std::vector<Candidate>, std::int64_t> mergeCandidatePools(const std::string& runDir,
                                                                          const std::vector<Candidate>& extra) {
  std::vector<Candidate> pool;
  std::set<std::string> taken;
  std::int64_t dups = 0;
  auto take = [&](std::string key, Json item) {
    // The set takes a copy of the key here, before the key is moved into the pool; with the steps
    // swapped the set would see a moved-from string.
    if (!taken.insert(key).second) {
      ++dups;
      return;
    }
    pool.push_back({std::move(key), std::move(item)});
  };
  const std::vector<std::string> names = batchEntries(runDir);
  const std::set<std::string> nameSet(names.begin(), names.end());
  const std::string candSuffix = ".candidates.json";
  const std::string reportSuffix = ".report_input.json";
  for (const std::string& name : names) {
    const fs::path path = fs::path(runDir) / kBatchDir / name;
    if (name.ends_with(candSuffix)) {
      auto doc = readJSONFile(path);
      if (!doc) continue;
      if (const Json* items = member(*doc, "items"); items != nullptr && items->is_array()) {
        for (const Json& c : *items) {
          if (!c.is_object()) continue;
          const Json* item = member(c, "item");
          // An entry without a text rfq_key gets the key "", so a second one like it counts as a
          // repeat. A missing item is kept as null.
          take(textOf(c, "rfq_key"), item != nullptr ? *item : Json());
        }
      }
    } else if (name.ends_with(reportSuffix)) {
      // Swaps the ending to find the sibling: b002.report_input.json becomes b002.candidates.json.
      // When that name exists the report input is passed over, since reading both would offer the
      // items of one batch twice.
      const std::string candidates = name.substr(0, name.size() - std::string("report_input.json").size()) + "candidates.json";
      if (nameSet.contains(candidates)) continue;
      auto doc = readJSONFile(path);
      if (!doc) continue;
      if (const Json* items = member(*doc, "items"); items != nullptr && items->is_array()) {
        for (const Json& item : *items) take(compactItemDedupKey(item), item);
      }
    }
  }
  for (const auto& c : extra) take(c.key, c.item);
  return {std::move(pool), dups};
}

// Sums the validation records of the batches. displayable and selected come from the caller's
// merged pool instead, because adding the batch figures would count an item found in two batches
// twice. current stands in for the counts only when no record could be read.
Validation mergeValidations(const std::string& runDir, std::int64_t displayable, std::int64_t selected,
                                  const Selection& selection, bool partialFailure, bool coverageKnown,
                                  const Validation* current) {
  std::vector<Validation> records;
  for (const fs::path& path : batchFiles(runDir, ".validation.json")) {
    auto doc = readJSONFile(path);
    if (doc && doc->is_object()) records.push_back(validationFromJSON(*doc));
  }
  Validation m;
  bool anyPartial = false;
  if (!records.empty()) {
    BuyerFilterTable diags;
    std::map<std::string, BuyerSignalTruncation> truncs;
    for (const Validation& r : records) {
      m.RawItemCount += r.RawItemCount;
      m.FilteredByQuality += r.FilteredByQuality;
      m.FilteredByBuyer += r.FilteredByBuyer;
      m.DuplicateCount += r.DuplicateCount;
      m.InvalidCount += r.InvalidCount;
      // A reason not seen before starts at 0: a 2 from one batch, then a 1 and b 3 from the next,
      // give a 3 and b 3.
      for (const auto& [k, n] : r.InvalidReasons) m.InvalidReasons[k] += n;
      m.HasRelaxedResult = m.HasRelaxedResult || r.HasRelaxedResult;
      anyPartial = anyPartial || r.HasPartialFailure;
      for (const auto& d : r.BuyerFilters) diags.add(d);
      for (const auto& t : r.BuyerSignalTruncations) {
        auto& e = truncs[t.Field];
        e.Field = t.Field;
        e.Original += t.Original;
        e.Kept += t.Kept;
        e.Overlong += t.Overlong;
      }
    }
    diags.result(m);
    // Walks a std::map, so the rows come out in the order of their field names and not in the
    // order of the batches.
    for (const auto& [k, t] : truncs) m.BuyerSignalTruncations.push_back(t);
  } else if (current != nullptr) {
    m = *current;
  }
  m.DisplayableCount = displayable;
  m.SelectedCount = selected;
  // partialFailure was worked out from the merged coverage, which knows when a later batch
  // completed a call. The flags of single batches must not be mixed in: one set in batch 1 would
  // outlast the recovery in batch 2.
  if (coverageKnown) {
    m.HasPartialFailure = partialFailure;
  } else {
    // Without coverage nothing shows a recovery, so one sign of failure from the logs, the current
    // batch or a stored record is enough.
    m.HasPartialFailure = partialFailure || (current != nullptr && current->HasPartialFailure) || anyPartial ||
                          (records.empty() && m.HasPartialFailure);
  }
  // Both branches set all four members, because m may be a copy of current and still hold the
  // truncation of that one batch. What counts here is the cut of the merged selection.
  if (selection.truncated) {
    m.Truncated = true;
    m.DroppedCount = selection.dropped;
    m.TruncatedBy = selection.limitName;
    m.TruncationHint = truncationHint(selection.limitName);
  } else {
    m.Truncated = false;
    m.DroppedCount = 0;
    m.TruncatedBy.clear();
    m.TruncationHint.clear();
  }
  return m;
}

namespace {

// What is known of one call after the logs read so far. itemsGot only adds up, while the other
// members follow the latest entry.
struct FoldState {
  std::string dimension, reason;
  std::int64_t pagesFailed = 0, itemsGot = 0;
  bool incomplete = false;
};

// Folds the coverage of one log into the states, later logs over earlier ones. If c1 is incomplete
// with 2 failed pages and 5 items, and a later log has it complete with 7 items, it ends complete
// with 12 items and 0 failed pages.
void foldCoverageEntries(const Json& coverage, std::vector<std::string>& order, std::map<std::string, FoldState>& states) {
  auto fold = [&](const Json* list, bool complete) {
    if (list == nullptr || !list->is_array()) return;
    for (const Json& e : *list) {
      CoverageEntry entry;
      (void)jsonstrict::fields::Decode<RfqaReading>(e, entry);
      // Tested before the next line, because operator[] creates the entry. order keeps first-seen
      // order, which the map, sorted by id, would lose.
      if (!states.contains(entry.CallID)) order.push_back(entry.CallID);
      FoldState& s = states[entry.CallID];
      s.dimension = entry.Dimension;
      s.itemsGot += entry.ItemsGot;
      if (complete) {
        s.incomplete = false;
        s.reason.clear();
        s.pagesFailed = 0;
      } else {
        s.incomplete = true;
        s.reason = entry.Reason;
        // Failed pages add up over logs as long as the call stays incomplete; a complete entry
        // sets them back to 0.
        s.pagesFailed += entry.PagesFailed;
      }
    }
  };
  // The complete list goes first, so an id that stands in both lists of one log ends as
  // incomplete.
  fold(member(coverage, "complete"), true);
  fold(member(coverage, "incomplete"), false);
}

// Keeps a later log with a blank intent from wiping the one found earlier. false and 0 are values
// here, not empty.
bool emptyValue(const Json* v) {
  if (v == nullptr || v->is_null()) return true;
  if ((v->is_object() || v->is_array()) && v->empty()) return true;
  return v->is_string() && v->get_ref<const std::string&>().empty();
}

}  // namespace

// Merges the logs in batch order. The last non-empty run id, query, intent and stop reason win,
// quality_filter is true if one log says so, and the calls are strung together. The result holds
// the full log for the file and the short statuses for the output.
MergedDiagnostics mergeCallLogs(const std::string& runDir, const Json* current, std::int64_t budget,
                                      std::int64_t callsUsed, std::string_view override) {
  std::vector<Json> logs;
  for (const fs::path& path : batchFiles(runDir, ".call_log.json")) {
    auto doc = readJSONFile(path);
    if (doc && doc->is_object()) logs.push_back(std::move(*doc));
  }
  // The current log is used only when no log could be read from disk; adding it to stored ones
  // could count the calls of its batch twice.
  if (logs.empty() && current != nullptr && current->is_object()) logs.push_back(*current);

  MergedDiagnostics m;
  std::string runID;
  std::string userQuery;
  Json intent;
  bool quality = false;
  Json calls = Json::array();
  Json statuses = Json::array();
  std::int64_t largestMax = 0;
  std::vector<std::string> coverageOrder;
  std::map<std::string, FoldState> coverageStates;
  std::set<std::string> degradedKeys;
  for (const Json& log : logs) {
    if (std::string v = textOf(log, "run_id"); !v.empty()) runID = v;
    if (std::string v = textOf(log, "user_query"); !v.empty()) userQuery = v;
    if (const Json* v = member(log, "normalized_intent"); !emptyValue(v)) intent = *v;
    quality = quality || boolOf(log, "quality_filter");
    if (const Json* p = member(log, "pagination"); p != nullptr && p->is_object()) {
      const Pagination page = paginationFromJSON(*p);
      // The target follows the last pagination read, even when it is 0, while the calls add up:
      // logs with 4 of 10 and 3 of 8 calls give 7 actual calls and a largest maximum of 10.
      m.pagination.TargetCount = page.TargetCount;
      m.pagination.ActualCalls += page.ActualCalls;
      if (!page.StoppedReason.empty()) m.pagination.StoppedReason = page.StoppedReason;
      largestMax = std::max(largestMax, page.MaxCalls);
    }
    if (const Json* list = member(log, "calls"); list != nullptr && list->is_array()) {
      for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        calls.push_back(entry);
        statuses.push_back(callStatus(entry));
        const std::string status = textOf(entry, "status");
        const std::string reason = textOf(entry, "reason");
        // A provisional verdict from single calls. Empty results and calls skipped for budget are
        // not failures. It stands only if no log has coverage; otherwise it is decided anew
        // further down.
        if (status != "ok" && !isEmptyResultCode(reason) && !isBudgetSkipCode(reason)) m.partialFailure = true;
      }
    }
    if (const Json* cov = member(log, "coverage"); cov != nullptr && cov->is_object()) {
      m.coverageKnown = true;
      foldCoverageEntries(*cov, coverageOrder, coverageStates);
    }
    if (const Json* list = member(log, "degraded"); list != nullptr && list->is_array()) {
      for (const Json& d : *list) {
        DegradedCall call;
        (void)jsonstrict::fields::Decode<RfqaReading>(d, call);
        // Logs may repeat the same fallback, and one disclosure is enough. The parameters actually
        // sent are not part of the key, so of two entries differing only there the first is kept.
        // The key is built before call is moved away.
        const std::string key = call.CallID + "|" + call.FallbackType + "|" + strutil::Join(call.DroppedParams, ",");
        if (!degradedKeys.insert(key).second) continue;
        m.degraded.push_back(std::move(call));
      }
    }
  }
  // A positive budget is the limit of the whole run and replaces the largest maximum found in the
  // logs.
  m.pagination.MaxCalls = budget > 0 ? budget : largestMax;
  if (!override.empty()) m.pagination.StoppedReason = std::string(override);
  // The larger figure is taken, not the sum: 7 logged calls and 9 used give 9.
  m.pagination.ActualCalls = std::max(m.pagination.ActualCalls, callsUsed);
  if (!coverageOrder.empty()) {
    Coverage cov;
    for (const std::string& id : coverageOrder) {
      const FoldState& s = coverageStates[id];
      if (s.incomplete) {
        cov.Incomplete.push_back({id, s.dimension, s.reason, s.pagesFailed, s.itemsGot});
      } else {
        cov.Complete.push_back({id, s.dimension, "", 0, s.itemsGot});
      }
    }
    m.coverage = std::move(cov);
  }
  // Coverage replaces the verdict from the calls, since a call that failed once may have been
  // completed later. Entries skipped for budget do not count, and coverage with no entries means
  // no partial failure.
  if (m.coverageKnown) {
    m.partialFailure = false;
    if (m.coverage) {
      for (const auto& e : m.coverage->Incomplete) {
        if (!isBudgetSkipCode(e.Reason)) m.partialFailure = true;
      }
    }
  }
  // Without calls this is null and not [], in the output as well as in the merged log.
  m.calls = calls.empty() ? Json() : statuses;
  Json log = Json::object();
  log["calls"] = calls.empty() ? Json() : calls;
  if (m.coverage) log["coverage"] = coverageJSON(*m.coverage);
  if (!m.degraded.empty()) log["degraded"] = degradedJSON(m.degraded);
  log["normalized_intent"] = intent;
  log["pagination"] = paginationJSON(m.pagination);
  log["quality_filter"] = quality;
  log["run_id"] = runID;
  log["user_query"] = userQuery;
  m.callLog = std::move(log);
  return m;
}

// The short summary for rendering, with its keys set in byte order. That is why the truncation
// members are split up: dropped comes first, and trunc_by goes before truncated because "_" sorts
// before "a". limit appears only when a display limit was given.
Json reportInputJSON(const Validation& v, const Json& items, const WorkflowOptions& options) {
  Json summary = Json::object();
  if (v.Truncated) summary["dropped"] = v.DroppedCount;
  summary["dup"] = v.DuplicateCount;
  if (v.HasRelaxedResult) summary["has_relaxed_result"] = true;
  if (options.DisplayLimit > 0) summary["limit"] = options.DisplayLimit;
  summary["raw"] = v.RawItemCount;
  summary["selected"] = v.SelectedCount;
  if (v.Truncated) {
    summary["trunc_by"] = v.TruncatedBy;
    summary["truncated"] = true;
  }
  summary["valid"] = v.DisplayableCount;
  Json out = Json::object();
  out["items"] = items;
  out["summary"] = std::move(summary);
  return out;
}

// Merges everything in the run directory and writes the three merged documents. The selection and
// the merged logs must come before the validation, which takes the cut and the partial failure
// from them. A failed write returns at once and leaves the documents already written in place.
std::expected<Finalized, errors::Error> finalizeMergedRFQArtifacts(const std::string& runDir,
                                                                         const std::vector<Candidate>* extra,
                                                                         const Json* callLog,
                                                                         const Validation* currentValidation,
                                                                         std::int64_t budget,
                                                                         std::int64_t callsUsed,
                                                                         std::string_view override,
                                                                         const WorkflowOptions& options) {
  Finalized f;
  auto [pool, dups] = mergeCandidatePools(runDir, extra != nullptr ? *extra : std::vector<Candidate>{});
  std::vector<NormalizedItem> items;
  // Marked displayable without a new check, because buildCandidates let only displayable items
  // into the pool. The size of the pool therefore serves as the displayable count below.
  for (auto& c : pool) items.push_back({c.item, true, {}, {}});
  Selection selection = selectItems(items, options);
  for (const auto& i : selection.items) f.selected.push_back(i.Record);
  f.diagnostics = mergeCallLogs(runDir, callLog, budget, callsUsed, override);
  if (options.TargetCountCapped) {
    applyCappedTarget(f.diagnostics.pagination, options);
    // The merged log was built before the capped target was applied, so its pagination is written
    // again; otherwise the call log file and the search output would disagree.
    if (f.diagnostics.callLog.is_object()) f.diagnostics.callLog["pagination"] = paginationJSON(f.diagnostics.pagination);
  }
  f.validation = mergeValidations(runDir, static_cast<std::int64_t>(pool.size()),
                                     static_cast<std::int64_t>(f.selected.size()), selection,
                                     f.diagnostics.partialFailure, f.diagnostics.coverageKnown,
                                     currentValidation);
  // The batch records hold the repeats found within batches, and the merge adds those found across
  // them: 3 and 2 give 5. This has to follow the assignment above, which sets the whole record.
  f.validation.DuplicateCount += dups;
  Json selectedItems = Json::array();
  for (const Json& i : f.selected) selectedItems.push_back(i);
  const fs::path dir(runDir);
  f.reportInputPath = (dir / "rfq_report_input.json").string();
  if (auto w = output::WriteJSONFile(f.reportInputPath, reportInputJSON(f.validation, selectedItems, options)); !w) {
    return std::unexpected(errors::Wrapf("write report_input", w.error()));
  }
  if (auto w = output::WriteJSONFile((dir / "rfq_validation.json").string(), validationAsJSON(f.validation)); !w) {
    return std::unexpected(errors::Wrapf("write validation", w.error()));
  }
  if (auto w = output::WriteJSONFile((dir / "rfq_call_log.json").string(), f.diagnostics.callLog); !w) {
    return std::unexpected(errors::Wrapf("write call_log", w.error()));
  }
  f.renderPlan = buildRenderPlan(f.selected.size(), runDir);
  return f;
}

// Picks the reason shown when nothing was selected. Without a partial failure the caller's default
// stands. With coverage, the first incomplete entry that has a reason other than an empty result
// decides.
std::string resolveEmptyOutputReason(std::string_view defaultReason, const MergedDiagnostics& d) {
  if (!d.partialFailure) return std::string(defaultReason);
  if (d.coverageKnown && d.coverage) {
    for (const auto& e : d.coverage->Incomplete) {
      if (!e.Reason.empty() && !isEmptyResultCode(e.Reason)) return e.Reason;
    }
    // Does not go on to the call statuses: they may still show failures that coverage knows to be
    // made good.
    return std::string(defaultReason);
  }
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::string, std::string>> last;
  if (d.calls.is_array()) {
    for (const Json& s : d.calls) {
      const std::string id = textOf(s, "call_id");
      if (!last.contains(id)) order.push_back(id);
      // Later entries overwrite earlier ones, so a call that failed and then came back ok in a
      // later batch gives no reason. order keeps the search below in first-seen order.
      last[id] = {textOf(s, "status"), textOf(s, "reason")};
    }
  }
  for (const std::string& id : order) {
    const auto& [status, reason] = last[id];
    if (status != "ok" && !reason.empty() && !isEmptyResultCode(reason)) return reason;
  }
  return std::string(defaultReason);
}

// Builds the document the search prints. Whether an item was selected decides most of its shape;
// the keys for file, plan, items and next action are present either way, so a reader need not test
// for them.
Json searchOutputJSON(const std::string& runID, const std::string& runDir, std::int64_t batch,
                         const Finalized& f, const WorkflowOptions& options, bool drift,
                         std::string_view defaultReason) {
  const std::size_t n = f.selected.size();
  Json data = Json::object();
  data["run_id"] = runID;
  data["run_dir"] = runDir;
  if (batch != 0) data["batch_num"] = batch;
  if (n > 0) {
    data["report_input_file"] = f.reportInputPath;
    data["render_plan"] = f.renderPlan;
  } else {
    // With nothing selected the path is null although the merged file was written, and the plan
    // keeps its keys with blank values.
    data["report_input_file"] = nullptr;
    data["render_plan"] = Json{{"display_mode", ""},
                               {"selected_count", 0},
                               {"main_table_limit", 0},
                               {"full_report_required", false},
                               {"full_report_path", nullptr}};
  }
  data["validation"] = validationAsJSON(f.validation);
  data["pagination"] = paginationJSON(f.diagnostics.pagination);
  data["calls"] = f.diagnostics.calls;
  if (f.diagnostics.coverage) data["coverage"] = coverageJSON(*f.diagnostics.coverage);
  if (!f.diagnostics.degraded.empty()) data["degraded"] = degradedJSON(f.diagnostics.degraded);
  if (drift) data["condition_drift"] = true;
  if (!options.SpecWarnings.empty()) data["spec_warnings"] = options.SpecWarnings;
  // The limit itself still counts as inline: with a limit of 5, five items are listed and six are
  // left to the file. A limit of 0 keeps items out of the output.
  const bool inlined = n > 0 && static_cast<std::int64_t>(n) <= options.InlineLimit;
  if (inlined) {
    Json items = Json::array();
    for (const Json& i : f.selected) items.push_back(i);
    data["items"] = std::move(items);
  } else {
    data["items"] = nullptr;
  }
  data["items_mode"] = n == 0 ? "" : (inlined ? "inline" : "file_only");
  data["next_action"] = n == 0 ? "" : "render with RFQ response template";
  Json out = Json::object();
  // Success means that something can be shown. A run with a partial failure but at least one item
  // still succeeds; the failure then shows in validation and coverage.
  out["success"] = n > 0;
  out["data"] = std::move(data);
  if (n == 0) {
    const std::string reason = resolveEmptyOutputReason(defaultReason, f.diagnostics);
    // The message tells a search that found nothing from one that broke off, and follows the
    // resolved reason, not the default passed in.
    out["error"] = Json{{"reason", reason},
                        {"message", isEmptyResultCode(reason) ? "No displayable RFQ items found"
                                                                 : "RFQ search did not complete successfully"}};
  }
  return out;
}

}  // namespace sellbox::app::rfq
