#include "objectcontract/logicalkey.hpp"

#include <gtest/gtest.h>

#include <string>

#include "objectcontract/errorkind.hpp"
#include "objectcontract/test_support.hpp"

namespace sellbox::objectcontract {

namespace {

using testsupport::ContractErrorText;
using testsupport::ExpectLogicalKey;

ObjectCoverage lktCoverage(std::string_view key, std::string_view kind, std::string start, std::string end) {
  ObjectCoverage c;
  c.LogicalKey = ExpectLogicalKey(key);
  c.Kind = std::string(kind);
  c.Scope = ObjectScope{"d", "acct"};
  c.Window = ObjectWindow{std::move(start), std::move(end)};
  return c;
}

TEST(ParseLogicalKeyTest, Table) {
  auto key = ParseLogicalKey("message/d/acct/20240501");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->String(), "message/d/acct/20240501");
  EXPECT_EQ(key->ObjectKind(), "message");
  EXPECT_EQ(key->Scope(), (ObjectScope{"d", "acct"}));
  EXPECT_EQ(key->Leaf(), "20240501");

  const std::string p = "invalid object contract: logicalKey ";
  const struct {
    std::string in;
    std::string error;
  } refused[] = {
      {"message/d/acct/20240501/", p + "\"message/d/acct/20240501/\" is unsafe or non-canonical"},
      {"message/d//20240501", p + "\"message/d//20240501\" is unsafe or non-canonical"},
      {"message/./acct/20240501", p + "\"message/./acct/20240501\" is unsafe or non-canonical"},
      {"message/../acct/20240501", p + "\"message/../acct/20240501\" is unsafe or non-canonical"},
      {"/message/d/acct/x", p + "\"/message/d/acct/x\" is unsafe or non-canonical"},
      {"message/d\\x/acct/x", p + "\"message/d\\\\x/acct/x\" is unsafe or non-canonical"},
      {" message/d/acct/x", p + "\" message/d/acct/x\" is unsafe or non-canonical"},
      {"", p + "\"\" is unsafe or non-canonical"},
      {"message/d/acct", p + "\"message/d/acct\" must have four segments"},
      {"message/d/acct/x/y", p + "\"message/d/acct/x/y\" must have four segments"},
      {"message/ d/acct/x", p + "domain segment is empty or unsafe"},
      {"message/d/acct /x", p + "accountId segment is empty or unsafe"},
      {"message/d/acct/x\xc2\xa0", p + "\"message/d/acct/x\xc2\xa0\" is unsafe or non-canonical"},
  };
  for (const auto& c : refused) EXPECT_EQ(ContractErrorText(ParseLogicalKey(c.in)), c.error) << c.in;
}

TEST(ValidateLogicalKeyValueTest, RefusesForgedKeys) {
  EXPECT_TRUE(ValidateLogicalKeyValue(ExpectLogicalKey("message/d/acct/20240501")));
  const LogicalKey forged =
      LogicalKeyForge::Make("message/d/acct/20240501", "conversation", ObjectScope{"d", "acct"}, "20240501");
  EXPECT_EQ(ContractErrorText(ValidateLogicalKeyValue(forged)), "invalid object contract: forged LogicalKey value");
  EXPECT_EQ(ContractErrorText(ValidateLogicalKeyValue(LogicalKey{})),
            "invalid object contract: logicalKey \"\" is unsafe or non-canonical");
  EXPECT_EQ(ContractErrorText(ObjectRelativePath(forged)), "invalid object contract: forged LogicalKey value");
}

TEST(ObjectWindowTest, CanonicalInstants) {
  EXPECT_TRUE(NewObjectWindow("2024-05-01T00:00:00Z", "2024-05-01T00:00:01Z"));
  EXPECT_TRUE(NewObjectWindow("2024-05-01T00:00:00+08:00", "2024-05-01T00:00:00+05:00"));
  const std::string p = "invalid object contract: ";
  const struct {
    std::string start;
    std::string end;
    std::string error;
  } refused[] = {
      {"2024-05-01T00:00:00+00:00", "2024-05-02T00:00:00Z", p + "window.start must be canonical RFC3339"},
      {"2024-05-01T00:00:00Z", "2024-05-02T00:00:00.000Z", p + "window.endExclusive must be canonical RFC3339"},
      {"", "2024-05-02T00:00:00Z", p + "window.start is required and canonical"},
      {" 2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", p + "window.start is required and canonical"},
      {"2024-02-30T00:00:00Z", "2024-05-02T00:00:00Z", p + "window.start must be RFC3339: day out of range"},
      {"2024-05-01 00:00:00Z", "2024-05-02T00:00:00Z",
       p + "window.start must be RFC3339: cannot parse \"2024-05-01 00:00:00Z\" as an RFC 3339 instant"},
      {"2024-05-01T08:00:00+08:00", "2024-05-01T00:00:00Z", p + "window must be non-empty and increasing"},
  };
  for (const auto& c : refused) EXPECT_EQ(ContractErrorText(NewObjectWindow(c.start, c.end)), c.error) << c.start;
}

struct LktLeafCase {
  std::string key;
  std::string start;
  std::string end;
  std::string error;  // empty: matches
};

TEST(ValidateWindowAgainstKeyTest, Table) {
  const std::string p = "invalid object contract: ";
  const LktLeafCase cases[] = {
      {"message/d/a/20240501", "2024-05-01T00:00:00+08:00", "2024-05-02T00:00:00+08:00", ""},
      {"message/d/a/20240501_2024050113", "2024-05-01T00:00:00+08:00", "2024-05-01T13:20:00+08:00", ""},
      {"message/d/a/20240501_2024050113", "2024-05-01T00:00:00+08:00", "2024-05-01T13:00:00+08:00", ""},
      {"message/d/a/20240501_2024050112", "2024-05-01T00:00:00+08:00", "2024-05-01T13:20:00+08:00",
       p + "Message open-tail hour bucket does not match logicalKey"},
      {"message/d/a/20240501_2024050200", "2024-05-01T00:00:00+08:00", "2024-05-02T00:00:00+08:00",
       p + "Message open-tail end must lie within its natural day"},
      {"message/d/a/20240502_2024050113", "2024-05-01T00:00:00+08:00", "2024-05-01T13:20:00+08:00",
       p + "Message open-tail start does not match logicalKey"},
      {"message/d/a/20240501", "2024-05-01T00:00:00+08:00", "2024-05-01T13:20:00+08:00",
       p + "Message day window does not match logicalKey"},
      // The day is the start's day in the start's offset, not in UTC.
      {"message/d/a/20240430", "2024-05-01T00:00:00+08:00", "2024-05-02T00:00:00+08:00",
       p + "Message day window does not match logicalKey"},
      {"message/d/a/1_2_3", "2024-05-01T00:00:00+08:00", "2024-05-02T00:00:00+08:00",
       p + "Message logicalKey leaf is malformed"},
      {"conversation/d/a/20240424_20240430", "2024-04-24T09:30:00+08:00", "2024-05-01T00:00:00+08:00", ""},
      {"conversation/d/a/20240424_2024050110", "2024-04-24T09:30:00+08:00", "2024-05-01T10:05:00+08:00", ""},
      {"conversation/d/a/20240424_20240501", "2024-04-24T09:30:00+08:00", "2024-05-01T00:00:00+08:00",
       p + "Conversation window does not match logicalKey buckets"},
      {"conversation/d/a/20240424", "2024-04-24T09:30:00+08:00", "2024-05-01T00:00:00+08:00",
       p + "Conversation logicalKey leaf must have exactly one underscore"},
  };
  for (const auto& c : cases) {
    auto w = ValidateObjectWindow(c.start, c.end);
    ASSERT_TRUE(w);
    auto r = validateWindowAgainstKey(ExpectLogicalKey(c.key), w->Start, w->EndExclusive);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.key << " " << c.end << ": " << r.error().Text();
    } else {
      EXPECT_EQ(ContractErrorText(r), c.error) << c.key << " " << c.end;
    }
  }
}

