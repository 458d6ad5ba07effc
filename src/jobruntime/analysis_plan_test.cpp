// Pins the sealed analysis plan: limits, canonical bytes independent of item order, path-safe request ids, strict
// decoding with bounds checked before parsing (and kept on repeated decodes), and a write-once store that refuses a
// different plan. AptStore is a counting store with its plan store, so tests see how many writes a seal made;
// threads and child processes race to seal one request.
#include "jobruntime/analysis_plan.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jobruntime/test_support.hpp"
#include "objectstore/durable_root.hpp"
#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/test_support.hpp"
#include "objectstore/storage.hpp"

namespace sellbox::jobruntime {
namespace {

namespace oc = objectcontract;

using jobtest::BasePlan;
using jobtest::ErrText;
using jobtest::kBasePlanBytes;
using jobtest::kPlanConv;
using jobtest::kPlanConvEnd;
using jobtest::kPlanConvStart;
using jobtest::kPlanMsg;
using jobtest::kPlanMsgEnd;
using jobtest::kPlanMsgStart;
using jobtest::PlanItem;
using jobtest::Replaced;

// Has the same dates as kPlanConv but account a2 instead of a1, so a dependency on it can fail
// only because of its scope.
constexpr std::string_view kAptConvOther = "conversation/qk/a2/20240424_20240430";
// The day after kPlanMsg. Windows exclude their end, so this one starts at
// 2024-05-02T00:00:00+08:00, the very instant at which the window of kPlanMsg ends.
constexpr std::string_view kAptMsg2 = "message/qk/a1/20240502";
constexpr std::string_view kAptMsg2Start = "2024-05-02T00:00:00+08:00";
constexpr std::string_view kAptMsg2End = "2024-05-03T00:00:00+08:00";

oc::LogicalKey aptKey(std::string_view text) { return oc::testsupport::MustParseLogicalKey(text); }

// Fixes the schema version at 1, so a case built with this helper varies only in its id and items.
AnalysisPlan aptPlan(std::string id, std::vector<AnalysisPlanItem> items) {
  return AnalysisPlan{1, std::move(id), std::move(items)};
}

// A counting store with its plan store.
struct AptStore : jobtest::CountingStore {
  // The base class is constructed first, so its objects pointer is ready when plans is built from
  // it. The empty limits are all zero and select the defaults. If the plan store cannot be made,
  // value() throws and the test fails at once.
  AptStore() : CountingStore("sellbox-plan"), plans(NewAnalysisPlanStore(objects, {}).value()) {}

  // Gives the full path of the stored plan, so tests can read or damage the file without going
  // through the plan store. An id that is not path-safe makes value() throw.
  [[nodiscard]] std::string planFile(std::string_view id) const {
    return root + "/" + AnalysisPlanRelativePath(id).value();
  }

  // Shares the durable store with the base class, so closing objects also closes this plan store.
  AnalysisPlanStore plans;
};

TEST(AnalysisPlanLimitsTest, RangesAndDefaults) {
  EXPECT_TRUE(DefaultAnalysisPlanLimits().Validate());
  EXPECT_EQ(DefaultAnalysisPlanLimits(), (AnalysisPlanLimits{4194304, 3600, 4096}));
  const std::string p = "invalid object contract: AnalysisPlanLimits.";
  // Each range is tried at a bound and one step outside it: for MaxPlanBytes, 256 and 16777216
  // pass while 255 and 16777217 fail. In the failing rows only the named field is out of range,
  // except in the last row, which is about order.
  const struct {
    AnalysisPlanLimits limits;
    std::string want;
  } cases[] = {
      {{256, 1, 128}, "<ok>"},
      {{16777216, 10000, 65536}, "<ok>"},
      {{255, 1, 128}, p + "MaxPlanBytes must be within 256..16777216"},
      {{16777217, 1, 128}, p + "MaxPlanBytes must be within 256..16777216"},
      {{256, 0, 128}, p + "MaxItems must be within 1..10000"},
      {{256, 10001, 128}, p + "MaxItems must be within 1..10000"},
      {{256, 1, 127}, p + "MaxCheckpointBytes must be within 128..65536"},
      {{256, 1, 65537}, p + "MaxCheckpointBytes must be within 128..65536"},
      // The first failing field is the one reported.
      {{0, 0, 0}, p + "MaxPlanBytes must be within 256..16777216"},
  };
  for (const auto& c : cases) {
    auto result = c.limits.Validate();
    EXPECT_EQ(ErrText(result), c.want);
    // ErrText gives "<ok>" for a success, so both outcomes share the comparison above. The error
    // itself may be read only when there is one.
    if (!result) {
      EXPECT_TRUE(oc::HasErrorKind(result.error(), oc::ErrInvalidObjectContract()));
    }
  }
}

TEST(AnalysisPlanMarshalTest, CanonicalBytesIndependentOfItemOrder) {
  auto bytes = MarshalCanonicalAnalysisPlan(BasePlan());
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, kBasePlanBytes);

