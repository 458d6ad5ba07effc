// The run state shared by the invocations of one run directory, and the
// canonical keys of query conditions, calls and pages.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/rfq/reasons.hpp"
#include "app/rfq/search.hpp"
#include "jsonstrict/json.hpp"
#include "output/files.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::rfq {
namespace {

// Absent, null and non-integer members all read as 0, so this cannot tell a missing count from a
// real zero. loadRunState therefore validates its counts first and calls this afterwards.
std::int64_t intOr(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_number_integer() ? anyInt(*v) : 0;
}

// A null inside a list becomes "<nil>", while a bare null in canonicalText is "null". Nested
// containers take the textForm shape, so {"z":1} inside a list reads map[z:1] and not z:1, as it
// would elsewhere.
std::string elementText(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_array() || v.is_object()) return textForm(v);
  return canonicalText(v);
}

}  // namespace

// This text feeds the hashed keys kept in the run state. A change to any branch makes stored keys
// stop matching, and an unchanged query then looks like a new one.
std::string canonicalText(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Whole doubles print as integers, so 20.0 and 20 give the same key. The range test must come
    // before the cast, which is undefined outside int64; the upper bound is exclusive because 2^63
    // itself does not fit.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
    return textForm(v);
  }
  if (v.is_object()) {
    std::string out;
    for (const std::string& key : jsonstrict::SortedKeys(v)) out += key + ":" + canonicalText(v.at(key)) + ",";
    return out;
  }
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const Json& e : v) parts.push_back(elementText(e));
    // Sorting makes the order of list elements irrelevant: [2,1] and [1,2] both give "1,2,". The
    // order is by text, so 10 comes before 9, which is enough because the result is compared for
    // equality and not shown as a ranking.
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const std::string& p : parts) out += p + ",";
    return out;
  }
  return textForm(v);  // integers and number literals
}

// The key is the first 16 hex digits of the hash. Params that are not an object give an empty key,
// which the drift check and the key recording skip; an empty object still gets a key of its own.
std::string canonicalQueryKey(const Json& params) {
  if (!params.is_object()) return {};
  std::string text;
  for (const std::string& key : jsonstrict::SortedKeys(params)) {
    // All pages of one query must share a key, so paging is left out here; pageStatusKey adds the
    // page number back where it matters.
    if (key == "pageNum" || key == "pageSize" || key == "language") continue;
    text += key + "=" + canonicalText(params.at(key)) + ";";
  }
  return strutil::SHA256Hex(text).substr(0, 16);
}

// Without filters the result equals the plain query key. With filters, the query key and the
// sorted filters are hashed again, so the same filters given in another order yield the same key.
std::string canonicalCallKey(const Json& params, const std::vector<BuyerFilter>& filters) {
  const std::string query = canonicalQueryKey(params);
  if (filters.empty()) return query;
  std::vector<BuyerFilter> sorted = filters;
  std::stable_sort(sorted.begin(), sorted.end(), [](const BuyerFilter& a, const BuyerFilter& b) {
    if (a.Field != b.Field) return a.Field < b.Field;
    if (a.Op != b.Op) return a.Op < b.Op;
    return anyString(a.Value) < anyString(b.Value);
  });
  std::string text = query + "|";
  for (const BuyerFilter& f : sorted) text += f.Field + ":" + f.Op + ":" + canonicalText(f.Value) + ";";
  return strutil::SHA256Hex(text).substr(0, 16);
}

// An absent or zero pageNum counts as page 1, so a call that leaves the page out and one that asks
// for page 1 share an entry.
std::string pageStatusKey(const CallResult& r) {
  std::int64_t page = anyInt(member(r.Params, "pageNum"));
  if (page == 0) page = 1;
  return fmt::format("{}|{}", canonicalCallKey(r.Params, r.BuyerFilters), page);
}

// Drift means a call whose key no earlier invocation recorded. Leaving out a recorded call is not
// drift, and before the first settled invocation there is nothing to compare with. Run this before
// recordQueryKeys, which would add the new keys and hide the difference.
bool checkConditionDrift(const RunState& state, const Spec& spec) {
  if (state.Invocations == 0) return false;
  for (const CallSpec& c : spec.Calls) {
    const std::string key = canonicalCallKey(c.Params, c.BuyerFilters);
    if (!key.empty() && std::find(state.QueryKeys.begin(), state.QueryKeys.end(), key) == state.QueryKeys.end()) {
      return true;
    }
  }
  return false;
}