TEST(ValidateWindowShapeTest, MessageIsFullDayOrOpenTail) {
  const auto shape = [](std::string_view kind, std::string_view s, std::string_view e) {
    auto w = ValidateObjectWindow(s, e);
    EXPECT_TRUE(w);
    return validateWindowShape(kind, w->Start, w->EndExclusive);
  };
  EXPECT_TRUE(shape("message", "2024-05-01T00:00:00+08:00", "2024-05-02T00:00:00+08:00"));
  EXPECT_TRUE(shape("message", "2024-05-01T00:00:00+08:00", "2024-05-01T13:20:00+08:00"));
  EXPECT_EQ(ContractErrorText(shape("message", "2024-05-01T08:00:00+08:00", "2024-05-01T09:00:00+08:00")),
            "invalid object contract: Message Object window must be a full day or a current-day open tail");
  EXPECT_EQ(ContractErrorText(shape("message", "2024-05-01T00:00:00+08:00", "2024-05-02T00:00:01+08:00")),
            "invalid object contract: Message Object window must be a full day or a current-day open tail");
  EXPECT_TRUE(shape("conversation", "2024-05-01T08:00:00+08:00", "2024-05-03T09:00:00+08:00"));
  EXPECT_EQ(ContractErrorText(shape("shard", "2024-05-01T08:00:00+08:00", "2024-05-03T09:00:00+08:00")),
            "invalid object contract: unsupported object kind \"shard\"");
}