  AnalysisPlan sorted = BasePlan();
  // BasePlan has the message item first, so this swap puts the items into key order. Both orders
  // must give the same bytes, otherwise sealing the same plan twice could be refused as a
  // different plan.
  std::swap(sorted.Items[0], sorted.Items[1]);
  EXPECT_EQ(MarshalCanonicalAnalysisPlan(sorted).value(), kBasePlanBytes);

  auto normalized = normalizeAnalysisPlan(BasePlan(), DefaultAnalysisPlanLimits());
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->Items, sorted.Items);
  // The kind comes from the logical key, while the window in the next check comes from the item.
  // After normalising, item 0 is the conversation and item 1 the message.
  EXPECT_EQ(normalized->Items[0].RequiredCoverage().Kind, "conversation");
  EXPECT_EQ(normalized->Items[1].RequiredCoverage().Window.Start, kPlanMsgStart);
}

TEST(AnalysisPlanMarshalTest, RefusesInvalidPlans) {
  const std::string p = "invalid object contract: ";
  auto withItems = [](std::vector<AnalysisPlanItem> items) { return aptPlan("req-1", std::move(items)); };
  AnalysisPlan badSchema = BasePlan();
  badSchema.SchemaVersion = 2;
  // These 3601 items are copies of one item, so they are also duplicates. The wanted error is the
  // one about the count, which shows that the count is checked before duplicates are looked for.
  std::vector<AnalysisPlanItem> tooMany(3601, PlanItem(kPlanConv, kPlanConvStart, kPlanConvEnd));
  // The dependency rows separate three faults: the key is not in the plan, the key is there but
  // names a message, and the key names a conversation of account a2 while the message belongs to
  // a1. In the last two the referenced item is added to the plan, because otherwise the "absent"
  // error would come first.
  const struct {
    AnalysisPlan plan;
    std::string want;
  } cases[] = {
      {badSchema, p + "AnalysisPlan.schemaVersion must be 1"},
      {withItems({}), p + "AnalysisPlan.items must contain 1..3600 fixed logical keys"},
      {withItems(tooMany), p + "AnalysisPlan.items must contain 1..3600 fixed logical keys"},
      {withItems({PlanItem(kPlanConv, kPlanConvStart, kPlanConvEnd), PlanItem(kPlanConv, kPlanConvStart, kPlanConvEnd)}),
       p + "duplicate AnalysisPlan logicalKey \"conversation/qk/a1/20240424_20240430\""},
      // A message window that is not the key's day.
      {withItems({PlanItem(kPlanMsg, kAptMsg2Start, kAptMsg2End)}),
       p + "AnalysisPlan item \"message/qk/a1/20240501\" has invalid exact required coverage"},
      {withItems({PlanItem(kPlanConv, kPlanConvStart, kPlanConvEnd, kPlanConv)}),
       p + "Conversation AnalysisPlan item cannot declare expected-conversation dependency"},
      {withItems({PlanItem(kPlanMsg, kPlanMsgStart, kPlanMsgEnd, kPlanConv)}),
       p + "Message dependency \"conversation/qk/a1/20240424_20240430\" is absent from AnalysisPlan"},
      {withItems({PlanItem(kPlanMsg, kPlanMsgStart, kPlanMsgEnd, kAptMsg2), PlanItem(kAptMsg2, kAptMsg2Start, kAptMsg2End)}),
       p + "Message dependency must reference a same-scope Conversation item"},
      {withItems({PlanItem(kPlanMsg, kPlanMsgStart, kPlanMsgEnd, kAptConvOther),
                  PlanItem(kAptConvOther, kPlanConvStart, kPlanConvEnd)}),
       p + "Message dependency must reference a same-scope Conversation item"},
      {withItems({AnalysisPlanItem{}}), p + "logicalKey \"\" is unsafe or non-canonical"},
  };
  for (const auto& c : cases) {
    auto bytes = MarshalCanonicalAnalysisPlan(c.plan);
    EXPECT_EQ(ErrText(bytes), c.want);
    if (!bytes) {
      EXPECT_TRUE(oc::HasErrorKind(bytes.error(), oc::ErrInvalidObjectContract()));
    }
  }
  // A message item without a dependency is fine.
  EXPECT_TRUE(MarshalCanonicalAnalysisPlan(withItems({PlanItem(kPlanMsg, kPlanMsgStart, kPlanMsgEnd)})));
}

