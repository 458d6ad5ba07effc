/*
 * Checks the JSON form of a checkpoint, its strict reader, the key list it holds and the step from
 * one adapter to the next. Checkpoints are built in memory, written as JSON and read back, and the
 * result must equal the start apart from the order of the business keys, which are written sorted.
 * The key list is compared with standard containers fed the same keys. Malformed records must fail
 * with exact texts, so rewording a reader error means changing the table here too. Each test
 * builds its own data, so their order does not matter.
 */
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/test_support.hpp"
#include "strutil/sha256.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include <utility>

namespace sellbox::storeengine {
namespace {

// Counts from the Unix epoch, so the expected UTC texts can be worked out by hand; `millis` is
// added to the whole seconds to reach the fractional form.
LocalStoreAnalyticsInstant sackAt(std::int64_t seconds, std::int64_t millis = 0) {
  return LocalStoreAnalyticsInstant{std::chrono::seconds{seconds}} + std::chrono::milliseconds{millis};
}

TEST(SacollectCheckpoint, EmptyCheckpointLeavesOptionalKeysOut) {
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("shop_summary");
  // Only the six scalar members remain. The empty lists, bindings and selections must leave no key
  // behind, not even an empty `[]` or `{}`.
  EXPECT_EQ(localStoreAnalyticsCheckpointJSON(checkpoint),
            storetest::ParseJSON(R"({"adapter_index":0,"adapter_name":"shop_summary","page_sequence":0,"variant_index":0,)"
                     R"("items_seen":0,"unique_items":0})"));
  // The keys left out must read back as the same empty members a new checkpoint has, or the
  // equality below fails.
  auto back = localStoreAnalyticsCheckpointFromJSON(localStoreAnalyticsCheckpointJSON(checkpoint));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, checkpoint);
}

// Digests are held as bytes and every other key as its text; both read
// back as given, sort by their texts and repeat as equal keys.
TEST(SacollectCheckpoint, KeyListGivesBackEveryKeyAsFoundAndSortsByText) {
  // The samples sit on the edges of the digest form. `lower` is 2 + 62 = 64 lower-case hex digits
  // and can be packed into 32 bytes. `upper` has the same digits but must stay text, since
  // unpacking would give it back in lower case. `nonHex` has the right length but ends in `g`.
  const std::string lower = "0f" + std::string(62, 'e');
  const std::string upper = "0F" + std::string(62, 'E');
  const std::string nonHex = std::string(63, 'a') + "g";
  const std::string high = std::string(64, 'f');
  // The last key is a text of 32 characters, as long as a packed digest, so length alone cannot
  // tell the two forms apart. The empty key counts as a key like the others.
  const std::vector<std::string> found = {high, "b", lower, "", upper, nonHex, "b", lower, std::string(32, '1')};
  LocalStoreAnalyticsKeyList keys(found.begin(), found.end());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), found);
  EXPECT_EQ(keys.size(), found.size());
  EXPECT_EQ(keys.back(), std::string(32, '1'));

  std::vector<std::string> sorted = found;
  // Plain byte order of the texts: the empty key, `upper`, `lower` twice, the ones, `nonHex`, "b"
  // twice, `high`. Sorting the packed bytes instead would put the digests in other places.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> byOrder;
  keys.forEachSorted([&](const std::string& key) {
    byOrder.push_back(key);
    return true;
  });
  EXPECT_EQ(byOrder, sorted);

  // Built with a linear search and not a set, because the order of first finds matters: the nine
  // keys come down to seven, still starting with `high`, "b", `lower`.
  std::vector<std::string> firsts;
  for (const auto& key : found) {
    if (std::find(firsts.begin(), firsts.end(), key) == firsts.end()) firsts.push_back(key);
  }
  keys.dropRepeats();
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), firsts);
  // Equality looks at the stored records alone, so a list that went through dropping repeats
  // equals one filled afresh, whatever index either has built.
  EXPECT_EQ(keys, LocalStoreAnalyticsKeyList(firsts.begin(), firsts.end()));
  EXPECT_FALSE(keys == LocalStoreAnalyticsKeyList({"b"}));
}