void recordQueryKeys(RunState& state, const Spec& spec) {
  for (const CallSpec& c : spec.Calls) {
    const std::string key = canonicalCallKey(c.Params, c.BuyerFilters);
    // The search also sees keys appended earlier in this loop, so two equal calls in one spec are
    // stored once.
    if (!key.empty() && std::find(state.QueryKeys.begin(), state.QueryKeys.end(), key) == state.QueryKeys.end()) {
      state.QueryKeys.push_back(key);
    }
  }
}

void updatePageStatus(RunState& state, const std::vector<CallResult>& results) {
  for (const CallResult& r : results) {
    // Assignment overwrites, so the latest result for a page wins, both within this list and over
    // what was loaded. Pages not in the list keep their old status.
    state.PageStatus[pageStatusKey(r)] = r.Status == "ok" ? std::string("ok") : "failed:" + r.Reason;
  }
}

std::expected<RunState, errors::Error> loadRunState(const std::string& runDir) {
  const std::string path = (std::filesystem::path(runDir) / kRunStateFile).string();
  // The file holds the run's call budget: one that cannot be read is refused,
  // never taken for a fresh run, which would spend a new budget.
  auto damaged = [&path](std::string_view why, errors::Error cause = {}) {
    return errors::NewValidation(
        fmt::format("rfq run state {} cannot be used: {}", path, why),
        {errors::WithReason(reasons::kRunStateDamaged),
         errors::WithHint(fmt::format("Restore {} from the run's last good state, or move it away to start the run "
                                      "directory over with a new budget; it is not reset automatically.",
                                      path)),
         errors::WithDetails(Json{{"path", path}}), errors::WithCause(std::move(cause))});
  };
  // The program's own file: a link planted there is refused by name, not read.
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput, .refuseLinks = true});
  if (!bytes) {
    // Only a refusal of kind Missing means a fresh run. Errors of any other type leave the pointer
    // null and fall through to the damaged state.
    const auto* refusal = errors::As<pathutils::InputRefusal>(bytes.error());
    if (refusal != nullptr && refusal->kind == pathutils::InputRefusal::Kind::Missing) return RunState{};
    return std::unexpected(damaged(pathutils::InputFailureText(bytes.error()), bytes.error()));
  }
  auto decoded = jsonstrict::Decode(*bytes);
  if (!decoded) return std::unexpected(damaged(fmt::format("not JSON ({})", decoded.error().message)));
  if (!decoded->is_object()) return std::unexpected(damaged("not a JSON object"));
  const Json& doc = *decoded;
  // Every count the writer always writes must be there, a whole number and
  // not negative; calls_reserved is left out once a batch settled.
  for (const char* key : {"budget", "calls_used", "calls_reserved", "next_batch", "invocations"}) {
    // These checks must precede the reads below, since intOr would turn a missing or mistyped
    // calls_used into 0 and hand the spent budget back.
    const Json* v = member(doc, key);
    const bool optional = std::string_view(key) == "calls_reserved";
    if (v == nullptr || v->is_null()) {
      if (optional) continue;
      return std::unexpected(damaged(fmt::format("\"{}\" is missing", key)));
    }
    if (!v->is_number_integer()) return std::unexpected(damaged(fmt::format("\"{}\" is not an integer", key)));
    // next_batch may be zero or negative here because it is raised to 1 at the end.
    if (std::string_view(key) != "next_batch" && anyInt(*v) < 0) {
      return std::unexpected(damaged(fmt::format("\"{}\" is negative", key)));
    }
  }
  RunState s;
  s.Budget = intOr(doc, "budget");
  s.CallsUsed = intOr(doc, "calls_used");
  s.CallsReserved = intOr(doc, "calls_reserved");
  s.NextBatch = intOr(doc, "next_batch");
  s.Invocations = intOr(doc, "invocations");
  // saveRunState leaves out query_keys and page_status when they are empty, so their absence is
  // normal; a wrong type is still refused.
  if (const Json* keys = member(doc, "query_keys"); keys != nullptr && !keys->is_null()) {
    if (!keys->is_array()) return std::unexpected(damaged("\"query_keys\" is not a list"));
    for (const Json& k : *keys) {
      if (!k.is_string()) return std::unexpected(damaged("\"query_keys\" holds a value that is not text"));
      s.QueryKeys.push_back(k.get<std::string>());
    }
  }
  if (const Json* ps = member(doc, "page_status"); ps != nullptr && !ps->is_null()) {
    if (!ps->is_object()) return std::unexpected(damaged("\"page_status\" is not an object"));
    for (auto it = ps->begin(); it != ps->end(); ++it) {
      if (!it.value().is_string()) return std::unexpected(damaged("\"page_status\" holds a value that is not text"));
      s.PageStatus[it.key()] = it.value().get<std::string>();
    }
  }
  if (s.NextBatch <= 0) s.NextBatch = 1;
  return s;
}

