/*
 * Pins the JSON form of the prepare records and the behaviour of their strict readers. Small
 * builders make a shard, a failure and a result in progress, which the tests encode, compare and
 * read back. Key order, omitted keys, exact bytes and exact error texts are all covered, so a
 * change to a field table or to the reader's wording shows up here.
 */
#include "storeengine/shared/prepare_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sellbox::storeengine {
namespace {

using Strings = std::vector<std::string>;

// Returns the keys in iteration order, so the comparisons below check the order of the keys as
// well as their presence.
Strings saprecKeys(const jsonstrict::Value& object) {
  Strings keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// An empty `bundle` stands for a shard that is not completed; the other values stay the same so
// that two shards differ only in that member.
LocalStoreAnalyticsPrepareShardState saprecShard(std::string bundle) {
  return {"store_overview", {"store_overview"}, "2026-05-01", "2026-05-08", 3, std::move(bundle)};
}

LocalStoreAnalyticsPrepareJobFailure saprecFailure() {
  LocalStoreAnalyticsPrepareJobFailure f{
      "trade_orders", {"trade_orders", "trade_order_items"}, "2026-05-01", "2026-05-08", jsonstrict::Value::object()};
  // The insertion order matters: the dump and golden comparisons expect reason before subreason.
  f.Error["reason"] = "source_task_failed";
  f.Error["subreason"] = "task_timeout";
  return f;
}

// A prepare in progress with a shard done, one to go and one failure.
LocalStoreAnalyticsPrepareResult saprecInProgress() {
  LocalStoreAnalyticsPrepareResult r;
  // Manifest path, validation path, resume command and failed shards are left unset, so the golden
  // text below also shows that these keys drop out.
  r.Status = "in_progress";
  r.BundlePath = "out/bundle.json";
  r.StatePath = "out/prepare-state.json";
  r.ResumeArgv = {"sellbox", "workflow"};
  r.Datasets = {"store_overview"};
  r.Rows = 7;
  r.CompletedShards = {saprecShard("out/parts/0003/bundle.json")};
  r.RemainingShards = {saprecShard("")};
  r.Failures = {saprecFailure()};
  return r;
}

TEST(SaprepareRecords, ResultLeavesOutEmptyOptionalKeysButKeepsDatasetsAndRows) {
  // A default result is the smallest output: status is written although its text is empty, and
  // rows although it is 0.
  const jsonstrict::Value bare = localStoreAnalyticsPrepareResultJSON({});
  EXPECT_EQ(saprecKeys(bare), (Strings{"status", "datasets", "rows"}));
  EXPECT_TRUE(bare["datasets"].is_array() && bare["datasets"].empty());
  EXPECT_EQ(bare["rows"], 0);

  // Fills the four members the builder leaves empty, so that all thirteen keys appear and their
  // full order can be checked.
  LocalStoreAnalyticsPrepareResult full = saprecInProgress();
  full.ManifestPath = "out/manifest.json";
  full.ValidationPath = "out/validation.json";
  full.ResumeCommand = "sellbox workflow local-store-analytics prepare";
  full.FailedShards = {saprecFailure()};
  const jsonstrict::Value json = localStoreAnalyticsPrepareResultJSON(full);
  EXPECT_EQ(saprecKeys(json), (Strings{"status", "bundle_path", "manifest_path", "validation_path", "state_path",
                                       "resume_command", "resume_argv", "datasets", "rows", "completed_shards",
                                       "remaining_shards", "failed_shards", "failures"}));
  EXPECT_EQ(json["completed_shards"][0]["bundle_path"], "out/parts/0003/bundle.json");
  // The remaining shard was built with an empty bundle path, so the omit rule is shown to hold
  // inside nested records too.
  EXPECT_FALSE(json["remaining_shards"][0].contains("bundle_path"));
  EXPECT_EQ(saprecKeys(json["failures"][0]),
            (Strings{"source_dataset", "datasets", "start", "end_exclusive", "error"}));
  EXPECT_EQ(json["failures"][0]["error"].dump(), R"({"reason":"source_task_failed","subreason":"task_timeout"})");
}

TEST(SaprepareRecords, ShardAndFailureRoundTripThroughTheirReaders) {
  // Covers both sides of the omit rule: without a bundle path the key is missing, and the reader
  // must still give back an equal record with an empty text.
  for (const auto& shard : {saprecShard(""), saprecShard("out/parts/0003/bundle.json")}) {
    const jsonstrict::Value json = localStoreAnalyticsPrepareShardStateJSON(shard);
    EXPECT_EQ(json.contains("bundle_path"), !shard.BundlePath.empty());
    auto back = localStoreAnalyticsPrepareShardStateFromJSON(json);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, shard);
  }
  // The failure makes the trip with two datasets and a filled error object, so the equality check
  // also covers the member that is kept as raw JSON.
  auto failure =
      localStoreAnalyticsPrepareJobFailureFromJSON(localStoreAnalyticsPrepareJobFailureJSON(saprecFailure()));
  ASSERT_TRUE(failure.has_value()) << failure.error().Text();
  EXPECT_EQ(*failure, saprecFailure());
}

TEST(SaprepareRecords, ReadersRefuseUnknownKeysAndWrongTypes) {
  struct Case {
    const char* json;
    // Selects the reader: true for the shard record, false for the failure record. The last case
    // needs it, since bundle_path is a known key only for shards.
    bool shard;
    const char* want;  // part of the message
  } cases[] = {
      {R"({"source_dataset":"a","extra":1})", true, "unknown field \"extra\""},
      {R"({"index":"3"})", true, "field index: expected an integer"},
      {R"({"datasets":["a",2]})", true, "field datasets"},
      {R"([])", true, "must be a JSON object"},
      {R"({"error":{"reason":"x","message":"upstream text"}})", false, "unknown field \"message\""},
      {R"({"error":"boom"})", false, "field error: expected an object"},
      {R"({"error":{"reason":1}})", false, "field error.reason"},
      {R"({"bundle_path":"x"})", false, "unknown field \"bundle_path\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const jsonstrict::Value value = jsonstrict::Value::parse(c.json);
    // Stands in when a reader raises no error. None of the wanted texts occurs in "accepted", so
    // input that is wrongly let through fails the search below.
    std::string message = "accepted";
    if (c.shard) {
      auto r = localStoreAnalyticsPrepareShardStateFromJSON(value);
      if (!r) message = r.error().Text();
    } else {
      auto r = localStoreAnalyticsPrepareJobFailureFromJSON(value);
      if (!r) message = r.error().Text();
    }
    EXPECT_NE(message.find(c.want), std::string::npos) << message;
  }
  // Null members count as absent.
  auto nulls = localStoreAnalyticsPrepareShardStateFromJSON(jsonstrict::Value::parse(R"({"bundle_path":null})"));
  // The reader must succeed here, not just leave the path empty, because a null text could
  // otherwise be taken for a wrong type.
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(nulls->BundlePath.empty());
}

// prepare-state.json and the prepare result are read back on resume: their
// bytes and the readers' error texts stay as they are.
TEST(SaprepareRecords, GoldenBytesAndErrorTexts) {
  // Compares the whole encoded text, so a renamed key, a moved member or a changed omit rule fails
  // here even if the readers would still accept the result.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsPrepareResultJSON(saprecInProgress())), 
            "{\"status\":\"in_progress\",\"bundle_path\":\"out/bundle.json\",\"state_path\":\"out/prepare-sta"
            "te.json\",\"resume_argv\":[\"sellbox\",\"workflow\"],\"datasets\":[\"store_overview\"],\"rows\":"
            "7,\"completed_shards\":[{\"source_dataset\":\"store_overview\",\"datasets\":[\"store_overview\"]"
            ",\"start\":\"2026-05-01\",\"end_exclusive\":\"2026-05-08\",\"index\":3,\"bundle_path\":\"out/par"
            "ts/0003/bundle.json\"}],\"remaining_shards\":[{\"source_dataset\":\"store_overview\",\"datasets\":"
            "[\"store_overview\"],\"start\":\"2026-05-01\",\"end_exclusive\":\"2026-05-08\",\"index\":3}],\"f"
            "ailures\":[{\"source_dataset\":\"trade_orders\",\"datasets\":[\"trade_orders\",\"trade_order_ite"
            "ms\"],\"start\":\"2026-05-01\",\"end_exclusive\":\"2026-05-08\",\"error\":{\"reason\":\"source_t"
            "ask_failed\",\"subreason\":\"task_timeout\"}}]}");
  // The error member holds a text instead of an object, and the writer must turn it into {}. The
  // empty dataset list is still written as [].
  LocalStoreAnalyticsPrepareJobFailure noError{"a", {}, "s", "e", jsonstrict::Value("x")};
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsPrepareJobFailureJSON(noError)), 
            "{\"source_dataset\":\"a\",\"datasets\":[],\"start\":\"s\",\"end_exclusive\":\"e\",\"error\":{}}");

  // Some inputs hold two faults to fix which one is reported. An unknown key wins over a wrong
  // type, and for {"index":"3","start":1} the error names start, because the field table lists it
  // before index although the input does not.
  const std::pair<const char*, const char*> shards[] = {
      {R"([])", "shard record must be a JSON object"},
      {R"({"source_dataset":"a","extra":1})", "shard record has unknown field \"extra\""},
      {R"({"extra":1,"index":"3"})", "shard record has unknown field \"extra\""},
      {R"({"index":"3","start":1})", "field start: expected a text"},
      {R"({"index":1.5})", "field index: expected an integer"},
      {R"({"datasets":["a",2]})", "field datasets: expected a list of texts"},
      {R"({"datasets":[null]})", "field datasets: expected a list of texts"},
      {R"({"datasets":"a"})", "field datasets: expected a list of texts"},
  };
  // Asserts the refusal first, since error() may only be called on a result that holds no value.
  for (const auto& [text, want] : shards) {
    auto r = localStoreAnalyticsPrepareShardStateFromJSON(jsonstrict::Value::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), want) << text;
  }
  // The last input has a wrong start and a wrong error member; start is reported because it comes
  // earlier in the table. The wrong type inside the error object is named with a dotted path,
  // error.reason.
  const std::pair<const char*, const char*> failures[] = {
      {R"(5)", "failure record must be a JSON object"},
      {R"({"error":{"reason":"x","message":"upstream text"}})", "failure record error has unknown field \"message\""},
      {R"({"error":"boom"})", "field error: expected an object"},
      {R"({"error":{"reason":1}})", "field error.reason: expected a text"},
      {R"({"bundle_path":"x"})", "failure record has unknown field \"bundle_path\""},
      {R"({"start":2,"error":"boom"})", "field start: expected a text"},
  };
  for (const auto& [text, want] : failures) {
    auto r = localStoreAnalyticsPrepareJobFailureFromJSON(jsonstrict::Value::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    // Equality, not a search as in the earlier test: added words around the expected message would
    // fail here.
    EXPECT_EQ(r.error().Text(), want) << text;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