TEST(AnalysisPlanIdentifierTest, RequestIDsArePathSafe) {
  const std::string canonical = "analysisRequestId must be a canonical path-safe identifier";
  const std::string unsafe = "analysisRequestId contains unsafe character";
  // 125 letters and 3 signs make 128 characters, the longest id accepted. Adding "b" makes 129 and
  // is refused. The three signs are the permitted characters that are neither letters nor digits.
  const std::string longest = std::string(125, 'a') + "-._";
  // An empty want means the id is accepted. Rules on the whole value come before the check of
  // single characters: " req" fails as non-canonical because trimming would change it, while the
  // inner blank of "a b" survives trimming and is reported as an unsafe character. The two UTF-8
  // bytes that end the last id are outside ASCII.
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {longest, ""},    {"Req_1.2-x", ""}, {longest + "b", canonical}, {"", canonical},
      {".", canonical}, {"..", canonical}, {" req", canonical},        {"req\n", canonical},
      {"a/b", unsafe},  {"a b", unsafe},   {"caf\xc3\xa9", unsafe},
  };
  for (const auto& c : cases) {
    auto path = AnalysisPlanRelativePath(c.id);
    if (c.want.empty()) {
      ASSERT_TRUE(path) << c.id << ": " << path.error().Text();
      EXPECT_EQ(*path, "staging/" + c.id + "__analysis/plan/stage_plan.json");
      continue;
    }
    ASSERT_FALSE(path) << c.id;
    EXPECT_EQ(path.error().Text(), "unsafe download runtime path: " + c.want) << c.id;
    EXPECT_TRUE(oc::HasErrorKind(path.error(), ErrUnsafeDownloadRuntimePath()));
    // The plan itself is held to the same rule.
    auto plan = BasePlan(c.id);
    // Marshalling reports the path error here and not an invalid object contract, so callers that
    // test the error kind must expect both.
    EXPECT_EQ(ErrText(MarshalCanonicalAnalysisPlan(plan)), "unsafe download runtime path: " + c.want);
  }
  // The job id is also the directory name under "staging/" in the plan path, so the two must keep
  // the same suffix.
  EXPECT_EQ(AnalysisDownloadJobID("req-1"), "req-1__analysis");
}

TEST(AnalysisPlanIdentifierTest, RelativePathRules) {
  const std::string p = "unsafe download runtime path: ";
  // Cleanness is checked first, then the number of segments, then each segment. "staging/../x"
  // would clean to "x" and so is non-canonical. "../x" is already clean and has two segments, so
  // it gets as far as the segment check, which refuses "..".
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"staging/x/plan.json", "<ok>"},
      {"/staging/x", p + "non-canonical AnalysisPlan path"},
      {"staging//x", p + "non-canonical AnalysisPlan path"},
      {"staging/../x", p + "non-canonical AnalysisPlan path"},
      {"staging/x/", p + "non-canonical AnalysisPlan path"},
      {"staging\\x", p + "non-canonical AnalysisPlan path"},
      {"", p + "non-canonical AnalysisPlan path"},
      {"staging", p + "AnalysisPlan path requires a namespace and target"},
      {"../x", p + "invalid AnalysisPlan path segment \"..\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(validatedAnalysisPlanRelativePath(c.path)), c.want) << c.path;
}

TEST(AnalysisPlanWorkItemTest, IdIsDigestOfRawKey) {
  // Only the text of the key goes into the digest, not the window, so an item keeps its id when
  // its window changes. The literal pins the id, because a different hash input would give the
  // same key a new name.
  EXPECT_EQ(WorkItemID(aptKey(kPlanMsg)).value(),
            "object__ecb740234d2c3142381fc3ceae4b6355d051903b74531e5705c03980a294c885");
  // A default-constructed key has empty text and never went through the parser, so it gets an
  // error and not the digest of an empty string.
  EXPECT_EQ(ErrText(WorkItemID(oc::LogicalKey{})),
            "invalid object contract: logicalKey \"\" is unsafe or non-canonical");
}

