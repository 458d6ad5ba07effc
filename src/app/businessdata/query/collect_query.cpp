// Collects a focused business-data query page by page: each saved local query page is checked against the frozen
// plan and query and appended to a collection state file; a truncated page answers with the next call by offset,
// the last one builds the fact brief. The state is durable between calls and bound to the query's hash: a page
// must keep the first page's snapshots and columns, and a page already collected is refused.
#include "app/businessdata/query/collect_query.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "app/businessdata/files.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/query_profiles.hpp"
#include "app/businessdata/query/query_result.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/workspace.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

// The message is for people; the subreason is what tells the refusals in this file apart, so each
// kind of refusal passes its own.
errors::Error bdcqFail(std::string message, std::string subreason) {
  return invalidBusinessDataParameter(std::move(message), std::move(subreason));
}

// Starts from an explicit array, so an empty list is written as [] and not as null.
jsonstrict::Value bdcqStrings(const std::vector<std::string>& values) {
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

jsonstrict::Value bdcqPages(const std::vector<QueryCollectionPage>& pages) {
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const auto& page : pages) out.push_back(queryCollectionPageJSON(page));
  return out;
}

// --- strict field readers; a null value counts as absent ---------------------------

std::expected<void, errors::Error> bdcqReadCount(const jsonstrict::Value& object, const char* key,
                                                 std::int64_t& out) {
  // A missing key leaves out untouched, so the caller's starting value stands. For a present key,
  // 3 is accepted while 3.0, -1 and "3" are refused.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return std::unexpected(errors::New(fmt::format("field {} must be a non-negative integer", key)));
  }
  out = it->get<std::int64_t>();
  return {};
}

std::expected<void, errors::Error> bdcqReadBool(const jsonstrict::Value& object, const char* key, bool& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_boolean()) return std::unexpected(errors::New(fmt::format("field {} must be a boolean", key)));
  out = it->get<bool>();
  return {};
}

std::expected<void, errors::Error> bdcqReadTexts(const jsonstrict::Value& object, const char* key,
                                                 std::vector<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_array()) return std::unexpected(errors::New(fmt::format("field {} must be an array", key)));
  // Gathers into a local list, so one bad item leaves the caller's list as it was, and a good
  // array replaces that list instead of adding to it.
  std::vector<std::string> values;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(errors::New(fmt::format("field {} must hold strings", key)));
    values.push_back(item.get<std::string>());
  }
  out = std::move(values);
  return {};
}

// Reads back what queryCollectionPageJSON writes. Unknown keys are refused, so a key added to the
// writer must be added to this list too, or saved states stop loading.
std::expected<QueryCollectionPage, errors::Error> bdcqDecodePage(const jsonstrict::Value& value) {
  auto known =
      refuseUnknownKeys(value, {"path", "offset", "row_count", "evidence_id", "result_hash", "truncated"});
  if (!known) return std::unexpected(known.error());
  QueryCollectionPage page;
  // The braced list runs every reader, left to right, before the loop starts. The loop then
  // reports the first failure in that order.
  for (auto step : {readBusinessDataText(value, "path", page.Path), bdcqReadCount(value, "offset", page.Offset),
                    bdcqReadCount(value, "row_count", page.RowCount),
                    readBusinessDataText(value, "evidence_id", page.EvidenceID),
                    readBusinessDataText(value, "result_hash", page.ResultHash),
                    bdcqReadBool(value, "truncated", page.Truncated)}) {
    if (!step) return std::unexpected(errors::Wrapf("pages", step.error()));
  }
  return page;
}

// Trimmed, blanks and repeats dropped, ascending by bytes: two pages read
// from the same snapshots compare equal whatever order the host lists them in.
std::vector<std::string> bdcqSnapshotSet(const std::vector<std::string>& ids) {
  // The set both sorts and removes repeats: " b", "a", "b" and "" come out as "a", "b".
  std::set<std::string> unique;
  for (const auto& id : ids) {
    std::string trimmed = strutil::Trim(id);
    if (!trimmed.empty()) unique.insert(std::move(trimmed));
  }
  return {unique.begin(), unique.end()};
}

