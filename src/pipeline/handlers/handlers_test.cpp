#include "pipeline/handlers/handlers.hpp"

#include <gtest/gtest.h>

namespace sellbox::pipeline::handlers {
namespace {

using Args = std::vector<std::string>;

Args runPreParse(Args args, std::vector<FlagInfo> flags) {
  Engine engine;
  RegisterDefaultHandlers(engine);
  Context ctx{std::move(args), std::nullopt, std::move(flags), {}};
  EXPECT_TRUE(engine.RunPhase(PhasePreParse, ctx).has_value());
  return ctx.Args;
}

const std::vector<FlagInfo> kListFlags = {
    {"page-size", "", "integer"}, {"limit", "", "int"},  {"format", "", "string"},
    {"all", "", "bool"},          {"yes", "", "bool"},   {"ratio", "", "float64"},
};

struct PreParseCase {
  Args in;
  Args want;
};

TEST(HandlersTest, PhaseZeroRewritesLongFlags) {
  const std::vector<PreParseCase> cases = {
      {{"--pageSize=20"}, {"--page-size=20"}},             // alias, value kept
      {{"--page_size", "20"}, {"--page-size", "20"}},      // alias
      {{"--page-size", "20"}, {"--page-size", "20"}},      // registered: untouched
      {{"--limit20"}, {"--limit", "20"}},                  // sticky
      {{"--pageSize30"}, {"--page-size", "30"}},           // sticky through the kebab form
      {{"--ratio1.5"}, {"--ratio", "1.5"}},                // sticky float
      {{"--limit-5"}, {"--limit"}},                        // not split, then distance 2
      {{"--limitx"}, {"--limit"}},                         // not split, then distance 1
      {{"--fromat", "json"}, {"--format", "json"}},        // misspelt
      {{"--al"}, {"--all"}},                               // distance 1 on a short name
      {{"--a"}, {"--a"}},                                  // distance 2 on a short name
      {{"-fromat"}, {"-fromat"}},                          // single dash is no long flag
      {{"--", "--fromat", "--limit20"}, {"--", "--fromat", "--limit20"}},  // after "--": never
      {{"--=x"}, {"--=x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runPreParse(c.in, kListFlags), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(HandlersTest, StickyPrefersTheLongestRegisteredPrefix) {
  EXPECT_EQ(runPreParse({"--limit20"}, {{"limit2", "", "int"}, {"limit", "", "int"}}), (Args{"--limit2", "0"}));
}

// A confirmation is never produced by a correction: near misses, other
// spellings and glued forms of --yes stay as typed and fail as unknown flags.
TEST(HandlersTest, NeverCorrectsTowardsTheConfirmationFlag) {
  const std::vector<FlagInfo> flags = {{"yes", "", "bool"}, {"dry-run", "", "bool"}, {"limit", "", "int"}};
  for (const char* typed : {"--ye", "--yess", "--yse", "--Yes", "--YES", "--y_es", "--yes1", "--ye=true", "--Yes=1"}) {
    EXPECT_EQ(runPreParse({"delete", typed}, flags), (Args{"delete", typed})) << typed;
  }
  EXPECT_EQ(runPreParse({"delete", "--yes"}, flags), (Args{"delete", "--yes"}));
  // Other flags of the same command are still repaired.
  EXPECT_EQ(runPreParse({"delete", "--dry-rn", "--limt", "3"}, flags), (Args{"delete", "--dry-run", "--limit", "3"}));
}

// Turning --notes into the --note the line already has would override the
// value given to --note.
TEST(HandlersTest, NeverCorrectsIntoAFlagAlreadyTyped) {
  const std::vector<FlagInfo> flags = {{"note", "", "string"}, {"yes", "", "bool"}};
  EXPECT_EQ(runPreParse({"--note", "hi", "--notes", "other", "--yes"}, flags),
            (Args{"--note", "hi", "--notes", "other", "--yes"}));
  EXPECT_EQ(runPreParse({"--notes", "other"}, flags), (Args{"--note", "other"}));
}

TEST(HandlersTest, ParamNameTakesTheFirstOfEqualDistances) {
  EXPECT_EQ(runPreParse({"--cat"}, {{"car", "", "string"}, {"cab", "", "string"}}), (Args{"--car"}));
}

TEST(HandlersTest, ParamValueNormalisesByDeclaredType) {
  Engine engine;
  RegisterDefaultHandlers(engine);
  Context ctx;
  ctx.FlagSpecs = {{"dry", "", "boolean"}, {"count", "", "integer"}, {"name", "", "string"}};
  ctx.Params = std::map<std::string, std::string>{
      {"dry", "On"}, {"count", "1,000_000"}, {"name", "a,b"}, {"other", "TRUE"}};
  ASSERT_TRUE(engine.RunPhase(PhasePostParse, ctx).has_value());
  EXPECT_EQ((*ctx.Params)["dry"], "true");
  EXPECT_EQ((*ctx.Params)["count"], "1000000");
  EXPECT_EQ((*ctx.Params)["name"], "a,b");
  EXPECT_EQ((*ctx.Params)["other"], "TRUE");
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"TRUE", "true"}, {"1", "true"}, {"off", "false"}, {"maybe", "maybe"}, {"Maybe", "Maybe"}}) {
    EXPECT_EQ(normalizeBool(in), want) << in;
  }
  Context absent;  // no Params: nothing to do
  EXPECT_TRUE(engine.RunPhase(PhasePostParse, absent).has_value());
}

TEST(HandlersTest, KebabCaseAndDistances) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"pageSize", "page-size"}, {"XMLParser", "xml-parser"}, {"page_size", "page-size"},
           {"a__b", "a--b"}, {"-x-", "-x-"}, {"ABC", "abc"}, {"\xC3\x84pfel", "\xC3\xA4pfel"}}) {
    EXPECT_EQ(toKebabCase(in), want) << in;
  }
  EXPECT_TRUE(canSplitStickyValue(" INT64 ", "42"));
  EXPECT_TRUE(canSplitStickyValue("uint8", "300"));  // width is not compared
  EXPECT_FALSE(canSplitStickyValue("uint", "-1"));
  EXPECT_FALSE(canSplitStickyValue("string", "1"));
  EXPECT_FALSE(canParseStickyFloat("."));
  EXPECT_TRUE(canParseStickyFloat(".5"));
  EXPECT_FALSE(canParseStickyFloat("e5"));
}

}  // namespace
}  // namespace sellbox::pipeline::handlers