TEST(AnalysisPlanDecodeTest, PersistedRoundTripIsExact) {
  auto plan = DecodePersistedAnalysisPlan(kBasePlanBytes);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->AnalysisRequestID, "req-1");
  ASSERT_EQ(plan->Items.size(), 2u);
  EXPECT_EQ(plan->Items[0].LogicalKey.String(), kPlanConv);
  EXPECT_FALSE(plan->Items[0].ExpectedConversationIDsFromLogicalKey);
  ASSERT_TRUE(plan->Items[1].ExpectedConversationIDsFromLogicalKey);
  EXPECT_EQ(plan->Items[1].ExpectedConversationIDsFromLogicalKey->String(), kPlanConv);
  // Writing the decoded plan again must give the same bytes, since persisted decoding accepts a
  // document only if it equals its own canonical form.
  EXPECT_EQ(MarshalCanonicalAnalysisPlan(*plan).value(), kBasePlanBytes);
}

TEST(AnalysisPlanDecodeTest, RefusesMalformedDocuments) {
  const std::string base(kBasePlanBytes);
  const std::string p = "invalid object contract: ";
  const std::string notExact = p + "persisted AnalysisPlan is not exact canonical bytes";
  // Adds two blanks after each line feed, so "schemaVersion" moves from two blanks of indentation
  // to four. The JSON content stays the same and only the layout is wrong.
  std::string fourSpaces;
  for (char c : base) {
    fourSpaces += c;
    if (c == '\n') fourSpaces += "  ";
  }
  // The last line feed also received two blanks. Cutting them off leaves a document that still
  // ends in a line feed, so indentation is the only difference under test.
  fourSpaces.resize(fourSpaces.size() - 2);
  // The two items swapped: valid JSON, normalises fine, but is not the stored form.
  const std::string convItem =
      base.substr(base.find("    {\n      \"logicalKey\": \"conv"),
                  base.find("    {\n      \"logicalKey\": \"mess") - base.find("    {\n      \"logicalKey\": \"conv"));
  // convItem runs up to the opening brace of the message item, so it includes the comma and line
  // feed between the two. Removing it leaves the message as the only item, with no stray comma.
  std::string swapped = Replaced(base, convItem, "");
  // Puts the conversation item back after the message item. The message's closing brace gains a
  // comma, and convItem loses its last two characters, the comma and line feed, because a last
  // array element may not be followed by a comma.
  swapped = Replaced(swapped, "    }\n  ]", "    },\n" + convItem.substr(0, convItem.size() - 2) + "\n  ]");
  const struct {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"reindented", fourSpaces, notExact},
      {"no final line feed", base.substr(0, base.size() - 1), notExact},
      {"items out of order", swapped, notExact},
      {"escaped differently", Replaced(base, "\"req-1\"", "\"req\\u002d1\""), notExact},
      {"schemaVersion 1.0", Replaced(base, "\"schemaVersion\": 1,", "\"schemaVersion\": 1.0,"),
       p + "decode AnalysisPlan: json: cannot unmarshal number 1.0 into field \"schemaVersion\" of type int64"},
      {"schemaVersion 2", Replaced(base, "\"schemaVersion\": 1,", "\"schemaVersion\": 2,"),
       p + "AnalysisPlan.schemaVersion must be 1"},
      {"unknown top member", Replaced(base, "\"items\"", "\"extra\": 1,\n  \"items\""),
       p + "AnalysisPlan contains unknown or non-canonical field \"extra\""},
      {"items null", R"({"schemaVersion": 1, "analysisRequestId": "r", "items": null})",
       p + "AnalysisPlan.items must be an array"},
      {"items not an array", R"({"schemaVersion": 1, "analysisRequestId": "r", "items": {}})",
       p + "decode AnalysisPlan: json: cannot unmarshal object into field \"items\" of type array"},
      {"schema null", Replaced(base, "\"schemaVersion\": 1,", "\"schemaVersion\": null,"),
       p + "AnalysisPlan requires non-null schemaVersion, analysisRequestId and items"},
      {"dependency null",
       Replaced(base, "\"expectedConversationIdsFromLogicalKey\": \"conversation/qk/a1/20240424_20240430\"",
                  "\"expectedConversationIdsFromLogicalKey\": null"),
       p + "AnalysisPlan.items[1]: expectedConversationIdsFromLogicalKey cannot be null"},
      {"unknown item member",
       Replaced(base, "\"logicalKey\": \"message", "\"note\": \"x\",\n\"logicalKey\": \"message"),
       p + "AnalysisPlan.items[1]: " + p + "AnalysisPlan item contains unknown or non-canonical field \"note\""},
      {"unknown window member", Replaced(base, "\"start\": \"2024-05-01", "\"end\": \"x\", \"start\": \"2024-05-01"),
       p + "AnalysisPlan.items[1]: " + p + "AnalysisPlan item.window contains unknown or non-canonical field \"end\""},
      {"item null", R"({"schemaVersion": 1, "analysisRequestId": "r", "items": [null]})",
       p + "AnalysisPlan.items[0]: AnalysisPlan item must be an object"},
      {"key null", R"({"schemaVersion": 1, "analysisRequestId": "r", "items": [{"logicalKey": null,
         "window": {"start": "a", "endExclusive": "b"}}]})",
       p + "AnalysisPlan.items[0]: logicalKey and window must be non-null"},
      {"duplicate member", Replaced(base, "\"schemaVersion\": 1,", "\"schemaVersion\": 1, \"schemaVersion\": 1,"),
       p + "invalid JSON: duplicate object key \"schemaVersion\""},
  };
  for (const auto& c : cases) {
    auto plan = DecodePersistedAnalysisPlan(c.data);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_TRUE(oc::HasErrorKind(plan.error(), oc::ErrInvalidObjectContract())) << c.name;
    EXPECT_EQ(plan.error().Text(), c.want) << c.name;
  }
}

