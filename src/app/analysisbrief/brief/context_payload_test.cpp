/*
 * Checks the three steps that turn an analysis result into a bounded agent context: allowlisting,
 * compaction under given limits, and the choice of a level for a byte budget. Inputs are written
 * as JSON text, decoded, passed through one or more of those functions and compared as encoded
 * text or as string values. The tests call the functions directly, without running the command,
 * and share no state, so their order does not matter.
 */
#include "app/analysisbrief/brief/context_payload.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "jsonstrict/test_support.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using jsonstrict::testing::MustDecode;
using jsonstrict::testing::SortedText;

using Abfmt4CtxJSON = jsonstrict::Value;

TEST(Abfmt4ContextPayloadTest, CompactionRules) {
  // Both texts grow in one loop: the input holds 0 to 59, the expected output holds 0 to 49 plus a
  // marker for the ten left out.
  std::string list60 = "[";
  std::string list50 = "[";
  for (int i = 0; i < 60; ++i) {
    list60 += (i ? "," : "") + std::to_string(i);
    if (i < 50) list50 += (i ? "," : "") + std::to_string(i);
  }
  list60 += "]";
  list50 += R"(,{"_omitted_items":10}])";
  struct Case {
    std::string input;
    int depth;
    std::size_t items;
    std::size_t text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":1})", 0, 5, 10, R"("[omitted]")"},
      {R"({"a":{"b":{"c":1}}})", 2, 5, 10, R"({"a":{"b":"[omitted]"}})"},
      {R"({"status":"ok","pageSize":20,"uvDayList":[],"full_result_path":"/x"})", 6, 50, 2048,
       R"({"_omitted_keys":3,"status":"ok"})"},
      {R"({"c":1,"a":2,"b":3})", 3, 2, 10, R"({"_omitted_keys":1,"a":2,"b":3})"},
      {list60, 6, 50, 2048, list50},
      {"[1,2]", 6, 2, 10, "[1,2]"},
      {R"("abcdef")", 3, 2, 4, R"("abcd…")"},
      {R"("abcd")", 3, 2, 4, R"("abcd")"},
      {R"([true,null,2.50])", 3, 5, 4, R"([true,null,2.50])"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 bytes so that a failure on the long list still prints a readable
    // label.
    SCOPED_TRACE(c.input.substr(0, 60));
    // Both sides are printed with sorted keys, so a case fails on content and not on member order.
    EXPECT_EQ(SortedText(compactAnalysisBriefValue(MustDecode(c.input), c.depth, c.items, c.text)),
              SortedText(MustDecode(c.want)));
  }
  // A cut that falls inside a character backs up to the character before it.
  std::string text = "a";
  // One byte for the a and two for each é put byte 2048 in the middle of a character, so the
  // expected prefix is 2047 bytes: 1 + 1023 * 2.
  for (int i = 0; i < 1500; ++i) text += "é";
  const Abfmt4CtxJSON cut = compactAnalysisBriefValue(Abfmt4CtxJSON(text), 6, 50, 2048);
  EXPECT_EQ(cut.get<std::string>(), text.substr(0, 2047) + "…");
}

TEST(Abfmt4ContextPayloadTest, BoundingPicksFirstFittingLevel) {
  const Abfmt4CtxJSON small = MustDecode(R"({"status":"ok","markdown":"# hi"})");
  auto kept = boundAnalysisBriefContext(small, 24576);
  EXPECT_FALSE(kept.Truncated);
  EXPECT_EQ(SortedText(kept.Value), SortedText(small));

  // Dropping a short noise key leaves the encoding longer (the marker), yet
  // the payload did change.
  auto noisy = boundAnalysisBriefContext(MustDecode(R"({"status":"ok","limit":1})"), 24576);
  EXPECT_TRUE(noisy.Truncated);
  EXPECT_EQ(SortedText(noisy.Value), R"({"_omitted_keys":1,"status":"ok"})");

  std::string big = R"({"markdown":")" + std::string(3000, 'x') + R"(","status":"ok"})";
  // The first level would leave 2048 bytes of text, over the 1100 budget. The second leaves 1024
  // plus the ellipsis and fits with the keys around it.
  auto level2 = boundAnalysisBriefContext(MustDecode(big), 1100);
  EXPECT_TRUE(level2.Truncated);
  EXPECT_EQ(level2.Value["markdown"].get<std::string>(), std::string(1024, 'x') + "…");
  EXPECT_LE(contextSize(level2.Value), 1100u);

  // No compacted object can fit in one byte, so all levels fail and the fallback object is
  // returned.
  auto none = boundAnalysisBriefContext(small, 1);
  EXPECT_TRUE(none.Truncated);
  EXPECT_EQ(SortedText(none.Value), R"({"reason":"context_exceeded_budget","truncated":true})");

  // Sizes count the escaped, key-sorted compact form.
  EXPECT_EQ(contextSize(MustDecode(R"({"b":"<&>","a":1})")),
            std::string(R"({"a":1,"b":"\u003c\u0026\u003e"})").size());
}

TEST(Abfmt4ContextPayloadTest, AllowlistAndExactIds) {
  const auto* profile = findAnalysisBriefContextProfile("quick_answer");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(findAnalysisBriefContextProfile("Quick_Answer"), nullptr);
  // The input covers a null member, a member outside the profile, and an id too large for a double
  // to hold exactly. The unsorted encoding below also pins the profile's key order, status before
  // im.
  const Abfmt4CtxJSON context = allowlistContext(
      MustDecode(R"({"status":"ok","advisor":null,"orders":[1],"im":{"id":9007199254740993123}})"), *profile);
  EXPECT_EQ(jsonstrict::Encode(context), R"({"status":"ok","im":{"id":9007199254740993123}})");
  auto bounded = boundAnalysisBriefContext(context, 24576);
  EXPECT_NE(jsonstrict::Encode(bounded.Value).find("9007199254740993123"), std::string::npos);
  EXPECT_EQ(jsonstrict::Encode(allowlistContext(MustDecode("[1,2]"), *profile)), R"({"value":[1,2]})");
}

}  // namespace
}  // namespace sellbox::app::analysisbrief