// Enough keys that most of them stand in the scratch file and the sorted
// walk merges runs: the set, the positions, the sorted walk, repeats and
// copies all agree with a plain set of texts.
TEST(SacollectCheckpoint, KeyListBeyondMemoryAgreesWithAPlainSet) {
  LocalStoreAnalyticsKeyList keys;
  std::set<std::string> plain;
  std::vector<std::string> found;
  // Multiples of 3 give an order text, and those never repeat: 30011 is prime and larger than each
  // `i`. A digest repeats only where `i` is a multiple of 7 and `i - 1` gave a digest too. So 14
  // takes the digest of "13" and is a repeat, while 7 takes that of "6", which is new because 6
  // gave an order text. The largest product, 29997 * 7919, still fits an int.
  for (int i = 0; i < 30000; ++i) {
    // Digests (held as bytes) and texts mixed; every seventh one repeats.
    std::string key = i % 3 == 0 ? fmt::format("order-{}", (i * 7919) % 30011)
                                 : strutil::SHA256Hex(std::to_string(i % 7 == 0 ? i - 1 : i));
    const bool fresh = plain.insert(key).second;
    EXPECT_EQ(keys.insertNew(key), fresh) << i;
    if (fresh) found.push_back(key);
  }
  // These stop the test on a mismatch, because the checks below use positions in `found` to read
  // from `keys`.
  ASSERT_EQ(keys.size(), plain.size());
  ASSERT_EQ(found.size(), plain.size());
  // Look-ups by position are sampled, as one of them may read a whole stride of keys; the iterator
  // check below covers a long run.
  for (std::size_t i = 0; i < found.size(); i += 997) EXPECT_EQ(keys[i], found[i]) << i;
  EXPECT_EQ(keys.back(), found.back());
  EXPECT_EQ(std::vector<std::string>(keys.from(12345), keys.end()),
            std::vector<std::string>(found.begin() + 12345, found.end()));
  EXPECT_TRUE(keys.contains(found[17]));
  EXPECT_FALSE(keys.contains("order-none"));

  std::vector<std::string> walked;
  // `std::set` orders strings by the same byte comparison, so the walk must match it one for one.
  keys.forEachSorted([&](const std::string& key) {
    walked.push_back(key);
    return true;
  });
  EXPECT_EQ(walked, std::vector<std::string>(plain.begin(), plain.end()));

  // A list read back (repeats and all) is indexed when first asked, and a
  // copy goes on growing on its own.
  LocalStoreAnalyticsKeyList copy = keys;
  // `push_back` does not look for the key, so the copy now holds it twice, and `insertNew` must
  // still refuse it a third time.
  copy.push_back(found[3]);
  EXPECT_FALSE(copy.insertNew(found[3]));
  EXPECT_TRUE(copy.insertNew("order-new"));
  // The original must not see what was added to the copy, neither in its size nor in a look-up.
  EXPECT_EQ(keys.size(), plain.size());
  EXPECT_FALSE(keys.contains("order-new"));
  copy.dropRepeats();
  // The copy had grown by two records, the repeat and "order-new"; only the repeat goes. It stood
  // before "order-new", which therefore moves down one place and stays last.
  EXPECT_EQ(copy.size(), plain.size() + 1);
  EXPECT_EQ(copy.back(), "order-new");
}