TEST(AnalysisPlanDecodeTest, BoundsCheckedBeforeParsing) {
  const auto limits = DefaultAnalysisPlanLimits();
  const auto resources = oc::DefaultResourceLimits();
  // Trailing blanks are valid JSON, so the plain decoder shows the size boundary exactly.
  std::string padded(kBasePlanBytes);
  // Fills the document with blanks to exactly the default limit of 4194304 bytes, which is still
  // accepted. One more blank takes it over. The persisted decoder could not show this, as it would
  // refuse the padding as non-canonical.
  padded.resize(4194304, ' ');
  EXPECT_TRUE(DecodeAnalysisPlanWithLimits(padded, limits, resources));
  padded += ' ';
  EXPECT_EQ(ErrText(DecodeAnalysisPlanWithLimits(padded, limits, resources)),
            "invalid object contract: AnalysisPlan exceeds 4194304-byte safety limit");
  // This text is not JSON at all. Getting the size error and not a syntax error shows that the
  // length is checked before parsing begins.
  EXPECT_EQ(ErrText(DecodePersistedAnalysisPlan(std::string(4194305, '{'))),
            "invalid object contract: AnalysisPlan exceeds 4194304-byte safety limit");

  // 3601 items, each of them invalid: the count is refused before any is decoded.
  std::string many = R"({"schemaVersion": 1, "analysisRequestId": "r", "items": [)";
  // Writes a comma before each element except the first. A null item would normally be reported as
  // "AnalysisPlan.items[0]: AnalysisPlan item must be an object", so the count error proves that
  // no item was looked at.
  for (int i = 0; i < 3601; ++i) many += i ? ",null" : "null";
  many += "]}";
  EXPECT_EQ(ErrText(DecodePersistedAnalysisPlan(many)),
            "invalid object contract: AnalysisPlan exceeds 3600-item safety limit");
}

