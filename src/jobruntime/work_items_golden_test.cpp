// The work records are read back on every resume: their exact bytes, a
// file an earlier build wrote, and the faults a damaged copy reports are
// held here.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jobruntime/test_support.hpp"
#include "jobruntime/work_items.hpp"
#include "objectstore/runtime_storage_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::jobruntime {
namespace {

namespace om = objectmodel;

// Midnight UTC on 1 May 2024, a whole second, so the golden text shows it with no fraction:
// "2024-05-01T00:00:00Z".
const RuntimeInstant kWigT0{std::chrono::seconds(1714521600)};
// One second and 500 nanoseconds later. The golden text has it as "2024-05-01T00:00:01.0000005Z":
// the fraction keeps its leading zeros and drops its trailing ones. Reading it back must restore
// the exact nanoseconds, or the record comparison fails.
const RuntimeInstant kWigT1{std::chrono::seconds(1714521601) + std::chrono::nanoseconds(500)};
// Serves as both request digest and object checksum. The golden texts spell it out instead of
// using this constant, so a change here has to be made there too.
const std::string kWigSum = "sha256:" + std::string(64, 'a');

// The values here are repeated literally in the golden plan and item texts. `dependent` decides
// only whether the dependency key is set; an unset one has no member at all in the JSON, not a
// null or empty one.
om::WorkItemRef wigRef(bool dependent) {
  om::WorkItemRef ref;
  ref.WorkItemID = "object__1";
  ref.WorkItemType = "message_shard";
  ref.Path = "work_items/object__1.json";
  ref.AccountID = "a1";
  ref.ObjectType = "message";
  ref.LogicalKey = "qk/a1/20240501";
  ref.TimeRangeStart = "2024-05-01T00:00:00+08:00";
  ref.TimeRangeEnd = "2024-05-02T00:00:00+08:00";
  if (dependent) ref.DependencyLogicalKey = "conversation/qk/a1/20240424_20240430";
  return ref;
}

// Takes its identity from wigRef, so the item and the plan's ref agree field by field. The
// initialisers are positional and almost all strings: two swapped ones would still compile and
// would only show up as a golden mismatch.
om::WorkItem wigItem(bool dependent) {
  const om::WorkItemRef ref = wigRef(dependent);
  return om::WorkItem{"download_work_item_v2", "req1", "req1__message_shard", "message_shard", ref.WorkItemID,
                      ref.WorkItemType, ref.AccountID, ref.ObjectType, ref.LogicalKey, ref.TimeRangeStart,
                      ref.TimeRangeEnd, ref.DependencyLogicalKey, kWigSum, kWigT1};
}

// `full` is also the value of AllowEmpty. A false flag is left out of the JSON, while a zero count
// and an empty list are still written, and that is the whole difference between the two plan
// texts.
om::StagePlan wigPlan(bool full) {
  om::StagePlan plan{"download_stage_plan_v1", "req1", "req1__message_shard", "message_shard", kWigSum, "planned",
                     full, 0, {}, kWigT0};
  if (full) {
    // Both refs carry the id object__1, which validateWorkerInputs would refuse. That does no harm
    // here because readStagePlanFile does not check values. The pair shows one ref with a
    // dependency key and one without, side by side in the same list.
    plan.WorkItems = {wigRef(true), wigRef(false)};
    // The count is a stored member of its own, not derived from the list, so it has to be kept in
    // step by hand.
    plan.WorkItemCount = 2;
  }
  return plan;
}

// The leaf ends both the key and the path: "20240501" gives the key qk/a1/20240501 and the path
// objects/message/qk/a1/20240501.json.
om::PublishedObjectRef wigObject(std::string leaf) {
  return om::PublishedObjectRef{"message", "qk/a1/" + leaf, "objects/message/qk/a1/" + leaf + ".json", kWigSum,
                                kWigT1};
}

// The full form sets all three optional members at once, even an error beside the status
// "succeeded". This tests the encoding only; such a record is not meant as an example of a
// plausible job state.
om::WorkCheckpoint wigCheckpoint(bool full) {
  om::WorkCheckpoint checkpoint{"download_work_checkpoint_v1", "req1", "req1__message_shard", "message_shard",
                                "object__1", "succeeded", 3, std::nullopt, std::nullopt, std::nullopt, kWigT0};
  if (full) {
    // The two objects differ in their leaf, so an encoder or reader that mixed up the reused and
    // the committed object would fail the comparison.
    checkpoint.ReusedObject = wigObject("20240501");
    checkpoint.CommittedObject = wigObject("20240502");
    // The quotes inside the message must come out escaped. The golden text is a raw string, so its
    // \" is literally a backslash and a quote in the file.
    checkpoint.Error = om::RuntimeError{"job_failed", "job \"failed\"", false};
  }
  return checkpoint;
}

// Without an error the member is still written, as null, unlike the checkpoint's error, which
// disappears. The last initialiser leaves a member at its default, and the golden text has no line
// for it.
om::WorkFailure wigFailure(bool full) {
  om::WorkFailure failure{"download_work_failure_v1", "req1", "req1__message_shard", "message_shard", "object__1",
                          std::nullopt, kWigT1, {}};
  if (full) failure.Error = om::RuntimeError{"job_failed", "job failed", true};
  return failure;
}

// The minimal records are the full ones less their optional members:
// `text` with the span from `from` up to `until` replaced by `to`.
std::string wigSpliced(std::string text, std::string_view from, std::string_view until, std::string_view to = {}) {
  const auto at = text.find(from);
  // The end is searched for from `at` onwards, so an earlier occurrence of `until` does not count.
  // A missing `from` passes npos on, which lets the one test below catch both failures.
  const auto end = at == std::string::npos ? at : text.find(until, at);
  // The callers are initialisers of namespace-scope constants, so a throw here ends the program
  // through std::terminate instead of failing a single test.
  if (end == std::string::npos) throw std::runtime_error("fixture text not found: " + std::string(from));
  return text.replace(at, end - at, to);
}

// Compared byte for byte, so the two-space indent, the member order and the newline after the
// closing brace are all part of the expectation.
const std::string kWigItemFull = R"({
  "schemaVersion": "download_work_item_v2",
  "analysisRequestId": "req1",
  "downloadJobId": "req1__message_shard",
  "stageId": "message_shard",
  "workItemId": "object__1",
  "workItemType": "message_shard",
  "accountId": "a1",
  "objectType": "message",
  "logicalKey": "qk/a1/20240501",
  "timeRangeStart": "2024-05-01T00:00:00+08:00",
  "timeRangeEnd": "2024-05-02T00:00:00+08:00",
  "dependencyLogicalKey": "conversation/qk/a1/20240424_20240430",
  "requestDigest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "createdAt": "2024-05-01T00:00:01.0000005Z"
}
)";