TEST(CompareObjectCoverageTest, Table) {
  const std::string tail = "message/d/acct/20240501_2024050113";
  const auto c1320 = lktCoverage(tail, "message", "2024-05-01T00:00:00+08:00", "2024-05-01T13:20:00+08:00");
  const auto c1340 = lktCoverage(tail, "message", "2024-05-01T00:00:00+08:00", "2024-05-01T13:40:00+08:00");
  EXPECT_EQ(CompareObjectCoverage(c1320, c1340), CoverageComparison::CandidateExpandsCurrent);
  EXPECT_EQ(CompareObjectCoverage(c1340, c1320), CoverageComparison::CurrentCoversCandidate);
  EXPECT_EQ(CompareObjectCoverage(c1320, c1320), CoverageComparison::Equal);

  // Same instants written in another offset are equal points in time, but
  // the key ties the bucket to the offset, so such a window is invalid here.
  auto utc = lktCoverage(tail, "message", "2024-04-30T16:00:00Z", "2024-05-01T05:20:00Z");
  EXPECT_EQ(CompareObjectCoverage(c1320, utc), CoverageComparison::Incomparable);

  auto wrongKind = c1320;
  wrongKind.Kind = "conversation";
  EXPECT_EQ(CompareObjectCoverage(wrongKind, wrongKind), CoverageComparison::Incomparable);
  auto otherScope = c1340;
  otherScope.Scope.AccountID = "other";
  EXPECT_EQ(CompareObjectCoverage(c1320, otherScope), CoverageComparison::Incomparable);

  const std::string conv = "conversation/d/acct/20240424_2024050110";
  const auto a = lktCoverage(conv, "conversation", "2024-04-24T09:30:00+08:00", "2024-05-01T10:05:00+08:00");
  const auto b = lktCoverage(conv, "conversation", "2024-04-24T09:45:00+08:00", "2024-05-01T10:50:00+08:00");
  EXPECT_EQ(CompareObjectCoverage(a, b), CoverageComparison::Incomparable);
  EXPECT_EQ(CoverageComparisonText(CoverageComparison::CandidateExpandsCurrent), "CandidateExpandsCurrent");
}

