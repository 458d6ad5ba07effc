/*
 * Checks the bookkeeping that lets several invocations share one run directory: query keys, the
 * saved run state, the call ledger and the merging of batch files. Tests that need files work in
 * temporary directories and write state, ledger and batch files by hand, to stage what earlier,
 * interrupted or damaged runs leave behind. The merge tests then read these files back through the
 * production functions and compare counts, order and the reason reported. The key, drift and
 * empty-output tests run purely in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/rfq/search.hpp"
#include "errors/test_support.hpp"
#include "app/rfq/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::rfq {
namespace {

using testing::parse;
namespace fs = std::filesystem;

TEST(RFQKeys, CanonicalQueryCallAndPageKeys) {
  // The exact text before hashing is pinned because keys are stored between invocations; a changed
  // format would make known queries look new.
  EXPECT_EQ(canonicalQueryKey(parse(R"({"searchText":"a"})")), strutil::SHA256Hex("searchText=a;").substr(0, 16));
  EXPECT_EQ(canonicalQueryKey(parse(R"({"searchText":"a","pageNum":2,"pageSize":5,"language":"en"})")),
            canonicalQueryKey(parse(R"({"searchText":"a"})")));
  EXPECT_EQ(canonicalQueryKey(parse(R"({"categoryIds":[2,1]})")), canonicalQueryKey(parse(R"({"categoryIds":[1,2]})")));
  EXPECT_EQ(canonicalQueryKey(parse(R"({"n":20.0})")), canonicalQueryKey(parse(R"({"n":20})")));
  // Letter case is kept, so "LED" and "led" are different queries.
  EXPECT_NE(canonicalQueryKey(parse(R"({"searchText":"LED"})")), canonicalQueryKey(parse(R"({"searchText":"led"})")));
  EXPECT_EQ(canonicalQueryKey(Json()), "");
  // Keys are sorted, so "a" comes first. Its value is "z:1," and the outer member adds another
  // comma, hence the double comma. The list elements sort as text to <nil>, true, x, each ending
  // in a comma, and the outer comma follows again.
  EXPECT_EQ(canonicalText(parse(R"({"b":[true,null,"x"],"a":{"z":1}})")), "a:z:1,,b:<nil>,true,x,,");

  const Json params = parse(R"({"searchText":"a"})");
  const std::vector<BuyerFilter> ab = {{"login_days", "gte", parse("3")}, {"search_count", "lt", parse("9")}};
  const std::vector<BuyerFilter> ba = {ab[1], ab[0]};
  EXPECT_EQ(canonicalCallKey(params, ab), canonicalCallKey(params, ba));
  EXPECT_NE(canonicalCallKey(params, ab), canonicalCallKey(params, {}));

  CallResult r;
  // A page given as 2.0 must end in "|2", not "|2.0". The result has no buyer filters, so the
  // first part is the bare query key.
  r.Params = parse(R"({"searchText":"a","pageNum":2.0})");
  EXPECT_EQ(pageStatusKey(r), canonicalQueryKey(params) + "|2");
  r.Params = params;
  EXPECT_EQ(pageStatusKey(r), canonicalQueryKey(params) + "|1");
}

TEST(RFQKeys, DriftAndPageStatus) {
  Spec spec;
  spec.Calls = {CallSpec{"q1", "", "", 1, 1, {}, parse(R"({"searchText":"a"})")}};
  RunState state;
  // No key is recorded yet, but with zero invocations there is nothing to drift from.
  EXPECT_FALSE(checkConditionDrift(state, spec));
  recordQueryKeys(state, spec);
  // recordQueryKeys does not raise the invocation count. Without this line the next check would
  // return early and prove nothing about the keys.
  state.Invocations = 1;
  EXPECT_FALSE(checkConditionDrift(state, spec));
  Spec external = spec;
  // Drift is judged on Calls alone, so a new external call does not count.
  external.ExternalCalls = {CallSpec{"x", "", "", 1, 1, {}, parse(R"({"keywords":["b"]})")}};
  EXPECT_FALSE(checkConditionDrift(state, external));
  Spec more = spec;
  more.Calls.push_back(CallSpec{"q2", "", "", 1, 1, {}, parse(R"({"searchText":"b"})")});
  // Null params give an empty key, which is neither drift nor recorded; the drift expected next
  // comes from q2.
  more.Calls.push_back(CallSpec{"q3", "", "", 1, 1, {}, Json()});
  EXPECT_TRUE(checkConditionDrift(state, more));
  recordQueryKeys(state, more);
  EXPECT_EQ(state.QueryKeys.size(), 2u);  // the call without params has no key

  CallResult ok;
  ok.Status = "ok";
  ok.Params = parse(R"({"searchText":"a"})");
  CallResult failed = ok;
  failed.Status = "failed";
  failed.Reason = "upstream_timeout";
  // Both results have the same params and thus the same page key. One entry remains, and the later
  // failure replaces the earlier ok.
  updatePageStatus(state, {ok, failed});
  ASSERT_EQ(state.PageStatus.size(), 1u);
  EXPECT_EQ(state.PageStatus.begin()->second, "failed:upstream_timeout");
}

TEST(RFQState, LoadSaveAndDamagedFiles) {
  strutil::ScopedTempDir dir;
  const std::string run = dir.path().string();
  // The directory is still empty, so the missing file must give a fresh state and no error.
  auto fresh = loadRunState(run);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->NextBatch, 1);
  RunState s;
  s.Budget = 8;
  s.CallsUsed = 5;
  s.NextBatch = 2;
  s.Invocations = 1;
  ASSERT_TRUE(saveRunState(run, s));
  // The text is compared byte for byte. It has invocations before next_batch although saveRunState
  // sets them the other way round, so the written keys are expected in sorted order. The empty
  // query_keys and page_status are absent.
  EXPECT_EQ(strutil::ReadTestFile(dir.path() / "rfq_run_state.json"),
            R"({"budget":8,"calls_used":5,"invocations":1,"next_batch":2})" "\n");  // no calls_reserved once settled
  auto back = loadRunState(run);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CallsUsed, 5);
  // A file that holds the budget but cannot be read is refused with its path,
  // never taken for a fresh run (which would spend a new budget).
  const std::string path = (dir.path() / "rfq_run_state.json").string();
  // The inputs fail at different stages: not JSON, not an object, a count missing, a count given
  // as text, a negative count and a page_status of the wrong type. The empty object matters
  // because it parses well but holds no budget.
  for (const char* damaged :
       {"", "{not json", "null", "[1]", "{}", R"({"budget":"8","calls_used":5,"next_batch":2,"invocations":1})",
        R"({"budget":8,"calls_used":-5,"next_batch":2,"invocations":1})",
        R"({"budget":8,"calls_used":5,"next_batch":2})",
        R"({"budget":8,"calls_used":5,"next_batch":2,"invocations":1,"page_status":[]})"}) {
    strutil::WriteTestFile(dir.path() / "rfq_run_state.json", damaged);
    auto loaded = loadRunState(run);
    ASSERT_FALSE(loaded) << damaged;
    EXPECT_THAT(loaded.error(), errors::HasReason("rfq_run_state_damaged")) << damaged;
    EXPECT_EQ(errors::ExitCode(loaded.error()), 30) << damaged;
    EXPECT_NE(loaded.error().Text().find(path), std::string::npos) << loaded.error().Text();
  }
  // A link planted at the state file is refused by name, its target unread.
  fs::remove(dir.path() / "rfq_run_state.json");
  // The target is a valid state on purpose: if the link were followed, the load would succeed and
  // the test would fail.
  strutil::WriteTestFile(dir.path() / "target.json", R"({"budget":8,"calls_used":0,"next_batch":1,"invocations":0})");
  fs::create_symlink(dir.path() / "target.json", dir.path() / "rfq_run_state.json");
  auto linked = loadRunState(run);
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error(), errors::HasReason("rfq_run_state_damaged"));
  EXPECT_NE(linked.error().Text().find("symbolic link"), std::string::npos) << linked.error().Text();
  fs::remove(dir.path() / "rfq_run_state.json");
  // A directory under the state file's name exists but is no readable file, and must not be
  // mistaken for a missing one.
  fs::create_directory(dir.path() / "rfq_run_state.json");
  auto dirState = loadRunState(run);
  ASSERT_FALSE(dirState);
  EXPECT_THAT(dirState.error(), errors::HasReason("rfq_run_state_damaged"));
  fs::remove(dir.path() / "rfq_run_state.json");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_THAT(loadRunState(run), errors::HasReason("rfq_run_state_damaged"));  // not waited on
}

// A batch that never settled: its reservation goes back, less what its
// ledger recorded; lines of other batches and a settled state change nothing.
TEST(RFQState, UnsettledReservationIsRecountedFromTheLedger) {
  strutil::ScopedTempDir tmp("rfq-ledger");
  const std::string dir = tmp.path().string();
  // Each case starts with 5 calls used and NextBatch 4, so ledger lines reading 3 count. Two of
  // them against 8 reserved give 5 + 2 = 7; four against 2 reserved are capped and also give 7.
  struct Case {
    const char* name;
    std::int64_t reserved;
    std::string ledger;
    std::int64_t wantUsed;
  } cases[] = {
      {"no ledger", 8, "", 5},
      {"two calls of batch 3", 8, "3\n2\n3\n", 7},
      {"more lines than reserved", 2, "3\n3\n3\n3\n", 7},
      {"settled", 0, "3\n3\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so a ledger left by the case before would be counted again.
    dropCallLedger(dir);
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the recount reads it.
    if (!c.ledger.empty()) std::ofstream(fs::path(dir) / kCallLedgerFile) << c.ledger;
    RunState state;
    state.Budget = 20;
    state.CallsUsed = 5;
    state.CallsReserved = c.reserved;
    state.NextBatch = 4;
    recountUnsettledReservation(dir, state);
    EXPECT_EQ(state.CallsUsed, c.wantUsed);
    EXPECT_EQ(state.CallsReserved, 0);
  }
  // The ledgered caller records each call before making it.
  dropCallLedger(dir);
  int made = 0;
  const ToolCaller call = ledgerCalls(dir, 7, [&](const ctx::Context&, const Json&) -> std::expected<Json, errors::Error> {
    // The ledger was removed just above, so on the first call the file can exist only if the line
    // was appended before the wrapped caller ran.
    EXPECT_TRUE(fs::exists(fs::path(dir) / kCallLedgerFile));
    ++made;
    return Json::object();
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(ctx::Context(), Json::object()));
  RunState state;
  state.CallsReserved = 5;
  // NextBatch 8 points the recount at batch 7, the number given to ledgerCalls. Three lines are
  // below the 5 reserved, so 3 are charged.
  state.NextBatch = 8;
  recountUnsettledReservation(dir, state);
  EXPECT_EQ(made, 3);
  EXPECT_EQ(state.CallsUsed, 3);
}

TEST(RFQBatches, FailedDocumentTakesTheBatchBack) {
  strutil::ScopedTempDir dir;
  const std::string run = dir.path().string();
  // A directory in place of the call log makes that one write fail. The report input and the
  // validation must then be absent too, so no half batch is left to be merged.
  fs::create_directories(dir.path() / "rfq_batches" / "b003.call_log.json");
  const Json doc = Json::object();
  auto written = writeBatchArtifacts(run, 3, &doc, &doc, &doc);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Text().find("write batch call log"), std::string::npos) << written.error().Text();
  EXPECT_FALSE(fs::exists(dir.path() / "rfq_batches" / "b003.report_input.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "rfq_batches" / "b003.validation.json"));
  // The number is padded to at least three digits and longer ones are not cut.
  EXPECT_EQ(batchPrefix(1000), "b1000.");
  EXPECT_EQ(batchPrefix(7), "b007.");
}

TEST(RFQBatches, CandidatePoolsMergeAcrossBatches) {
  strutil::ScopedTempDir dir;
  const std::string run = dir.path().string();
  const fs::path batches = dir.path() / "rfq_batches";
  fs::create_directories(batches);
  ASSERT_TRUE(writeCandidates(run, 1, {{"id:1", Json{{"title", "first"}}}, {"id:2", Json{{"title", "b"}}}}));
  // Batch 2 repeats id:1 with another title; the earlier batch's item is kept and the repeat
  // counts as a duplicate.
  ASSERT_TRUE(writeCandidates(run, 2, {{"id:1", Json{{"title", "second"}}}}));
  // Batch 3 has no candidates file, so its items come from the report input and are keyed by url.
  strutil::WriteTestFile(batches / "b003.report_input.json", R"({"items":[{"url":"https://h/9","title":"r"}]})");
  strutil::WriteTestFile(batches / "b004.candidates.json", "{broken");
  strutil::WriteTestFile(batches / "b004.report_input.json", R"({"items":[{"url":"https://h/8"}]})");
  // The current candidates are added after the stored ones. id:2 is already known and id:3 is new,
  // so with the repeated id:1 there are two duplicates.
  auto [pool, dups] = mergeCandidatePools(run, {{"id:2", Json::object()}, {"id:3", Json::object()}});
  ASSERT_EQ(pool.size(), 4u);
  EXPECT_EQ(pool[0].item["title"], "first");
  EXPECT_EQ(pool[2].key, "url:https://h/9");
  EXPECT_EQ(pool[3].key, "id:3");
  EXPECT_EQ(dups, 2);
  // An empty list is a success that writes no file.
  EXPECT_TRUE(writeCandidates(run, 5, {}));
  EXPECT_FALSE(fs::exists(batches / "b005.candidates.json"));

  // A url of blanks cannot serve as a key, so the key is a hash over the item's fields, in which
  // absent ones read <nil>.
  const Json blank = parse(R"({"url":"  ","title":"t"})");
  std::string text = "title=t;country=<nil>;qty=<nil>;age=<nil>;desc=<nil>;qurl=<nil>;";
  EXPECT_EQ(compactItemDedupKey(blank), "compact_hash:" + strutil::SHA256Hex(text).substr(0, 16));
}

TEST(RFQBatches, CallLogsAndValidationsMerge) {
  strutil::ScopedTempDir dir;
  const std::string run = dir.path().string();
  const fs::path batches = dir.path() / "rfq_batches";
  fs::create_directories(batches);
  // Call A fails in batch 1 with 3 items and succeeds in batch 2 with 4. Batch 2 also carries an
  // empty run id, intent and stop reason, to show that empty values do not replace earlier ones.
  strutil::WriteTestFile(batches / "b001.call_log.json", R"({"run_id":"r1","user_query":"q","normalized_intent":{"a":1},
    "pagination":{"target_count":50,"max_calls":20,"actual_calls":4,"stopped_reason":"max_calls_reached"},
    "calls":[{"call_id":"A","status":"failed","reason":"upstream_timeout"}],
    "coverage":{"complete":[],"incomplete":[{"call_id":"A","reason":"upstream_timeout","pages_failed":2,"items_got":3}]}})");
  strutil::WriteTestFile(batches / "b002.call_log.json", R"({"run_id":"","normalized_intent":{},
    "pagination":{"target_count":30,"max_calls":5,"actual_calls":3,"stopped_reason":""},
    "calls":[{"call_id":"A","status":"ok","item_count":4,"fallback_type":"tag_permission_4001"}],
    "coverage":{"complete":[{"call_id":"A","items_got":4}]},
    "degraded":[{"call_id":"A","fallback_type":"tag_permission_4001","dropped_params":["mixRfqTags"],"disclosure_required":true}]})");
  MergedDiagnostics m = mergeCallLogs(run, nullptr, 20, 9, "");
  // The logs add up to 4 + 3 = 7 calls and the caller passes 9; the larger number is reported.
  // With 6 passed further down, the result is 7.
  EXPECT_EQ(m.pagination.ActualCalls, 9);
  EXPECT_EQ(m.pagination.TargetCount, 30);
  EXPECT_EQ(m.pagination.StoppedReason, "max_calls_reached");
  EXPECT_EQ(m.callLog["run_id"], "r1");
  EXPECT_EQ(m.callLog["normalized_intent"], parse(R"({"a":1})"));
  ASSERT_TRUE(m.coverage);
  ASSERT_EQ(m.coverage->Complete.size(), 1u);
  // The later success moves call A from incomplete to complete, its items add up to 3 + 4 = 7, and
  // no partial failure is left.
  EXPECT_EQ(m.coverage->Complete[0].ItemsGot, 7);
  EXPECT_FALSE(m.partialFailure);
  // The log holds just a fallback_type for this call; the merge derives the flag from it.
  EXPECT_EQ(m.calls[1]["fallback_applied"], true);
  EXPECT_EQ(m.degraded.size(), 1u);
  EXPECT_EQ(mergeCallLogs(run, nullptr, 20, 6, "").pagination.ActualCalls, 7);

  // With no logs at all, the limit and the stop reason come from the arguments, while the calls
  // and the intent are null rather than empty.
  strutil::ScopedTempDir empty;
  MergedDiagnostics none = mergeCallLogs(empty.path().string(), nullptr, 20, 20, "task_budget_exhausted");
  EXPECT_TRUE(none.callLog["calls"].is_null());
  EXPECT_TRUE(none.callLog["normalized_intent"].is_null());
  EXPECT_EQ(none.callLog["run_id"], "");
  EXPECT_EQ(none.pagination.MaxCalls, 20);
  EXPECT_EQ(none.pagination.StoppedReason, "task_budget_exhausted");

  strutil::WriteTestFile(batches / "b001.validation.json",
                         R"({"raw_item_count":10,"invalid_reasons":{"x":1},"buyer_filters":[)"
                         R"({"call_id":"c2","field":"login_days","op":"gte","evaluated_count":4,"matched_count":3,)"
                         R"("filtered_count":1},)"
                         R"({"call_id":"c1","field":"login_days","op":"gte","evaluated_count":2,"matched_count":1,)"
                         R"("missing_field_count":1,"filtered_count":1}]})");
  strutil::WriteTestFile(batches / "b002.validation.json", R"({"raw_item_count":0})");
  strutil::WriteTestFile(batches / "b003.validation.json",
                         R"({"raw_item_count":5,"invalid_reasons":{"x":2},"buyer_filters":[)"
                         R"({"call_id":"c1","field":"login_days","op":"gte","evaluated_count":3,"matched_count":3,)"
                         R"("filtered_count":0}]})");
  // A validation that does not parse adds nothing. The other three give 10 + 0 + 5 = 15 raw items
  // and 1 + 2 = 3 for reason x.
  strutil::WriteTestFile(batches / "b004.validation.json", "oops");
  Selection cut;
  cut.truncated = true;
  cut.dropped = 4;
  cut.limitName = "display_limit";
  Validation v = mergeValidations(run, 12, 8, cut, false, true, nullptr);
  EXPECT_EQ(v.RawItemCount, 15);
  EXPECT_EQ(v.InvalidReasons["x"], 3);
  EXPECT_EQ(v.DisplayableCount, 12);
  // The Chinese hint tells the user that the results were cut at the count they asked for, and
  // that this is expected and no data is missing.
  EXPECT_EQ(v.TruncationHint, "结果按用户指定条数截断；这是预期行为，不代表数据缺失");
  // Buyer-filter counts add up per (call, field, op) across batches, in that order, with their totals.
  const Json merged = validationAsJSON(v);
  // For c1 the evaluated counts are 2 + 3 = 5 and the matched ones 1 + 3 = 4. It comes before c2
  // although batch 1 lists c2 first, and c2 shows no missing_field_count because it has none.
  EXPECT_EQ(merged["buyer_filters"].dump(),
            R"([{"call_id":"c1","field":"login_days","op":"gte","evaluated_count":5,"matched_count":4,)"
            R"("missing_field_count":1,"filtered_count":1},)"
            R"({"call_id":"c2","field":"login_days","op":"gte","evaluated_count":4,"matched_count":3,)"
            R"("filtered_count":1}])");
  EXPECT_EQ(merged["buyer_filter_totals"].dump(),
            R"({"evaluated_count":9,"matched_count":7,"missing_field_count":1,"filtered_count":2})");

  Validation current;
  current.RawItemCount = 77;
  current.HasPartialFailure = true;
  // The directory has no validation files, so the current validation is taken over, including its
  // partial failure.
  Validation fallback = mergeValidations(empty.path().string(), 1, 1, Selection{}, false, false, &current);
  EXPECT_EQ(fallback.RawItemCount, 77);
  EXPECT_TRUE(fallback.HasPartialFailure);
}

TEST(RFQOutput, EmptyOutputReasons) {
  MergedDiagnostics d;
  EXPECT_EQ(resolveEmptyOutputReason("empty_result", d), "empty_result");
  d.partialFailure = true;
  // Call a failed and later succeeded, so its timeout no longer counts. Of the two calls still
  // failing, the rate limit of c is reported over the empty result of b.
  d.calls = parse(R"([{"call_id":"a","status":"failed","reason":"upstream_timeout"},{"call_id":"a","status":"ok"},
                      {"call_id":"b","status":"failed","reason":"empty_result"},{"call_id":"c","status":"failed","reason":"rfq_rate_limited"}])");
  EXPECT_EQ(resolveEmptyOutputReason("empty_result", d), "rfq_rate_limited");
  d.coverageKnown = true;
  // Once coverage is known, its incomplete entries decide: global_timeout is reported although the
  // calls still hold a rate limit and the caller passed another reason.
  d.coverage = Coverage{{}, {{"a", "", "empty_result", 1, 0}, {"b", "", "global_timeout", 1, 0}}};
  EXPECT_EQ(resolveEmptyOutputReason("task_budget_exhausted", d), "global_timeout");
}

}  // namespace
}  // namespace sellbox::app::rfq