// A plan decoded once is answered again without a full decode, but only
// under bounds at least as loose as those it passed: tighter ones refuse it
// exactly as a first decode would.
TEST(AnalysisPlanDecodeTest, RepeatedDecodesKeepEveryBound) {
  const std::string bytes(kBasePlanBytes);
  const auto plans = DefaultAnalysisPlanLimits();
  const auto resources = oc::DefaultResourceLimits();
  auto first = DecodePersistedAnalysisPlanWithLimits(bytes, plans, resources);
  ASSERT_TRUE(first) << first.error().Text();
  // Each bound here is at least as loose as in the first decode, so the same bytes must be
  // accepted again and give an equal plan.
  auto looser = DecodePersistedAnalysisPlanWithLimits(bytes, AnalysisPlanLimits{16777216, 10000, 65536},
                                                      oc::HardResourceLimits());
  ASSERT_TRUE(looser) << looser.error().Text();
  EXPECT_TRUE(*looser == *first);

  // Each tighter set changes one bound. The document has 2 items against a limit of 1, and it
  // nests root, items, item and window, which is deeper than 2. The last set is not merely tight
  // but invalid, since MaxItems must be at least 1, so limits have to be validated even for bytes
  // already seen.
  AnalysisPlanLimits fewItems = plans;
  fewItems.MaxItems = 1;
  AnalysisPlanLimits fewBytes = plans;
  fewBytes.MaxPlanBytes = 256;
  oc::ResourceLimits shallow = resources;
  shallow.MaxJSONDepth = 2;
  oc::ResourceLimits fewTokens = resources;
  fewTokens.MaxJSONTokens = 8;
  AnalysisPlanLimits invalid = plans;
  invalid.MaxItems = 0;
  const struct {
    std::string name;
    AnalysisPlanLimits plans;
    oc::ResourceLimits resources;
  } tighter[] = {
      {"one item", fewItems, resources},      {"256 bytes", fewBytes, resources},
      {"depth 2", plans, shallow},            {"8 tokens", plans, fewTokens},
      {"invalid item bound", invalid, resources},
  };
  for (const auto& c : tighter) {
    // The plain decoder supplies the expected error, so the test holds no copy of the texts and
    // only demands that both ways of decoding agree.
    auto fresh = DecodeAnalysisPlanWithLimits(bytes, c.plans, c.resources);
    ASSERT_FALSE(fresh) << c.name;
    // Decoded just before under the defaults, and still refused the same way.
    ASSERT_TRUE(DecodePersistedAnalysisPlanWithLimits(bytes, plans, resources)) << c.name;
    EXPECT_EQ(ErrText(DecodePersistedAnalysisPlanWithLimits(bytes, c.plans, c.resources)), fresh.error().Text())
        << c.name;
  }
  // Other bytes are never answered from the plan kept for these.
  std::string other = Replaced(bytes, "\"req-1\"", "\"req-2\"");
  auto second = DecodePersistedAnalysisPlanWithLimits(other, plans, resources);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->AnalysisRequestID, "req-2");
  // Only the outermost closing brace follows a line feed directly. Dropping that line feed leaves
  // valid JSON for the same plan, which must still fail the exact comparison.
  EXPECT_EQ(ErrText(DecodePersistedAnalysisPlanWithLimits(Replaced(bytes, "\n}", "}"), plans, resources)),
            "invalid object contract: persisted AnalysisPlan is not exact canonical bytes");
}

// --- the store ---

TEST(AnalysisPlanStoreTest, SealIsWriteOnceAndReadable) {
  AptStore fx;
  AnalysisPlan reversed = BasePlan();
  auto sealed = fx.plans.Seal(reversed);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(fx.renames.load(), 1);
  EXPECT_EQ(fx.readFile(fx.planFile("req-1")), kBasePlanBytes);
  EXPECT_EQ(sealed->CanonicalBytes(), kBasePlanBytes);
  EXPECT_EQ(sealed->Checksum(), ChecksumBytes(kBasePlanBytes));
  // The sealed value holds the normalised plan. The message was first in the plan passed in, but
  // the conversation is first here, matching the stored bytes.
  EXPECT_EQ(sealed->Plan().Items[0].LogicalKey.String(), kPlanConv);

  // The same plan, items sorted this time: success without a write.
  AnalysisPlan sorted = BasePlan();
  std::swap(sorted.Items[0], sorted.Items[1]);
  auto again = fx.plans.Seal(sorted);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Checksum(), sealed->Checksum());
  // The count stays at 1, so the second seal recognised the stored bytes as its own and did not
  // write them again.
  EXPECT_EQ(fx.renames.load(), 1);

  auto read = fx.plans.Read("req-1");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->CanonicalBytes(), kBasePlanBytes);
  EXPECT_EQ(read->Checksum(), sealed->Checksum());
  EXPECT_EQ(read->Plan(), sealed->Plan());
}

