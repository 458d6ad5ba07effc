/*
 * Checks the checkpoint's JSON form and its step from adapter to adapter. The round-trip tests
 * write a checkpoint, read it back and compare whole structures, so a field lost on either side
 * shows up as a difference. The refusal test feeds the reader hand-written records with one fault
 * each, and the last test drives the adapter step on its own, without JSON. Two small helpers
 * build JSON values and instants for the cases.
 */
#include "app/storeengine/collect/collect_checkpoint.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace sellbox::app::storeengine {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a decoding
// failure the test is marked failed with the text shown, and a default value is returned so that
// nothing is dereferenced.
jsonstrict::Value sackJson(const std::string& text) {
  auto decoded = jsonstrict::Decode(text);
  EXPECT_TRUE(decoded.has_value()) << text;
  return decoded ? *decoded : jsonstrict::Value();
}

// Takes seconds since the Unix epoch, with milliseconds added apart so that a case can ask for a
// fractional second.
localStoreAnalyticsInstant sackAt(std::int64_t seconds, std::int64_t millis = 0) {
  return localStoreAnalyticsInstant{std::chrono::seconds{seconds}} + std::chrono::milliseconds{millis};
}

// Counters and the adapter name are written even at zero, while the empty bindings are not. The
// comparison after reading holds only because the reader puts the empty bindings object back.
TEST(SacollectCheckpoint, EmptyCheckpointLeavesOptionalKeysOut) {
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("shop_summary");
  EXPECT_EQ(localStoreAnalyticsCheckpointJSON(checkpoint),
            sackJson(R"({"adapter_index":0,"adapter_name":"shop_summary","page_sequence":0,"variant_index":0,)"
                     R"("items_seen":0,"unique_items":0})"));
  auto back = localStoreAnalyticsCheckpointFromJSON(localStoreAnalyticsCheckpointJSON(checkpoint));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, checkpoint);
}