std::expected<QueryProfile, errors::Error> bdcqProfile(const QueryRequest& request) {
  auto profiles = queryProfiles();
  const auto found = profiles.find(strutil::Trim(request.Profile));
  if (found == profiles.end()) {
    return std::unexpected(bdcqFail("query profile is unsupported", "query_profile_invalid"));
  }
  // profiles is a local copy of the table, so the entry can be moved out of it without harming
  // anything shared.
  return std::move(found->second);
}

// Existing state decoded over `state`; absence leaves `state` as it is.
std::expected<void, errors::Error> bdcqLoadState(const std::string& absolutePath,
                                                 QueryCollectionState& state) {
  struct stat st {};
  // Only a missing file means a first page. Another lstat failure, such as a denied directory, is
  // an error, because treating it as absence would start the collection again from offset 0.
  if (::lstat(absolutePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errors::FromErrno("stat", absolutePath, errno));
  }
  // Decoding fills fields one at a time and can stop halfway, so it works on a copy. The caller's
  // state changes only after the identity check below has passed.
  QueryCollectionState loaded = state;
  auto decoded = decodeBusinessDataJSONFile(absolutePath, [&](const nlohmann::ordered_json& value) {
    return decodeBusinessDataQueryCollectionState(value, loaded);
  });
  if (!decoded) return std::unexpected(bdcqFail("query collection state is invalid", "query_collection_state_invalid"));
  // Ties the saved file to this schema, query, plan and coverage request. The request path is
  // compared as text, so later calls must spell it the same way as the first one did.
  if (loaded.Schema != businessDataQueryCollectionSchema || loaded.QueryHash != state.QueryHash ||
      loaded.PlanHash != state.PlanHash || loaded.CoverageRequestPath != state.CoverageRequestPath) {
    return std::unexpected(
        bdcqFail("query collection state belongs to a different frozen query", "query_collection_state_mismatch"));
  }
  state = std::move(loaded);
  return {};
}

// Builds the query call for the rows after those already collected. It runs after the page has
// been added, so NextOffset already points past that page.
std::expected<QueryCollectionResult, errors::Error> bdcqNextPage(
    const QueryCollectionState& state, const QueryCompilation& compilation,
    const QueryRequest& request, const engine::LocalStoreAnalyticsCoverageRequest& coverage,
    std::string_view coveragePath) {
  // The compiled SQL stays the same from page to page and only the offset moves: after pages of
  // 200 and 150 rows the next query ends in OFFSET 350. Paging by offset relies on that SQL
  // returning rows in a stable order.
  const std::string sql = fmt::format("{}\nLIMIT {} OFFSET {}", compilation.SQL, kCollectPageLimit,
                                      state.NextOffset);
  // A blank question falls back to the profile name, and the offset is added so that the questions
  // of successive pages can be told apart.
  std::string subject = strutil::Trim(request.Question);
  if (subject.empty()) subject = strutil::Trim(request.Profile);
  const std::string question = fmt::format("{} [deterministic page offset={}]", subject, state.NextOffset);
  auto call = localQueryArguments(coverage, coveragePath, compilation.Datasets, sql, question,
                                              kCollectPageRows);
  if (!call) return std::unexpected(call.error());
  QueryCollectionResult out;
  out.Status = "in_progress";
  out.Next = localQueryAction(*call);
  out.Summary = fmt::format(
      "已程序化收集 {} 行（{} 页）；结果仍有后续页。原样执行 next，再用新的 query-result 路径重复 collect-query。",
      state.NextOffset, state.Pages.size());
  return out;
}

jsonstrict::Value bdcqWindowsJSON(const std::vector<QueryWindow>& windows) {
  jsonstrict::Value out = jsonstrict::Value::array();
  for (const auto& w : windows) {
    jsonstrict::Value item = jsonstrict::Value::object();
    item["label"] = w.Label;
    item["start"] = w.Start;
    item["end_exclusive"] = w.EndExclusive;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// The same object goes into the state file and the evidence file, so a change here alters both.
jsonstrict::Value queryCollectionPageJSON(const QueryCollectionPage& page) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["path"] = page.Path;
  out["offset"] = page.Offset;
  out["row_count"] = page.RowCount;
  out["evidence_id"] = page.EvidenceID;
  out["result_hash"] = page.ResultHash;
  out["truncated"] = page.Truncated;
  return out;
}

// Written after each accepted page and read back by the next call. The keys must stay in step with
// the list in decodeBusinessDataQueryCollectionState, which refuses keys it does not know.
jsonstrict::Value queryCollectionStateJSON(const QueryCollectionState& state) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = state.Schema;
  out["query_hash"] = state.QueryHash;
  out["plan_hash"] = state.PlanHash;
  out["profile"] = state.Profile;
  out["coverage_request_path"] = state.CoverageRequestPath;
  // An empty column list is left out, and the reader then keeps the empty list it started with.
  // Snapshot ids are written even when there are none.
  if (!state.Columns.empty()) out["columns"] = bdcqStrings(state.Columns);
  out["snapshot_ids"] = bdcqStrings(state.SnapshotIDs);
  out["next_offset"] = state.NextOffset;
  out["pages"] = bdcqPages(state.Pages);
  return out;
}