// Both markers begin with their line's indent, so the cut takes exactly one whole line, its
// newline included, and the remaining text stays well formed. The full text must be defined above,
// since constants in one source file are initialised in order.
const std::string kWigItemMinimal = wigSpliced(kWigItemFull, "  \"dependencyLogicalKey\"", "  \"requestDigest\"");

const std::string kWigPlanFull = R"({
  "schemaVersion": "download_stage_plan_v1",
  "analysisRequestId": "req1",
  "downloadJobId": "req1__message_shard",
  "stageId": "message_shard",
  "requestDigest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "status": "planned",
  "allowEmpty": true,
  "workItemCount": 2,
  "workItems": [
    {
      "workItemId": "object__1",
      "workItemType": "message_shard",
      "path": "work_items/object__1.json",
      "accountId": "a1",
      "objectType": "message",
      "logicalKey": "qk/a1/20240501",
      "timeRangeStart": "2024-05-01T00:00:00+08:00",
      "timeRangeEnd": "2024-05-02T00:00:00+08:00",
      "dependencyLogicalKey": "conversation/qk/a1/20240424_20240430"
    },
    {
      "workItemId": "object__1",
      "workItemType": "message_shard",
      "path": "work_items/object__1.json",
      "accountId": "a1",
      "objectType": "message",
      "logicalKey": "qk/a1/20240501",
      "timeRangeStart": "2024-05-01T00:00:00+08:00",
      "timeRangeEnd": "2024-05-02T00:00:00+08:00"
    }
  ],
  "createdAt": "2024-05-01T00:00:00Z"
}
)";