std::expected<void, errors::Error> saveRunState(const std::string& runDir, const RunState& s) {
  Json doc = Json::object();
  doc["budget"] = s.Budget;
  doc["calls_used"] = s.CallsUsed;
  // What is left out here must stay optional in loadRunState, or a state that was just saved would
  // be refused on the next load.
  if (s.CallsReserved != 0) doc["calls_reserved"] = s.CallsReserved;
  doc["next_batch"] = s.NextBatch;
  doc["invocations"] = s.Invocations;
  if (!s.QueryKeys.empty()) doc["query_keys"] = s.QueryKeys;
  if (!s.PageStatus.empty()) {
    Json ps = Json::object();
    for (const auto& [k, v] : s.PageStatus) ps[k] = v;
    doc["page_status"] = std::move(ps);
  }
  auto written = output::WriteJSONFile((std::filesystem::path(runDir) / kRunStateFile).string(), doc);
  if (!written) return std::unexpected(written.error());
  return {};
}

// NextBatch has already moved past the batch that reserved the calls, so the unsettled batch is
// NextBatch - 1. The change is made in memory; the caller has to save it.
void recountUnsettledReservation(const std::string& runDir, RunState& state) {
  if (state.CallsReserved <= 0) return;
  const std::int64_t batch = state.NextBatch - 1;
  std::int64_t made = 0;
  // A ledger that cannot be read counts as no calls made, and the whole reservation is released.
  if (auto text = pathutils::ReadFile(pathutils::JoinPath(runDir, kCallLedgerFile))) {
    const std::string mark = std::to_string(batch);
    for (const std::string& line : strutil::Split(*text, "\n")) {
      // Whole lines are compared, so a line "13" does not count for batch 3.
      if (line == mark) ++made;
    }
  }
  // The cap keeps one batch from being charged more than it reserved.
  state.CallsUsed += std::min(made, state.CallsReserved);
  state.CallsReserved = 0;
}

ToolCaller ledgerCalls(const std::string& runDir, std::int64_t batch, ToolCaller call) {
  // The path and the line are captured by value, so the returned caller does not depend on the
  // arguments staying alive. The batch must be the number recountUnsettledReservation will look
  // for.
  return [path = pathutils::JoinPath(runDir, kCallLedgerFile), line = fmt::format("{}\n", batch),
          call = std::move(call)](const ctx::Context& context, const Json& params) {
    // One short append: whole even among concurrent calls, and kept by the
    // kernel when the process is killed. A failed append only loses the count.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      (void)pathutils::WriteAll(fd, line);
      ::close(fd);
    }
    // The call follows the append, so one that is cut off by a kill has already been counted.
    return call(context, params);
  };
}

void dropCallLedger(const std::string& runDir) {
  (void)::unlink(pathutils::JoinPath(runDir, kCallLedgerFile).c_str());
}

std::expected<void, errors::Error> settleAndWriteBatchArtifacts(const std::string& runDir, std::int64_t batch,
                                                                    RunState& state, std::int64_t callsMade,
                                                                    const std::vector<CallResult>& results,
                                                                    const Json& reportInput, const Json& validation,
                                                                    const Json& callLog) {
  // The charge is the caller's own count, not the ledger's; the ledger serves the case where this
  // function is never reached.
  state.CallsUsed += callsMade;
  state.CallsReserved = 0;
  state.Invocations += 1;
  updatePageStatus(state, results);
  // The state is saved before the ledger goes. If the save fails, the ledger remains for a
  // recount; if the process dies just after it, the reservation on disk is gone and leftover lines
  // are not counted.
  if (auto saved = saveRunState(runDir, state); !saved) {
    return std::unexpected(errors::Wrapf("settle rfq run state before publishing batch", saved.error()));
  }
  dropCallLedger(runDir);
  // When this write fails the calls stay charged, since the settled state is already on disk.
  if (auto written = writeBatchArtifacts(runDir, batch, &reportInput, &validation, &callLog); !written) {
    return std::unexpected(errors::Wrapf(
        fmt::format("persist rfq batch artifacts after settling {} calls", callsMade), written.error()));
  }
  return {};
}

}  // namespace sellbox::app::rfq
