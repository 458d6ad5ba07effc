// The sealed analysis plan as later runs read it back: the exact bytes
// written and the exact fault each kind of damage reports.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/test_support.hpp"

namespace sellbox::jobruntime {
namespace {

using jobtest::BasePlan;
using jobtest::kBasePlanBytes;
using jobtest::kPlanMsg;
using jobtest::kPlanMsgEnd;
using jobtest::kPlanMsgStart;
using jobtest::PlanItem;
using jobtest::Replaced;

// The smallest plan that can be written: one message item with no dependency. The optional
// expectedConversationIdsFromLogicalKey member is left out altogether, not written as null. The
// closing delimiter stands on its own line, so the text ends with the line feed that the canonical
// form requires.
constexpr std::string_view kApgMinimalBytes = R"({
  "schemaVersion": 1,
  "analysisRequestId": "r",
  "items": [
    {
      "logicalKey": "message/qk/a1/20240501",
      "window": {
        "start": "2024-05-01T00:00:00+08:00",
        "endExclusive": "2024-05-02T00:00:00+08:00"
      }
    }
  ]
}
)";

// Checks both directions against fixed text. Comparing only a write with a later read would let a
// change of format pass as long as both sides changed together, and plans already stored would
// then stop being readable.
TEST(AnalysisPlanGoldenTest, BytesAndReadBack) {
  const AnalysisPlan full = BasePlan();
  EXPECT_EQ(MarshalCanonicalAnalysisPlan(full).value(), kBasePlanBytes);
  const AnalysisPlan minimal{1, "r", {PlanItem(kPlanMsg, kPlanMsgStart, kPlanMsgEnd)}};
  EXPECT_EQ(MarshalCanonicalAnalysisPlan(minimal).value(), kApgMinimalBytes);
  // The files written read back as the plans they came from (items sorted).
  auto readFull = DecodePersistedAnalysisPlan(kBasePlanBytes);
  ASSERT_TRUE(readFull) << readFull.error().Text();
  EXPECT_EQ(readFull->AnalysisRequestID, "req-1");
  ASSERT_EQ(readFull->Items.size(), 2u);
  // BasePlan lists the message item first, while the written file is sorted by raw key, where
  // "conversation/..." comes before "message/...". The indices therefore cross: read item 0 is
  // source item 1, and read item 1 is source item 0.
  EXPECT_EQ(readFull->Items[0], full.Items[1]);
  EXPECT_EQ(readFull->Items[1], full.Items[0]);
  auto readMinimal = DecodePersistedAnalysisPlan(kApgMinimalBytes);
  ASSERT_TRUE(readMinimal) << readMinimal.error().Text();
  // With a single item there is nothing to reorder, so the whole plan can be compared at once.
  EXPECT_EQ(*readMinimal, minimal);
}