TEST(SacollectCheckpoint, FullCheckpointRoundTripsWithSortedKeysAndTimes) {
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("a");
  checkpoint.CommandPath = "ulvo.advisor.x";
  checkpoint.NextParams = sackJson(R"({"pageNo":2})");
  checkpoint.PageSequence = 4;
  checkpoint.ItemsSeen = 3;
  checkpoint.UniqueItems = 2;
  // Given out of order on purpose, so that the sorting done by the writer can be seen.
  checkpoint.SeenBusinessKeys = {"b", "a"};
  checkpoint.CompletedAdapters = {"first"};
  localStoreAnalyticsCheckpointBindings(checkpoint)["pagination_total:a"] = 7;
  checkpoint.Selections["a"] = {.CommandPath = "ulvo.advisor.x", .SchemaHash = std::string(64, 'a')};
  // Also out of order, but these must come back as they are: the final comparison would fail if
  // the writer sorted them too.
  checkpoint.SeenContinuations = {"c2", "c1"};
  checkpoint.Task = localStoreAnalyticsTaskState{.TaskID = "t1",
                                                 .Status = "running",
                                                 .PollPath = "ulvo.advisor.poll",
                                                 .PollIDParam = "taskId",
                                                 .StatusPath = "data.status",
                                                 .SuccessStates = {"done"},
                                                 .FailureStates = {"failed"},
                                                 .PollParams = sackJson(R"({"x":1})"),
                                                 .SchemaHash = "",
                                                 .Attempts = 2,
                                                 .SubmittedAt = sackAt(1700000000),
                                                 .UpdatedAt = sackAt(1700000001, 250)};
  checkpoint.Submission = localStoreAnalyticsSubmissionState{
      .AdapterName = "a", .IdempotencyKey = "k", .State = "submitted", .StartedAt = sackAt(1700000000)};

  auto json = localStoreAnalyticsCheckpointJSON(checkpoint);
  EXPECT_EQ(json["seen_business_keys"], sackJson(R"(["a","b"])"));
  EXPECT_EQ(json["task"]["submitted_at"], "2023-11-14T22:13:20Z");
  // The 250 milliseconds appear as .25, without the trailing zero, and the whole second above has
  // no fraction at all.
  EXPECT_EQ(json["task"]["updated_at"], "2023-11-14T22:13:21.25Z");
  EXPECT_EQ(json["submission_journal"]["adapter"], "a");

  auto back = localStoreAnalyticsCheckpointFromJSON(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Reading returns the sorted keys, so the expected value is brought into that order before the
  // full comparison.
  checkpoint.SeenBusinessKeys = {"a", "b"};
  EXPECT_EQ(*back, checkpoint);
}

TEST(SacollectCheckpoint, ReaderRefusesMalformedRecords) {
  // In order: not an object, a required key absent, a number given as text, a negative number, an
  // unknown key, a list where an object belongs, then faults inside a selection, a task and a
  // submission journal. Apart from the first two, the outer required fields are present, so the
  // intended check is the one reached.
  const char* cases[] = {
      R"([])",
      R"({"adapter_name":"a","page_sequence":0,"variant_index":0,"items_seen":0,"unique_items":0})",
      R"({"adapter_index":"0","adapter_name":"a","page_sequence":0,"variant_index":0,"items_seen":0,"unique_items":0})",
      R"({"adapter_index":-1,"adapter_name":"a","page_sequence":0,"variant_index":0,"items_seen":0,"unique_items":0})",
      R"({"adapter_index":0,"adapter_name":"a","page_sequence":0,"variant_index":0,"items_seen":0,"unique_items":0,"extra":1})",
      R"({"adapter_index":0,"adapter_name":"a","page_sequence":0,"variant_index":0,"items_seen":0,"unique_items":0,"next_params":[1]})",
      R"({"adapter_index":0,"adapter_name":"a","page_sequence":0,"variant_index":0,"items_seen":0,"unique_items":0,"selections":{"a":{"command_path":"x"}}})",
      R"({"adapter_index":0,"adapter_name":"a","page_sequence":0,"variant_index":0,"items_seen":0,"unique_items":0,"task":{"task_id":"t"}})",
      R"({"adapter_index":0,"adapter_name":"a","page_sequence":0,"variant_index":0,"items_seen":0,"unique_items":0,"submission_journal":{"adapter":"a","idempotency_key":"k","state":"s","started_at":"yesterday"}})",
  };
  for (const char* text : cases) {
    auto read = localStoreAnalyticsCheckpointFromJSON(sackJson(text));
    ASSERT_FALSE(read.has_value()) << text;
    // Stops the test here if there is no error detail, since the next line dereferences it.
    ASSERT_NE(read.error().Find(), nullptr);
    // Nested faults must carry the same reason as outer ones, so a caller needs just one check for
    // any unreadable checkpoint.
    EXPECT_EQ(read.error().Find()->Reason, "resume_manifest_invalid") << text;
  }
}

TEST(SacollectCheckpoint, CompletingAdaptersWalksThePlanOrder) {
  const std::vector<std::string> names = {"first", "second"};
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("first");
  // The variant, parameters and task are set to non-default values first; otherwise the checks
  // below would pass even if nothing were reset.
  checkpoint.VariantIndex = 3;
  checkpoint.NextParams = sackJson(R"({"pageNo":2})");
  checkpoint.Task = localStoreAnalyticsTaskState{.TaskID = "t"};

  completeLocalStoreAnalyticsCheckpointAdapter(checkpoint, names);
  EXPECT_EQ(checkpoint.AdapterIndex, 1);
  EXPECT_EQ(checkpoint.AdapterName, "second");
  EXPECT_EQ(checkpoint.VariantIndex, 0);
  EXPECT_FALSE(checkpoint.NextParams.has_value());
  EXPECT_FALSE(checkpoint.Task.has_value());

  // Completing the last adapter moves the index to 2, one past the final position, while the name
  // stays on "second" because there is no later one to take.
  completeLocalStoreAnalyticsCheckpointAdapter(checkpoint, names);
  EXPECT_EQ(checkpoint.AdapterIndex, 2);
  EXPECT_EQ(checkpoint.AdapterName, "second");
  EXPECT_EQ(checkpoint.CompletedAdapters, names);
}

}  // namespace
}  // namespace sellbox::app::storeengine