// Writes straight into state, so after an error some fields may already hold new values. Callers
// that need the old state must pass a copy, as bdcqLoadState does.
std::expected<void, errors::Error> decodeBusinessDataQueryCollectionState(const jsonstrict::Value& value,
                                                                          QueryCollectionState& state) {
  auto known = refuseUnknownKeys(value, {"schema", "query_hash", "plan_hash", "profile",
                                                     "coverage_request_path", "columns", "snapshot_ids",
                                                     "next_offset", "pages"});
  if (!known) return known;
  for (auto step : {readBusinessDataText(value, "schema", state.Schema), readBusinessDataText(value, "query_hash", state.QueryHash),
                    readBusinessDataText(value, "plan_hash", state.PlanHash), readBusinessDataText(value, "profile", state.Profile),
                    readBusinessDataText(value, "coverage_request_path", state.CoverageRequestPath),
                    bdcqReadTexts(value, "columns", state.Columns),
                    bdcqReadTexts(value, "snapshot_ids", state.SnapshotIDs),
                    bdcqReadCount(value, "next_offset", state.NextOffset)}) {
    if (!step) return step;
  }
  const auto pages = value.find("pages");
  if (pages == value.end() || pages->is_null()) return {};
  if (!pages->is_array()) return std::unexpected(errors::New("field pages must be an array"));
  std::vector<QueryCollectionPage> decoded;
  for (const auto& item : *pages) {
    auto page = bdcqDecodePage(item);
    if (!page) return std::unexpected(page.error());
    decoded.push_back(std::move(*page));
  }
  // The pages are replaced as a whole once the last one has decoded, so a bad entry cannot leave a
  // partly filled list.
  state.Pages = std::move(decoded);
  return {};
}

jsonstrict::Value queryCollectionResultJSON(const QueryCollectionResult& result) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = result.Schema;
  out["status"] = result.Status;
  out["state_path"] = result.StatePath;
  out["received_rows"] = result.ReceivedRows;
  out["page_count"] = result.PageCount;
  // A collection step sets one of these two: next while pages are still to come, brief after the
  // last page.
  if (!result.Next.empty()) out["next"] = nextActionJSON(result.Next);
  if (result.Brief) out["brief"] = briefJSON(*result.Brief);
  out["summary"] = result.Summary;
  return out;
}

// The digest is the identity of a collection, taken over the request, the plan hash and the
// coverage request id. Changing any of them makes bdcqLoadState refuse the saved state.
std::expected<std::string, errors::Error> queryCollectionHash(std::string_view planHash,
                                                                          std::string_view coverageRequestID,
                                                                          const QueryRequest& request) {
  jsonstrict::Value identity = jsonstrict::Value::object();
  identity["request"] = queryRequestJSON(request);
  identity["plan_hash"] = std::string(planHash);
  identity["coverage_request_id"] = std::string(coverageRequestID);
  jsonstrict::EncodeOptions compact;
  // The encoding options are part of the hash: another way of escaping gives other bytes for some
  // requests, and collections already under way would no longer match their state.
  compact.escape_html = true;
  return strutil::SHA256Hex(jsonstrict::Encode(identity, compact));
}

std::string stringDigest(const std::vector<std::string>& values) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator keeps different lists apart. Without it, "ab","c" and "a","bc" would both be
    // hashed as "abc". The order of the values matters as well.
    if (i > 0) joined.push_back('\0');
    joined += values[i];
  }
  return strutil::SHA256Hex(joined);
}