// Cuts from allowEmpty to just before createdAt, then puts the count and the list back as 0 and
// []. Only allowEmpty is really gone.
const std::string kWigPlanMinimal = wigSpliced(kWigPlanFull, "  \"allowEmpty\"", "  \"createdAt\"",
                                               "  \"workItemCount\": 0,\n  \"workItems\": [],\n");

const std::string kWigCheckpointFull = R"({
  "schemaVersion": "download_work_checkpoint_v1",
  "analysisRequestId": "req1",
  "downloadJobId": "req1__message_shard",
  "stageId": "message_shard",
  "workItemId": "object__1",
  "status": "succeeded",
  "attempt": 3,
  "reusedObject": {
    "objectType": "message",
    "logicalKey": "qk/a1/20240501",
    "path": "objects/message/qk/a1/20240501.json",
    "checksum": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "publishedAt": "2024-05-01T00:00:01.0000005Z"
  },
  "committedObject": {
    "objectType": "message",
    "logicalKey": "qk/a1/20240502",
    "path": "objects/message/qk/a1/20240502.json",
    "checksum": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "publishedAt": "2024-05-01T00:00:01.0000005Z"
  },
  "error": {
    "code": "job_failed",
    "message": "job \"failed\"",
    "retryable": false
  },
  "updatedAt": "2024-05-01T00:00:00Z"
}
)";

// One cut removes reusedObject, committedObject and error together, because they are adjacent.
// Unset members of a checkpoint are absent, not null.
const std::string kWigCheckpointMinimal = wigSpliced(kWigCheckpointFull, "  \"reusedObject\"", "  \"updatedAt\"");

const std::string kWigFailureFull = R"({
  "schemaVersion": "download_work_failure_v1",
  "analysisRequestId": "req1",
  "downloadJobId": "req1__message_shard",
  "stageId": "message_shard",
  "workItemId": "object__1",
  "error": {
    "code": "job_failed",
    "message": "job failed",
    "retryable": true
  },
  "createdAt": "2024-05-01T00:00:01.0000005Z"
}
)";

// The whole error object, closing brace and comma included, gives way to a null member.
const std::string kWigFailureMinimal =
    wigSpliced(kWigFailureFull, "  \"error\": {", "  \"createdAt\"", "  \"error\": null,\n");

// Gives each test its own temporary store. written() goes through the store's real writer and
// returns the raw bytes on disk, while overwrite() goes round the writer to plant any text; the
// record readers are then run on the planted file.
class WorkItemsGoldenTest : public ::testing::Test {
  storage_testing::TempRuntimeStorage store_{"sellbox-workitems-golden"};

 protected:
  // Runs before the fixture's members are destroyed, so the storage is closed while store_ still
  // exists, and a failed close fails the test.
  void TearDown() override { EXPECT_TRUE(storage_.Close().has_value()); }

  [[nodiscard]] std::string path(std::string_view rel) const {
    // The directory is named after the downloadJobId that all the fixture records carry.
    return root_ + "/staging/req1__message_shard/" + std::string(rel);
  }
  [[nodiscard]] std::string written(const std::string& file, const nlohmann::ordered_json& doc) const {
    // A write failure comes back as text, so the caller's comparison with the golden bytes fails
    // and prints the cause.
    if (auto r = storage_.Control.WriteJSON(file, doc); !r) return "write: " + r.error().Text();
    return strutil::ReadTestFile(file);
  }
  // Replaces the content in place. An ofstream creates no directories, so the parent has to exist
  // already. The stream closes on return, which puts the text in the file before a reader opens
  // it.
  static void overwrite(const std::string& file, std::string_view text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
  }

  // This member and the next are initialised from store_, which therefore has to stay declared
  // above them.
  const std::string root_ = store_.root();
  const RuntimeStorage& storage_ = store_.storage();
};