TEST(AnalysisPlanGoldenTest, Faults) {
  const std::string full(kBasePlanBytes);
  const std::string p = "invalid object contract: ";
  // Index 1 is the message item, because the number counts positions in the sorted document and
  // not in BasePlan.
  const std::string item1 = p + "AnalysisPlan.items[1]: ";
  // Builds a case by replacing one fragment of the good document, so the rest stays valid and the
  // reported fault comes from that change.
  const auto with = [&](std::string_view from, std::string_view to) { return Replaced(full, from, to); };
  // The member name is part of the fragment, so a date under endExclusive cannot match it.
  const std::string msgStart = "\"start\": \"2024-05-01T00:00:00+08:00\"";
  const std::string msgKey = "\"logicalKey\": \"message/qk/a1/20240501\"";
  // The JSON member is spelled with "Ids", whereas the C++ field has "IDs". The value is the key
  // of the other item in the same document.
  const std::string dep = "\"expectedConversationIdsFromLogicalKey\": \"conversation/qk/a1/20240424_20240430\"";
  // The wanted texts also fix the order of the checks. With "items" before "schemaVersion" and
  // both of the wrong type, the error names items; with the two swapped it names schemaVersion. A
  // second copy of the prefix after the item index marks a nested contract error that was wrapped,
  // while "decode item:" faults carry the prefix once. A null start passes decoding and fails
  // later in the coverage check, which names the key and no index.
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      // Wrong types, the first in the document's order named.
      {with("\"req-1\"", "1"),
       p + "decode AnalysisPlan: json: cannot unmarshal number into field \"analysisRequestId\" of type string"},
      {R"({"schemaVersion": 1, "analysisRequestId": "r", "items": "x"})",
       p + "decode AnalysisPlan: json: cannot unmarshal string into field \"items\" of type array"},
      {R"({"schemaVersion": 1, "analysisRequestId": "r", "items": true})",
       p + "decode AnalysisPlan: json: cannot unmarshal bool into field \"items\" of type array"},
      {R"({"items": 5, "schemaVersion": "1", "analysisRequestId": "r"})",
       p + "decode AnalysisPlan: json: cannot unmarshal number into field \"items\" of type array"},
      {R"({"schemaVersion": "1", "analysisRequestId": "r", "items": 5})",
       p + "decode AnalysisPlan: json: cannot unmarshal string into field \"schemaVersion\" of type int64"},
      {with(msgKey, "\"logicalKey\": 5"),
       item1 + "decode item: json: cannot unmarshal number into field \"logicalKey\" of type string"},
      {with(msgStart, "\"start\": [\"x\"]"),
       item1 + "decode item: json: cannot unmarshal array into field \"start\" of type string"},
      {with(dep, "\"expectedConversationIdsFromLogicalKey\": {}"),
       item1 + "decode item: json: cannot unmarshal object into field "
               "\"expectedConversationIdsFromLogicalKey\" of type string"},
      {R"({"schemaVersion": 1, "analysisRequestId": "r", "items": [{"window": {"start": 5, "endExclusive": "b"},
         "logicalKey": 5}]})",
       p + "AnalysisPlan.items[0]: decode item: json: cannot unmarshal number into field \"start\" of type string"},
      // Shapes and members checked before the types.
      {R"({"schemaVersion": 1, "analysisRequestId": "r", "items": ["x"]})",
       p + "AnalysisPlan.items[0]: " + p + "AnalysisPlan item must be a JSON object: json: cannot unmarshal string into an object"},
      {with("\"window\": {\n        \"start\": \"2024-05-01", "\"window\": null, \"w\": {\n        \"start\": \"2024-05-01"),
       item1 + p + "AnalysisPlan item contains unknown or non-canonical field \"w\""},
      {R"({"schemaVersion": 1, "analysisRequestId": "r", "items": [{"logicalKey": "x", "window": "w"}]})",
       p + "AnalysisPlan.items[0]: " + p + "AnalysisPlan item.window must be a JSON object: json: cannot unmarshal string into an object"},
      {R"({"schemaVersion": 1, "analysisRequestId": "r", "items": [{"logicalKey": "x", "window": null}]})",
       p + "AnalysisPlan.items[0]: " + p + "AnalysisPlan item.window must be a JSON object"},
      {R"({"schemaVersion": 1, "analysisRequestId": "r"})", p + "AnalysisPlan requires field \"items\""},
      {R"({"schemaVersion": 1, "analysisRequestId": "r", "items": [{"logicalKey": "x"}]})",
       p + "AnalysisPlan.items[0]: " + p + "AnalysisPlan item requires field \"window\""},
      {R"({"schemaVersion": 1, "analysisRequestId": "r", "items": [{"logicalKey": "x", "window": {"start": "a"}}]})",
       p + "AnalysisPlan.items[0]: " + p + "AnalysisPlan item.window requires field \"endExclusive\""},
      {"[]", p + "AnalysisPlan must be a JSON object: json: cannot unmarshal array into an object"},
      {with(msgStart, msgStart + ", \"start\": \"x\""), p + "invalid JSON: duplicate object key \"start\""},
      // Checks of the record itself.
      {R"({"schemaVersion": 1, "analysisRequestId": null, "items": []})",
       p + "AnalysisPlan requires non-null schemaVersion, analysisRequestId and items"},
      {with(msgStart, "\"start\": null"),
       p + "AnalysisPlan item \"message/qk/a1/20240501\" has invalid exact required coverage"},
      {with(msgKey, "\"logicalKey\": \"nope\""),
       item1 + p + "logicalKey \"nope\" must have four segments"},
  };
  // The full text is compared, not just the error kind, so an added wrapper or a changed order of
  // checks shows up here. The document is printed on failure because the cases have no names.
  for (const auto& c : cases) {
    auto plan = DecodePersistedAnalysisPlan(c.data);
    // Stops the test when a document is accepted, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(plan) << c.data;
    EXPECT_EQ(plan.error().Text(), c.want) << c.data;
  }
}

}  // namespace
}  // namespace sellbox::jobruntime