// Accepts one saved page. Everything that can be checked without the output directory comes first,
// then the saved state is loaded, the page is compared with it, and the grown state is written.
// Only after that is the answer built: the next call or the finished brief.
std::expected<QueryCollectionResult, errors::Error> collectBusinessDataQueryPage(
    const engine::LocalStoreAnalyticsWorkspace& workspace, const QueryCollectionPaths& paths,
    const QueryRequest& request, const ReportQueryResult& page,
    const engine::LocalStoreAnalyticsDataPlan& plan, const engine::LocalStoreAnalyticsCoverageRequest& coverage) {
  auto profile = bdcqProfile(request);
  if (!profile) return std::unexpected(profile.error());
  // A coverage request is bound to its plan by using the plan hash as its id. Without this check,
  // SQL could be built from the coverage of one plan and judged by the windows of another.
  if (coverage.RequestID != plan.PlanHash || coverage.Namespace != namespaceOfPlan(plan)) {
    return std::unexpected(
        bdcqFail("query coverage request is not bound to the frozen plan", "query_coverage_plan_mismatch"));
  }
  // Compiled on every call although the SQL is used only for a truncated page, so a request that
  // does not compile is refused before a directory is made or a page recorded.
  auto compilation = compileBusinessDataQueryWithPlan(coverage, paths.CoverageRequest, plan, request);
  if (!compilation) return std::unexpected(compilation.error());
  auto queryHash = queryCollectionHash(plan.PlanHash, coverage.RequestID, request);
  if (!queryHash) return std::unexpected(queryHash.error());

  auto outDir = workspace.resolveRelative(paths.OutputDir, "--output-dir", storeengine::PathPresence::Optional);
  if (!outDir) return std::unexpected(outDir.error());
  auto made = makeBusinessDataPrivateDirs(outDir->Absolute);
  if (!made) return std::unexpected(made.error());
  auto statePath = workspace.resolveRelative(
      joinRelative(outDir->Relative, kQueryCollectionStateFile), "query collection state",
      storeengine::PathPresence::Optional);
  if (!statePath) return std::unexpected(statePath.error());

  // These fields are the expected identity, and bdcqLoadState compares the file with them, so they
  // must be set before the load. If there is no file, they become the start of the new state.
  QueryCollectionState state;
  state.QueryHash = *queryHash;
  state.PlanHash = plan.PlanHash;
  state.Profile = request.Profile;
  state.CoverageRequestPath = paths.CoverageRequest;
  auto loaded = bdcqLoadState(statePath->Absolute, state);
  if (!loaded) return std::unexpected(loaded.error());

  auto valid = validateBusinessDataFocusedQueryResultPage(*profile, plan, page);
  if (!valid) return std::unexpected(valid.error());
  // The normalised list is what gets stored from the first page, so later comparisons are between
  // two sorted lists without repeats.
  std::vector<std::string> snapshots = bdcqSnapshotSet(page.Evidence.SnapshotIDs);
  if (!state.Pages.empty()) {
    if (snapshots != state.SnapshotIDs) {
      return std::unexpected(
          bdcqFail("query page snapshots changed during collection", "query_collection_snapshot_changed"));
    }
    // A page without rows is not held to the first page's columns, since it adds nothing to the
    // combined result. For a page with rows, the columns must agree in order as well as in name.
    if (page.RowCount > 0 && page.Columns != state.Columns) {
      return std::unexpected(
          bdcqFail("query page columns changed during collection", "query_collection_columns_changed"));
    }
  } else {
    state.Columns = page.Columns;
    state.SnapshotIDs = std::move(snapshots);
  }
  // Pages are recognised by evidence id, not by path, so a copy of the same result under another
  // file name is found too. Counting it twice would repeat its rows and push the next offset too
  // far.
  const bool seen = std::any_of(state.Pages.begin(), state.Pages.end(), [&](const auto& recorded) {
    return recorded.EvidenceID == page.Evidence.ID;
  });
  if (seen) {
    return std::unexpected(bdcqFail("query page evidence was already collected", "query_collection_duplicate_page"));
  }

  // The page is recorded at the offset where the previous one ended, and only then does the total
  // move. Pages of 200 and 50 rows get offsets 0 and 200 and leave NextOffset at 250.
  state.Pages.push_back({paths.QueryResult, state.NextOffset, page.RowCount, page.Evidence.ID,
                         page.Evidence.ResultHash, page.Truncated});
  state.NextOffset += page.RowCount;
  // Saved before the next call is handed out, because the following run learns its offset and the
  // pages so far from this file alone.
  auto wrote = engine::writeLocalStoreAnalyticsJSONAtomic(statePath->Absolute,
                                                          queryCollectionStateJSON(state));
  if (!wrote) return std::unexpected(wrote.error());

  QueryCollectionResult out;
  // The page's truncated flag alone decides whether collecting goes on; the number of rows is not
  // consulted.
  if (page.Truncated) {
    auto next = bdcqNextPage(state, *compilation, request, coverage, paths.CoverageRequest);
    if (!next) return std::unexpected(next.error());
    out = std::move(*next);
  } else {
    auto brief =
        buildCollectedBusinessDataQueryBrief(workspace, *outDir, paths.Query, paths.Plan, request, plan, state);
    if (!brief) return std::unexpected(brief.error());
    out.Status = brief->Status;
    out.Summary = brief->Summary;
    out.Brief = std::move(*brief);
  }
  // Filled in after the branches, because the truncated branch replaces the whole of out and would
  // wipe values set earlier.
  out.StatePath = statePath->Relative;
  // Counts the rows as received. The brief's own row count can be smaller, since coverage rows are
  // taken out there.
  out.ReceivedRows = state.NextOffset;
  out.PageCount = static_cast<std::int64_t>(state.Pages.size());
  return out;
}