TEST(SacollectCheckpoint, FullCheckpointRoundTripsWithSortedKeysAndTimes) {
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("a");
  checkpoint.CommandPath = "ulvo.advisor.x";
  checkpoint.NextParams = storetest::ParseJSON(R"({"pageNo":2})");
  checkpoint.PageSequence = 4;
  checkpoint.ItemsSeen = 3;
  checkpoint.UniqueItems = 2;
  // Given out of order on purpose, to show the sorting in the JSON. The continuations below are
  // out of order too, but must keep the order given.
  checkpoint.SeenBusinessKeys = {"b", "a"};
  checkpoint.CompletedAdapters = {"first"};
  localStoreAnalyticsCheckpointBindings(checkpoint)["pagination_total:a"] = 7;
  checkpoint.Selections["a"] = {.CommandPath = "ulvo.advisor.x", .SchemaHash = std::string(64, 'a')};
  checkpoint.SeenContinuations = {"c2", "c1"};
  checkpoint.Task = LocalStoreAnalyticsTaskState{.TaskID = "t1",
                                                 .Status = "running",
                                                 .PollPath = "ulvo.advisor.poll",
                                                 .PollIDParam = "taskId",
                                                 .StatusPath = "data.status",
                                                 .SuccessStates = {"done"},
                                                 .FailureStates = {"failed"},
                                                 .PollParams = storetest::ParseJSON(R"({"x":1})"),
                                                 .SchemaHash = "",
                                                 .Attempts = 2,
                                                 .SubmittedAt = sackAt(1700000000),
                                                 .UpdatedAt = sackAt(1700000001, 250)};
  checkpoint.Submission = LocalStoreAnalyticsSubmissionState{
      .AdapterName = "a", .IdempotencyKey = "k", .State = "submitted", .StartedAt = sackAt(1700000000)};

  auto json = localStoreAnalyticsCheckpointJSON(checkpoint);
  EXPECT_EQ(json["seen_business_keys"], storetest::ParseJSON(R"(["a","b"])"));
  // 1700000000 is a whole second and is written without a fraction; 250 milliseconds become ".25",
  // without the trailing zero.
  EXPECT_EQ(json["task"]["submitted_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(json["task"]["updated_at"], "2023-11-14T22:13:21.25Z");
  EXPECT_EQ(json["submission_journal"]["adapter"], "a");

  // Compares the text itself, so the order of the members counts as well. The task's empty
  // `schema_hash` is still written, unlike the checkpoint's own optional keys.
  EXPECT_EQ(jsonstrict::Encode(json),
            R"({"adapter_index":0,"adapter_name":"a","command_path":"ulvo.advisor.x","next_params":{"pageNo":2},"pa)"
            R"(ge_sequence":4,"variant_index":0,"items_seen":3,"unique_items":2,"seen_business_keys":["a","b"],"com)"
            R"(pleted_adapters":["first"],"bindings":{"pagination_total:a":7},"selections":{"a":{"command_path":"ul)"
            R"(vo.advisor.x","schema_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},"se)"
            R"(en_continuations":["c2","c1"],"task":{"task_id":"t1","status":"running","poll_path":"ulvo.advisor.po)"
            R"(ll","poll_id_param":"taskId","status_path":"data.status","success_states":["done"],"failure_states":)"
            R"(["failed"],"poll_params":{"x":1},"schema_hash":"","attempts":2,"submitted_at":"2023-11-14T22:13:20Z")"
            R"(,"updated_at":"2023-11-14T22:13:21.25Z"},"submission_journal":{"adapter":"a","idempotency_key":"k",")"
            R"(state":"submitted","started_at":"2023-11-14T22:13:20Z"}})");

  auto back = localStoreAnalyticsCheckpointFromJSON(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // List equality depends on order, and the keys came back sorted, so the expected side is put in
  // that order first.
  checkpoint.SeenBusinessKeys = {"a", "b"};
  EXPECT_EQ(*back, checkpoint);
}