TEST(AnalysisPlanStoreTest, RefusesADifferentPlanAndKeepsTheFirst) {
  AptStore fx;
  ASSERT_TRUE(fx.plans.Seal(BasePlan()));
  AnalysisPlan moreItems = BasePlan();
  moreItems.Items.push_back(PlanItem(kAptMsg2, kAptMsg2Start, kAptMsg2End));
  AnalysisPlan otherWindow = BasePlan();
  // Items[1] is the conversation item. Only its start moves, to 10:00 on the same day, so the keys
  // are equal and the plans differ in one window.
  otherWindow.Items[1].Window.Start = "2024-04-24T10:00:00+08:00";
  // Makes sure the changed plan is valid in itself. Without this, the refusal below could come
  // from validation and say nothing about the stored plan.
  ASSERT_TRUE(MarshalCanonicalAnalysisPlan(otherWindow));
  for (const AnalysisPlan& plan : {moreItems, otherWindow}) {
    auto sealed = fx.plans.Seal(plan);
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed.error().SameValue(ErrAnalysisPlanAlreadySealed()));
    EXPECT_EQ(sealed.error().Text(), "analysis plan is already sealed with different bytes");
  }
  EXPECT_EQ(fx.renames.load(), 1);
  EXPECT_EQ(fx.plans.Read("req-1").value().CanonicalBytes(), kBasePlanBytes);
}

TEST(AnalysisPlanStoreTest, ReadFailures) {
  AptStore fx;
  auto missing = fx.plans.Read("never");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist)) << missing.error().Text();

  // A plan file copied under another request's path.
  ASSERT_TRUE(fx.plans.Seal(BasePlan()));
  // The bytes are exact and canonical but name req-1, so decoding succeeds. Only comparing the id
  // in the document with the requested one can reveal the mix-up.
  fx.writeFile(fx.planFile("req-2"), kBasePlanBytes);
  auto copied = fx.plans.Read("req-2");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(oc::HasErrorKind(copied.error(), ErrAnalysisPlanBindingMismatch()));
  EXPECT_EQ(copied.error().Text(),
            "analysis plan binding mismatch: persisted analysisRequestId differs from derived plan path");

  // A damaged stored plan is reported, never repaired or overwritten by a seal.
  const std::string damaged = std::string(kBasePlanBytes.substr(0, kBasePlanBytes.size() - 1));
  fx.writeFile(fx.planFile("req-1"), damaged);
  const std::string notExact = "invalid object contract: persisted AnalysisPlan is not exact canonical bytes";
  EXPECT_EQ(ErrText(fx.plans.Read("req-1")), notExact);
  // Seal decodes the stored file strictly before comparing it. The damaged file therefore gives
  // the decoding error and not "already sealed", although the plan being sealed is the one first
  // stored.
  EXPECT_EQ(ErrText(fx.plans.Seal(BasePlan())), notExact);
  EXPECT_EQ(fx.readFile(fx.planFile("req-1")), damaged);

  // The id is checked before a path is built from it, so the slash is refused and no file outside
  // the plan's directory is opened.
  EXPECT_EQ(ErrText(fx.plans.Read("../x")), "unsafe download runtime path: analysisRequestId contains unsafe character");
}

TEST(AnalysisPlanStoreTest, ClosedAndAbsentStores) {
  EXPECT_TRUE(NewAnalysisPlanStore(nullptr, {}).error().SameValue(ErrObjectStoreClosed()));
  AnalysisPlanStore none;
  EXPECT_TRUE(none.Seal(BasePlan()).error().SameValue(ErrObjectStoreClosed()));
  EXPECT_TRUE(none.Read("req-1").error().SameValue(ErrObjectStoreClosed()));

  AptStore fx;
  EXPECT_EQ(fx.plans.limits(), DefaultAnalysisPlanLimits());
  // Only all-zero limits stand for the defaults. One zero among other values is taken literally
  // and fails validation.
  EXPECT_EQ(ErrText(NewAnalysisPlanStore(fx.objects, {256, 0, 128})),
            "invalid object contract: AnalysisPlanLimits.MaxItems must be within 1..10000");
  auto small = NewAnalysisPlanStore(fx.objects, {256, 1, 128});
  ASSERT_TRUE(small);
  // Limits of the store apply when sealing: BasePlan has two items and this store allows one,
  // hence the range "1..1" in the text.
  EXPECT_EQ(ErrText(small->Seal(BasePlan())),
            "invalid object contract: AnalysisPlan.items must contain 1..1 fixed logical keys");

  // Close returns an error value that tests false when there is none. The plan store was made
  // earlier and shares this durable store, so it must notice the closing at its next call.
  ASSERT_FALSE(fx.objects->Close());
  EXPECT_TRUE(fx.plans.Seal(BasePlan()).error().SameValue(ErrObjectStoreClosed()));
  EXPECT_TRUE(fx.plans.Read("req-1").error().SameValue(ErrObjectStoreClosed()));
  // The callback itself reports no error, so the closed error must come from the lock function.
  EXPECT_TRUE(fx.plans.withImmutablePathLock("x", [] { return errors::Error{}; }).SameValue(ErrObjectStoreClosed()));
}