// Checks each record in both directions: the encoded record must give the golden bytes, and the
// golden bytes must read back as an equal record. A mistake made alike in encoder and reader would
// survive a plain round trip, but not this.
TEST_F(WorkItemsGoldenTest, RecordBytes) {
  const Storage& control = storage_.Control;
  struct Case {
    const char* name;
    std::string file;
    // The four record types have nothing in common, so each case hides its own behind these
    // functions and one loop can run them all.
    std::function<nlohmann::ordered_json()> encode;
    std::string bytes;
    // Reads the golden bytes back and compares them with the record.
    std::function<bool()> readBack;
  };
  const std::string item = path("work_items/object__1.json");
  const std::string plan = path("plan/stage_plan.json");
  const std::string checkpoint = path("checkpoints/object__1.json");
  const std::string failure = path("failures/object__1.json");
  std::vector<Case> cases;
  // The full and the minimal form of one record, written to and read from `file`.
  const auto both = [&](const char* full, const char* minimal, const std::string& file, auto make, auto encode,
                        auto read, const std::string& fullBytes, const std::string& minimalBytes) {
    for (const bool isFull : {true, false}) {
      // The closures run after this lambda has returned, so they copy what they use. `control` is
      // the exception: it is captured by reference, since a copy capture would copy the Storage
      // itself, and it outlives the cases.
      cases.push_back({isFull ? full : minimal, file, [=] { return encode(make(isFull)); },
                       isFull ? fullBytes : minimalBytes,
                       [=, &control] { auto r = read(control, file); return r && *r == make(isFull); }});
    }
  };
  both("full work item", "minimal work item", item, wigItem, WorkItemToJSON, readWorkItemFile, kWigItemFull,
       kWigItemMinimal);
  both("full stage plan", "minimal stage plan", plan, wigPlan, StagePlanToJSON, readStagePlanFile, kWigPlanFull,
       kWigPlanMinimal);
  both("full checkpoint", "minimal checkpoint", checkpoint, wigCheckpoint, WorkCheckpointToJSON,
       readWorkCheckpointFile, kWigCheckpointFull, kWigCheckpointMinimal);
  both("full failure", "minimal failure", failure, wigFailure, WorkFailureToJSON, readWorkFailureFile,
       kWigFailureFull, kWigFailureMinimal);
  for (const Case& c : cases) {
    const std::string got = written(c.file, c.encode());
    EXPECT_EQ(got, c.bytes) << c.name;
    // Plants the golden text even if the encoder got it wrong, so the read below is judged
    // independently of the write above.
    overwrite(c.file, c.bytes);
    EXPECT_TRUE(c.readBack()) << c.name;
  }
}