TEST(DeriveEffectiveMessageCoverageTest, ExtendsWithinTheHourBucket) {
  const std::string tail = "message/d/acct/20240501_2024050113";
  const std::string conv = "conversation/d/acct/20240424_2024050113";
  const auto message = lktCoverage(tail, "message", "2024-05-01T00:00:00+08:00", "2024-05-01T13:20:00+08:00");
  const auto conversation =
      lktCoverage(conv, "conversation", "2024-04-24T09:30:00+08:00", "2024-05-01T13:45:00+08:00");
  auto effective = DeriveEffectiveMessageCoverage(message, conversation);
  ASSERT_TRUE(effective) << effective.error().Text();
  EXPECT_EQ(effective->Window.EndExclusive, "2024-05-01T13:45:00+08:00");
  EXPECT_EQ(effective->LogicalKey, message.LogicalKey);

  const auto later = lktCoverage("conversation/d/acct/20240424_2024050114", "conversation",
                                 "2024-04-24T09:30:00+08:00", "2024-05-01T14:10:00+08:00");
  EXPECT_EQ(ContractErrorText(DeriveEffectiveMessageCoverage(message, later)),
            "invalid object contract: effective Message coverage changes the logicalKey bucket");

  const auto day = lktCoverage("message/d/acct/20240501", "message", "2024-05-01T00:00:00+08:00",
                               "2024-05-02T00:00:00+08:00");
  const auto wide = lktCoverage("conversation/d/acct/20240424_20240502", "conversation",
                                "2024-04-24T09:30:00+08:00", "2024-05-03T00:00:00+08:00");
  auto unchanged = DeriveEffectiveMessageCoverage(day, wide);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->Window, day.Window);

  const auto earlier = lktCoverage("conversation/d/acct/20240424_2024050112", "conversation",
                                   "2024-04-24T09:30:00+08:00", "2024-05-01T12:00:00+08:00");
  EXPECT_EQ(ContractErrorText(DeriveEffectiveMessageCoverage(message, earlier)),
            "invalid object contract: Conversation dependency window does not cover Message window");
  EXPECT_EQ(ContractErrorText(DeriveEffectiveMessageCoverage(conversation, conversation)),
            "invalid object contract: effective Message coverage requires valid Message coverage");
  EXPECT_EQ(ContractErrorText(DeriveEffectiveMessageCoverage(message, message)),
            "invalid object contract: effective Message coverage requires valid Conversation coverage");
  auto otherScope = lktCoverage("conversation/d/other/20240424_2024050113", "conversation",
                                "2024-04-24T09:30:00+08:00", "2024-05-01T13:45:00+08:00");
  otherScope.Scope.AccountID = "other";
  EXPECT_EQ(ContractErrorText(DeriveEffectiveMessageCoverage(message, otherScope)),
            "invalid object contract: Message and Conversation coverage must have the same scope");
}

TEST(NormalizeObservedThroughTest, Table) {
  const struct {
    std::string in;
    std::string out;
  } accepted[] = {
      {"2024-05-01T10:00:00.500+08:00", "2024-05-01T10:00:00.5+08:00"},
      {"2024-05-01T02:00:00+00:00", "2024-05-01T02:00:00Z"},
      {"2024-05-01T02:00:00-00:00", "2024-05-01T02:00:00Z"},
      {"2024-05-01T13:20:00.000+08:00", "2024-05-01T13:20:00+08:00"},
      {"2024-05-01T13:20:00.1234567891234Z", "2024-05-01T13:20:00.123456789Z"},
      {"2024-05-01T13:20:00-05:30", "2024-05-01T13:20:00-05:30"},
  };
  for (const auto& c : accepted) {
    auto r = NormalizeObservedThrough(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.out);
  }
  const std::string lexeme = "invalid object contract: observedThrough must be RFC3339 with an explicit timezone";
  for (const std::string_view bad : {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00z",
                                     "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+24:00", " 2024-05-01T10:00:00Z",
                                     "2024-05-01t10:00:00Z", ""}) {
    EXPECT_EQ(ContractErrorText(NormalizeObservedThrough(bad)), lexeme) << bad;
  }
  EXPECT_EQ(ContractErrorText(NormalizeObservedThrough("2024-13-01T10:00:00Z")),
            "invalid object contract: observedThrough must be RFC3339: month out of range");
}

TEST(ObjectRelativePathTest, PathOfKey) {
  auto path = ObjectRelativePath(ExpectLogicalKey("message/d/acct/20240501"));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "objects/message/d/acct/20240501.json");
  EXPECT_EQ(ContractErrorText(relativePath("../x", ExpectLogicalKey("message/d/acct/20240501"))),
            "invalid object contract: derived path is unsafe");
  EXPECT_EQ(ContractErrorText(relativePath("", ExpectLogicalKey("message/d/acct/20240501"))),
            "invalid object contract: derived path is unsafe");
}

}  // namespace
}  // namespace sellbox::objectcontract