// Two plans of one request: B has one more item.
AnalysisPlan aptVariant(int which) {
  AnalysisPlan plan = BasePlan();
  if (which == 1) plan.Items.push_back(PlanItem(kAptMsg2, kAptMsg2Start, kAptMsg2End));
  return plan;
}

TEST(AnalysisPlanConcurrencyTest, ThreadsSealOnce) {
  AptStore fx;
  fx.delayMs = 20;  // each write stays open long enough for every racer to arrive
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Each thread writes only its own element, so no lock is needed. A value still at -1 would mean
  // that a thread never reported.
  std::vector<int> outcome(kThreads, -1);
  {
    // The inner scope ends the threads: the jthread destructors join them, so the checks below see
    // finished results.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing i while threads run. The
      // rest is shared by reference and outlives the threads.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto sealed = fx.plans.Seal(aptVariant(i % 2));
        // 0 means sealed, 1 means refused because a different plan is stored, and 2 means some
        // other error, which is never accepted below.
        outcome[i] = sealed ? 0 : sealed.error().SameValue(ErrAnalysisPlanAlreadySealed()) ? 1 : 2;
      });
    }
  }
  EXPECT_EQ(fx.renames.load(), 1);
  const std::string stored = fx.readFile(fx.planFile("req-1"));
  // Which variant wins depends on timing, so the winner is read from the stored file. The
  // assertion that follows catches a file that matches neither variant, such as a mixture of two
  // writes.
  const int winner = stored == MarshalCanonicalAnalysisPlan(aptVariant(0)).value() ? 0 : 1;
  ASSERT_EQ(stored, MarshalCanonicalAnalysisPlan(aptVariant(winner)).value());
  // Racers with the winning variant all succeed, whether they wrote the plan or found it stored.
  // If variant 1 wins, threads 1, 3, 5 and 7 report 0 and the even ones report 1.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outcome[i], i % 2 == winner ? 0 : 1) << "thread " << i;
}

TEST(AnalysisPlanConcurrencyTest, ProcessesSealOnce) {
  AptStore fx;
  constexpr int kChildren = 6;
  // A std::barrier in ordinary memory cannot join forked processes, so the children wait for an
  // agreed time. The 300 milliseconds leave time to fork them and open their stores first.
  const auto startAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the root on its own, as another sellbox process would.
      int code = 4;
      // No exception may leave the child, or it would carry on inside the copied test runner. A
      // throw leaves the code at 4, and _exit then ends the child without running destructors of
      // objects inherited from the parent.
      try {
        fx.delayMs = 30;
        auto objects = fx.open();
        auto plans = NewAnalysisPlanStore(objects, {});
        std::this_thread::sleep_until(startAt);
        if (plans) {
          // The exit code carries the result to the parent: 0 for sealed, 3 for refused because of
          // a different plan, 4 for anything else.
          auto sealed = plans->Seal(aptVariant(i % 2));
          code = sealed ? 0 : sealed.error().SameValue(ErrAnalysisPlanAlreadySealed()) ? 3 : 4;
        }
        (void)objects->Close();
      } catch (...) {
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  const std::string stored = fx.readFile(fx.planFile("req-1"));
  const int winner = stored == MarshalCanonicalAnalysisPlan(aptVariant(0)).value() ? 0 : 1;
  ASSERT_EQ(stored, MarshalCanonicalAnalysisPlan(aptVariant(winner)).value());
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(codes[i], i % 2 == winner ? 0 : 3) << "child " << i;
  // The parent's store was opened before the children wrote, and it must still read the plan that
  // one of them stored.
  EXPECT_EQ(fx.plans.Read("req-1").value().CanonicalBytes(), stored);
}

}  // namespace
}  // namespace sellbox::jobruntime