// Reads the recorded pages from disk again, joins them into one result, removes the coverage rows,
// writes a detail and an evidence file, and returns the brief that points to both. The state
// itself is not changed.
std::expected<ReportBrief, errors::Error> buildCollectedBusinessDataQueryBrief(
    const engine::LocalStoreAnalyticsWorkspace& workspace, const engine::LocalStoreAnalyticsResolvedPath& outputDir,
    std::string_view queryPath, std::string_view planPath, const QueryRequest& request,
    const engine::LocalStoreAnalyticsDataPlan& plan, const QueryCollectionState& state) {
  std::vector<jsonstrict::Value> rows;
  std::vector<std::string> evidenceIDs;
  std::vector<std::string> resultHashes;
  for (const auto& record : state.Pages) {
    auto resolved = workspace.resolveRelative(record.Path, "query collection page", storeengine::PathPresence::Required);
    if (!resolved) return std::unexpected(resolved.error());
    auto saved = decodeBusinessDataReportQueryResultFile(resolved->Absolute);
    if (!saved) return std::unexpected(bdcqFail("collected query page is invalid", "query_collection_page_invalid"));
    // The page file may have changed since it was accepted. If a second page is saved over the
    // first one's path, for example, the first record no longer matches the evidence id found
    // there, and the brief is refused.
    if (saved->Evidence.ID != record.EvidenceID || saved->Evidence.ResultHash != record.ResultHash ||
        saved->RowCount != record.RowCount || saved->Truncated != record.Truncated) {
      return std::unexpected(
          bdcqFail("collected query page changed after validation", "query_collection_page_changed"));
    }
    for (auto& row : saved->Rows) rows.push_back(std::move(row));
    evidenceIDs.push_back(saved->Evidence.ID);
    resultHashes.push_back(saved->Evidence.ResultHash);
  }
  // Compares the rows really present in the files with the sum of the recorded counts, which
  // catches a page whose row_count disagrees with its rows.
  if (static_cast<std::int64_t>(rows.size()) != state.NextOffset) {
    return std::unexpected(
        bdcqFail("collected query row total is inconsistent", "query_collection_row_count_mismatch"));
  }
  // Built from the page hashes in collection order, so the same pages in another order give
  // another digest.
  const std::string resultHash = stringDigest(resultHashes);

  ReportQueryResult combined;
  combined.Namespace = namespaceOfPlan(plan);
  combined.Columns = state.Columns;
  combined.RowCount = static_cast<std::int64_t>(rows.size());
  combined.Rows = std::move(rows);
  // The joined result stands for the whole query, so it is marked complete even though the earlier
  // pages were truncated.
  combined.Truncated = false;
  // The joined result gets an id of its own, derived from the page ids, and the prefix keeps it
  // apart from the id of a single page.
  combined.Evidence.ID = "collection:" + stringDigest(evidenceIDs);
  combined.Evidence.ResultHash = resultHash;
  combined.Evidence.SnapshotIDs = state.SnapshotIDs;
  combined.Evidence.DurationMs = 0;

  auto profile = bdcqProfile(request);
  if (!profile) return std::unexpected(profile.error());
  auto windows = queryWindows(profile->Datasets, &plan, request);
  if (!windows) return std::unexpected(windows.error());
  auto projected = projectBusinessDataSemanticCoverage(strutil::Trim(request.Profile), *windows, combined);
  if (!projected) return std::unexpected(projected.error());
  // The brief counts the facts it shows: coverage rows removed by the
  // projection are neither facts nor a reason to call an empty source ready.
  const std::int64_t rowCount = projected->RowCount;

  auto detailPath = workspace.resolveRelative(
      joinRelative(outputDir.Relative, kQueryDetailFile), "query detail", storeengine::PathPresence::Optional);
  if (!detailPath) return std::unexpected(detailPath.error());
  // Holds the windows and the projected rows behind the brief, so a reader can go from the short
  // text to the full data. It is written before the brief is rendered because the text receives
  // its path.
  jsonstrict::Value detail = jsonstrict::Value::object();
  detail["schema"] = std::string(businessDataFocusedBriefDetailSchema);
  detail["query_path"] = std::string(queryPath);
  detail["plan_path"] = std::string(planPath);
  detail["request"] = queryRequestJSON(request);
  detail["windows"] = bdcqWindowsJSON(*windows);
  detail["result"] = reportQueryResultJSON(*projected);
  auto wroteDetail = engine::writeLocalStoreAnalyticsJSONAtomic(detailPath->Absolute, detail);
  if (!wroteDetail) return std::unexpected(wroteDetail.error());

  auto evidencePath = workspace.resolveRelative(
      joinRelative(outputDir.Relative, kQueryEvidenceFile), "query evidence", storeengine::PathPresence::Optional);
  if (!evidencePath) return std::unexpected(evidencePath.error());
  // Records which pages and snapshots the facts came from. It uses the schema name of the state
  // file but leaves out the columns, the next offset and the coverage request path.
  jsonstrict::Value evidence = jsonstrict::Value::object();
  evidence["schema"] = std::string(businessDataQueryCollectionSchema);
  evidence["query_hash"] = state.QueryHash;
  evidence["plan_hash"] = state.PlanHash;
  evidence["profile"] = request.Profile;
  evidence["snapshot_ids"] = bdcqStrings(state.SnapshotIDs);
  evidence["pages"] = bdcqPages(state.Pages);
  auto wroteEvidence = engine::writeLocalStoreAnalyticsJSONAtomic(evidencePath->Absolute, evidence);
  if (!wroteEvidence) return std::unexpected(wroteEvidence.error());

  ReportBrief brief;
  // Depends on the rows left after projection: if three rows were received and all three were
  // coverage rows, the count is 0 and the status is "ready_empty".
  brief.Status = rowCount > 0 ? "ready" : "ready_empty";
  brief.Markdown = renderBusinessDataFocusedFactBrief(*windows, detailPath->Absolute, request, *projected);
  // These paths are absolute, unlike the state path in the collection result, which is relative to
  // the workspace.
  brief.Tier2Paths = {{"query_detail", detailPath->Absolute}, {"query_evidence", evidencePath->Absolute}};
  brief.Profile = request.Profile;
  brief.RowCount = rowCount;
  brief.EvidenceID = projected->Evidence.ID;
  // The page ids can be moved here because the digest for the combined id has already been taken
  // from them.
  brief.EvidenceIDs = std::move(evidenceIDs);
  brief.ResultHash = resultHash;
  brief.Limitations = plan.AnalysisLimitations;
  brief.Summary = fmt::format(
      "本地经营数据事实底稿已就绪：profile={}，状态={}，共 {} 行/{} 页；最终章节、结论、归因和行动建议由 Agent "
      "根据原始 Query 生成。",
      brief.Profile, brief.Status, rowCount, state.Pages.size());
  return brief;
}

}  // namespace sellbox::app::businessdata