// Every reader sees a copy damaged in one place; the fault is named after
// the path's prefix, "" when the copy still reads.
TEST_F(WorkItemsGoldenTest, DamagedCopiesReportTheirFault) {
  const Storage& control = storage_.Control;
  // The values index `files` and `bases`, so all three must keep the same order.
  enum Kind { Item, Plan, Checkpoint, Failure };
  const std::string files[] = {path("work_items/object__1.json"), path("plan/stage_plan.json"),
                               path("checkpoints/object__1.json"), path("failures/object__1.json")};
  const std::string bases[] = {kWigItemFull, kWigPlanFull, kWigCheckpointFull, kWigFailureFull};
  // Stored once through the writer, so each file sits where the store expects it.
  ASSERT_EQ(written(files[Item], WorkItemToJSON(wigItem(true))), kWigItemFull);
  ASSERT_EQ(written(files[Plan], StagePlanToJSON(wigPlan(true))), kWigPlanFull);
  ASSERT_EQ(written(files[Checkpoint], WorkCheckpointToJSON(wigCheckpoint(true))), kWigCheckpointFull);
  ASSERT_EQ(written(files[Failure], WorkFailureToJSON(wigFailure(true))), kWigFailureFull);
  // Plants the text, runs the reader for that kind and returns "" if it succeeds. The prefix holds
  // the temporary root, which a fixed expectation could not contain, so it is shortened to "@". An
  // error without that prefix comes back whole and thus cannot match an expectation beginning with
  // "@".
  const auto fault = [&](Kind kind, std::string_view text) {
    overwrite(files[kind], text);
    errors::Error err;
    switch (kind) {
      case Item: if (auto r = readWorkItemFile(control, files[kind]); !r) err = r.error(); break;
      case Plan: if (auto r = readStagePlanFile(control, files[kind]); !r) err = r.error(); break;
      case Checkpoint: if (auto r = readWorkCheckpointFile(control, files[kind]); !r) err = r.error(); break;
      case Failure: if (auto r = readWorkFailureFile(control, files[kind]); !r) err = r.error(); break;
    }
    std::string got = err ? err.Text() : "";
    const std::string prefix = "decode runtime JSON " + files[kind] + ": ";
    if (got.starts_with(prefix)) got = "@" + got.substr(prefix.size());
    return got;
  };
  // The base copy with `from` replaced by `to` (an empty `from`: `to` alone).
  const auto damaged = [&](Kind kind, std::string_view from, std::string_view to) {
    return from.empty() ? std::string(to) : jobtest::Replaced(bases[kind], from, to);
  };
  struct Case {
    Kind kind;
    std::string_view from;
    std::string_view to;
    std::string want;
  };
  // The first fault in document order is reported: {"zz": 1, "schemaVersion": 2} names zz, but a
  // numeric schemaVersion followed by zz names schemaVersion. Integers must be written plainly, so
  // 2e0 and 3.0 are refused although whole, and 9223372036854775808 is one above the int64
  // maximum. A null instant is accepted but an empty string is not, and an instant of the wrong
  // type is reported under the field name "v".
  const Case cases[] = {
      {Item, "\"download_work_item_v2\"", "2", R"(@json: cannot unmarshal number into field "schemaVersion" of type string)"},
      {Item, "\"stageId\"", "\"zz\": 1, \"stageId\"", R"(@json: unknown field "zz")"},
      {Item, "\"req1\",", "\"req1\", \"stageId\": \"x\",", R"(@invalid object contract: invalid JSON: duplicate object key "stageId")"},
      {Item, "", R"({"zz": 1, "schemaVersion": 2})", R"(@json: unknown field "zz")"},
      {Item, "\"download_work_item_v2\",", "2, \"zz\": 1,", R"(@json: cannot unmarshal number into field "schemaVersion" of type string)"},
      {Item, "\"2024-05-01T00:00:01.0000005Z\"", "1", R"(@json: cannot unmarshal number into field "v" of type string)"},
      {Item, "\"2024-05-01T00:00:01.0000005Z\"", "\"yesterday\"", R"(@parsing time "yesterday" as RFC 3339: invalid format)"},
      {Item, "\"2024-05-01T00:00:01.0000005Z\"", "\"\"", R"(@parsing time "" as RFC 3339: invalid format)"},
      {Item, "\"stageId\"", "\"STAGEID\"", ""},
      {Item, "\"conversation/qk/a1/20240424_20240430\"", "null", ""},
      {Item, "", "{}", ""},
      {Item, "", "null", ""},
      {Item, "", "[]", "@json: cannot unmarshal array into a record"},
      {Item, "", "{} {}", "@invalid object contract: JSON has multiple top-level values"},
      {Plan, "\"allowEmpty\": true", "\"allowEmpty\": 1", R"(@json: cannot unmarshal number into field "allowEmpty" of type bool)"},
      {Plan, "\"workItemCount\": 2", "\"workItemCount\": \"2\"", R"(@json: cannot unmarshal string into field "workItemCount" of type int64)"},
      {Plan, "\"workItemCount\": 2", "\"workItemCount\": 2.5", R"(@json: cannot unmarshal number 2.5 into field "workItemCount" of type int64)"},
      {Plan, "\"workItemCount\": 2", "\"workItemCount\": 9223372036854775808", R"(@json: cannot unmarshal number 9223372036854775808 into field "workItemCount" of type int64)"},
      {Plan, "\"workItemCount\": 2", "\"workItemCount\": 2e0", R"(@json: cannot unmarshal number 2e0 into field "workItemCount" of type int64)"},
      {Plan, "\"timeRangeEnd\": \"2024-05-02T00:00:00+08:00\"\n    }",
       "\"timeRangeEnd\": \"2024-05-02T00:00:00+08:00\", \"zz\": 1\n    }", R"(@json: unknown field "zz")"},
      {Plan, "", R"({"workItems": {}})", "@json: cannot unmarshal workItems into a list of work item refs"},
      {Plan, "", R"({"workItems": "x"})", "@json: cannot unmarshal workItems into a list of work item refs"},
      {Plan, "", R"({"workItems": ["x"]})", "@json: cannot unmarshal string into a record"},
      {Plan, "", R"({"workItems": [{"path": 1}]})", R"(@json: cannot unmarshal number into field "path" of type string)"},
      {Plan, "", R"({"workItems": [{"workItemId": "a", "workItemId": "b"}]})", R"(@invalid object contract: invalid JSON: duplicate object key "workItemId")"},
      {Plan, "", R"({"workItems": [null], "createdAt": null})", ""},
      {Plan, "", R"({"workItems": null, "allowEmpty": null})", ""},
      {Checkpoint, "\"attempt\": 3", "\"attempt\": 3.0", R"(@json: cannot unmarshal number 3.0 into field "attempt" of type int64)"},
      {Checkpoint, "\"attempt\": 3", "\"attempt\": true", R"(@json: cannot unmarshal bool into field "attempt" of type int64)"},
      {Checkpoint, "\"retryable\": false", "\"Retryable\": false", ""},
      {Checkpoint, "\"retryable\": false", "\"retryable\": \"no\"", R"(@json: cannot unmarshal string into field "retryable" of type bool)"},
      {Checkpoint, "\"retryable\": false", "\"retryable\": false, \"zz\": 1", R"(@json: unknown field "zz")"},
      {Checkpoint, "\"status\": \"succeeded\"", "\"status\": \"succeeded\", \"status\": \"failed\"", R"(@invalid object contract: invalid JSON: duplicate object key "status")"},
      {Checkpoint, "", R"({"reusedObject": "x"})", "@json: cannot unmarshal string into a record"},
      {Checkpoint, "", R"({"committedObject": {"publishedAt": 5}})", R"(@json: cannot unmarshal number into field "v" of type string)"},
      {Checkpoint, "", R"({"committedObject": {"publishedAt": "soon"}})", R"(@parsing time "soon" as RFC 3339: invalid format)"},
      {Checkpoint, "", R"({"committedObject": {"zz": 1}})", R"(@json: unknown field "zz")"},
      {Checkpoint, "", R"({"error": []})", "@json: cannot unmarshal array into a record"},
      {Checkpoint, "", R"({"error": null, "reusedObject": null, "committedObject": {}})", ""},
      {Failure, "", R"({"error": 1})", "@json: cannot unmarshal number into a record"},
      {Failure, "", R"({"error": {"message": 1}})", R"(@json: cannot unmarshal number into field "message" of type string)"},
      {Failure, "", R"({"error": {"code": null}, "createdAt": true})", R"(@json: cannot unmarshal bool into field "v" of type string)"},
      {Failure, "", R"({"error": {}, "error": null})", R"(@invalid object contract: invalid JSON: duplicate object key "error")"},
  };
  for (const Case& c : cases) {
    const std::string text = damaged(c.kind, c.from, c.to);
    // Prints the damaged text on a mismatch, as the cases have no names.
    EXPECT_EQ(fault(c.kind, text), c.want) << text;
  }

  // What the forgiving copies read as.
  overwrite(files[Plan], R"({"workItems": [null]})");
  auto blank = readStagePlanFile(control, files[Plan]);
  ASSERT_TRUE(blank.has_value()) << blank.error().Text();
  // A null list element is not dropped: it becomes one ref with every field at its default.
  EXPECT_EQ(blank->WorkItems, std::vector<om::WorkItemRef>(1));
  overwrite(files[Item], damaged(Item, "\"stageId\"", "\"STAGEID\""));
  auto anyCase = readWorkItemFile(control, files[Item]);
  ASSERT_TRUE(anyCase.has_value()) << anyCase.error().Text();
  // An empty fault alone would not show that STAGEID reached its field; equality with the full
  // record does.
  EXPECT_EQ(*anyCase, wigItem(true));
  overwrite(files[Checkpoint], R"({"error": null, "committedObject": {}})");
  auto bare = readWorkCheckpointFile(control, files[Checkpoint]);
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  // An empty object counts as present with default fields. Comparing an unset optional with a
  // value gives false, so this also proves that the member was set, whereas the null error below
  // stays unset.
  EXPECT_EQ(bare->CommittedObject, om::PublishedObjectRef{});
  EXPECT_FALSE(bare->Error.has_value());
}

}  // namespace
}  // namespace sellbox::jobruntime