TEST(SacollectCheckpoint, ReaderRefusesMalformedRecords) {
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
    auto read = localStoreAnalyticsCheckpointFromJSON(storetest::ParseJSON(text));
    // Must stop the test here: calling `error()` on a result that holds a value is undefined.
    ASSERT_FALSE(read.has_value()) << text;
    ASSERT_NE(read.error().Find(), nullptr);
    EXPECT_EQ(read.error().Find()->Reason, "resume_manifest_invalid") << text;
  }
  // Each fault's text, the first in the record's order; unknown keys are
  // named only once every member read well, and null is no absent member.
  const std::string base = R"("adapter_index":0,"adapter_name":"a","page_sequence":0,"variant_index":0,"items_seen":0,"unique_items":0)";
  // `base` has no braces, so a case can append members or cut the first one off at its comma.
  // Where a case repeats a key of `base`, the expected text relies on the later value being the
  // one read: `items_seen` is 0, then "x", and the fault is about "x".
  const std::pair<std::string, std::string> worded[] = {
      {"[]", R"(checkpoint field "" is invalid: not a JSON object)"},
      {"{" + base.substr(base.find(',') + 1) + "}", R"(checkpoint field "adapter_index" is invalid: missing)"},
      {"{" + base + R"(,"extra":1,"items_seen":"x"})", R"(checkpoint field "items_seen" is invalid: not an integer)"},
      {"{" + base + R"(,"extra":1})", R"(checkpoint field "extra" is invalid: unknown key)"},
      {"{" + base + R"(,"adapter_name":null})", R"(checkpoint field "adapter_name" is invalid: not a text)"},
      {"{" + base + R"(,"command_path":null})", R"(checkpoint field "command_path" is invalid: not a text)"},
      {"{" + base + R"(,"page_sequence":-1})", R"(checkpoint field "page_sequence" is invalid: negative)"},
      {"{" + base + R"(,"page_sequence":1.5})", R"(checkpoint field "page_sequence" is invalid: not an integer)"},
      {"{" + base + R"(,"page_sequence":18446744073709551615})", R"(checkpoint field "page_sequence" is invalid: out of range)"},
      {"{" + base + R"(,"seen_business_keys":"k"})", R"(checkpoint field "seen_business_keys" is invalid: not a list)"},
      {"{" + base + R"(,"seen_business_keys":[null]})", R"(checkpoint field "seen_business_keys" is invalid: holds a value that is not a text)"},
      {"{" + base + R"(,"bindings":[]})", R"(checkpoint field "bindings" is invalid: not a JSON object)"},
      {"{" + base + R"(,"selections":[]})", R"(checkpoint field "selections" is invalid: not a JSON object)"},
      {"{" + base + R"(,"selections":{"a":1}})", R"(source selection field "" is invalid: not a JSON object)"},
      {"{" + base + R"(,"selections":{"a":{"command_path":"x","schema_hash":"h","z":1}}})", R"(source selection field "z" is invalid: unknown key)"},
      {"{" + base + R"(,"task":null})", R"(checkpoint task field "" is invalid: not a JSON object)"},
      {"{" + base + R"(,"task":{"task_id":"t"}})", R"(checkpoint task field "status" is invalid: missing)"},
      {"{" + base + R"(,"submission_journal":{"adapter":"a","idempotency_key":"k","state":"s","started_at":"yesterday"}})", R"(submission journal.started_at field "" is invalid: "yesterday" is not an RFC 3339 time)"},
      {"{" + base + R"(,"submission_journal":{"adapter":"a","idempotency_key":"k","state":"s","started_at":5}})", R"(submission journal field "started_at" is invalid: not a text)"},
  };
  for (const auto& [text, want] : worded) {
    auto read = localStoreAnalyticsCheckpointFromJSON(storetest::ParseJSON(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().Find()->Message, want) << text;
  }
}

TEST(SacollectCheckpoint, CompletingAdaptersWalksThePlanOrder) {
  const std::vector<std::string> names = {"first", "second"};
  auto checkpoint = newLocalStoreAnalyticsCheckpoint("first");
  // Leftovers of the first adapter, set so that the checks below can see them cleared.
  checkpoint.VariantIndex = 3;
  checkpoint.NextParams = storetest::ParseJSON(R"({"pageNo":2})");
  checkpoint.Task = LocalStoreAnalyticsTaskState{.TaskID = "t"};

  completeLocalStoreAnalyticsCheckpointAdapter(checkpoint, names);
  EXPECT_EQ(checkpoint.AdapterIndex, 1);
  EXPECT_EQ(checkpoint.AdapterName, "second");
  EXPECT_EQ(checkpoint.VariantIndex, 0);
  EXPECT_FALSE(checkpoint.NextParams.has_value());
  EXPECT_FALSE(checkpoint.Task.has_value());

  // Completing the last adapter leaves the index at 2, one past the end of `names`, so it must not
  // be used to look up a name without a check.
  completeLocalStoreAnalyticsCheckpointAdapter(checkpoint, names);
  EXPECT_EQ(checkpoint.AdapterIndex, 2);
  EXPECT_EQ(checkpoint.AdapterName, "second");
  EXPECT_EQ(checkpoint.CompletedAdapters, names);
}

}  // namespace
}  // namespace sellbox::storeengine
