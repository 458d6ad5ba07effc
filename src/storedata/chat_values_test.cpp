/*
 * Pins the exact results of the lenient readers, list finders, context parser and path helpers,
 * partly through tables whose failures print the offending input or case name. Cases decode JSON
 * text with MustDecodeExact or build values directly, then compare whole outputs, so trimming,
 * order and dropped items all count. Only the last test touches the disk, because file identity by
 * inode cannot be shown on strings alone.
 */
#include "storedata/chat_values.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::storedata::values_test {
namespace {

using VJ = jsonstrict::Value;
using jsonstrict::testing::MustDecodeExact;

// A number literal keeps its spelling, so "1.50" keeps its last zero, while a double is formatted
// afresh: 3.0 loses its fraction and 1e21 is written out in full digits.
TEST(ChatValuesTest, StringForms) {
  struct Case {
    VJ in;
    std::string want;
  };
  const Case cases[] = {
      {VJ(3.0), "3"},
      {VJ(2.5), "2.5"},
      {VJ(0.0000001), "0.0000001"},
      {VJ(-4.0), "-4"},
      {VJ(1e21), "1000000000000000000000"},
      {jsonstrict::MakeNumberLiteral("1.50"), "1.50"},
      {VJ("  padded "), "  padded "},
      {VJ(true), "true"},
      {VJ(nullptr), ""},
      {VJ(std::int64_t{-12}), "-12"},
  };
  for (const Case& c : cases) EXPECT_EQ(chatAnalysisString(c.in), c.want) << c.in.dump();
  // A bare nullptr binds to the pointer overload, so this covers an absent member, while
  // VJ(nullptr) in the table covers a JSON null.
  EXPECT_EQ(chatAnalysisString(nullptr), "");
  EXPECT_EQ(chatAnalysisIDString(VJ(" 42 ")), "42");
}

TEST(ChatValuesTest, Int64Conversions) {
  struct Case {
    VJ in;
    // nullopt means the conversion must fail; the error text is checked separately below.
    std::optional<std::int64_t> want;
  };
  // Out-of-range input depends on its kind: the twenty-digit string is an error, while the double
  // 1e300 clamps to the largest int64. Truncation goes toward zero, so -7.9 gives -7, not -8.
  const Case cases[] = {
      {VJ(" 42 "), 42},
      {VJ("+7"), 7},
      {VJ("-7"), -7},
      {VJ("4x"), std::nullopt},
      {VJ("+-1"), std::nullopt},
      {VJ("99999999999999999999"), std::nullopt},
      {jsonstrict::MakeNumberLiteral("42.0"), std::nullopt},
      {jsonstrict::MakeNumberLiteral("42"), 42},
      {VJ(7.9), 7},
      {VJ(-7.9), -7},
      {VJ(1e300), std::numeric_limits<std::int64_t>::max()},
      {VJ(-1e300), std::numeric_limits<std::int64_t>::min()},
      {VJ(std::nan("")), 0},
      {VJ(std::int64_t{5}), 5},
  };
  for (const Case& c : cases) {
    auto got = chatAnalysisInt64(c.in);
    if (c.want) {
      // ASSERT leaves the test here, so the dereference on the next line never meets an error
      // value.
      ASSERT_TRUE(got.has_value()) << c.in.dump();
      EXPECT_EQ(*got, *c.want) << c.in.dump();
    } else {
      EXPECT_FALSE(got.has_value()) << c.in.dump();
    }
  }
  auto boolean = chatAnalysisInt64(VJ(true));
  ASSERT_FALSE(boolean.has_value());
  EXPECT_EQ(boolean.error().Text(), "not an integer: bool");
  auto null = chatAnalysisInt64(nullptr);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().Text(), "not an integer: <nil>");
}

TEST(ChatValuesTest, BoolFloatAndSlices) {
  EXPECT_TRUE(chatAnalysisBoolDefault(VJ("TRUE"), false));
  EXPECT_FALSE(chatAnalysisBoolDefault(VJ("yes"), true));
  // Any string decides the result itself: the leading space makes it differ from "true", so the
  // answer is false even though the fallback is true.
  EXPECT_FALSE(chatAnalysisBoolDefault(VJ(" true"), true));
  // The number 1 is neither boolean nor string, so the fallback comes back unchanged.
  EXPECT_TRUE(chatAnalysisBoolDefault(VJ(1), true));
  EXPECT_FALSE(chatAnalysisBoolDefault(nullptr, false));

  EXPECT_EQ(chatFloat(VJ(" 1.5 ")), 1.5);
  EXPECT_EQ(chatFloat(VJ("abc")), std::nullopt);
  EXPECT_EQ(chatFloat(VJ(true)), std::nullopt);
  EXPECT_EQ(chatFloat(jsonstrict::MakeNumberLiteral("2.25")), 2.25);
  EXPECT_EQ(chatFloat(VJ(3)), 3.0);

  // The null keeps its place as "", so positions in the output still match the list;
  // nonEmptyStrings is the separate step that drops blanks.
  EXPECT_EQ(chatAnalysisStringSlice(MustDecodeExact(R"(["a", null, 2, " b "])")),
            (std::vector<std::string>{"a", "", "2", " b "}));
  EXPECT_TRUE(chatAnalysisStringSlice(VJ("a")).empty());
  EXPECT_EQ(nonEmptyStrings({" a ", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(ChatValuesTest, DataListSearchOrder) {
  struct Case {
    const char* name;
    const char* response;
    std::vector<std::string> wantIDs;
  };
  // In the second case the search has moved into data, so the outer items list is out of reach
  // even though data.list is empty. In the sixth, list holds only scalars and is passed over,
  // items supplies "i", and records is never consulted.
  const Case cases[] = {
      {"objects inside data.list", R"({"data":{"list":[1,{"id":"a"}]}})", {"a"}},
      {"root moved into data hides outer items", R"({"data":{"list":[]},"items":[{"id":"x"}]})", {}},
      {"top-level list", R"([{"id":"a"},{"id":"b"},3])", {"a", "b"}},
      {"object before data", R"({"object":{"records":[{"id":"o"}]},"data":{"list":[{"id":"d"}]}})", {"o"}},
      {"only one level descended", R"({"data":{"result":{"list":[{"id":"deep"}]}}})", {}},
      {"first key with objects wins", R"({"list":[1,2],"items":[{"id":"i"}],"records":[{"id":"r"}]})", {"i"}},
      {"scalar", R"("text")", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const VJ& item : chatAnalysisDataList(MustDecodeExact(c.response))) ids.push_back(item.value("id", ""));
    EXPECT_EQ(ids, c.wantIDs) << c.name;
  }
}

TEST(ChatValuesTest, ExtractConversationsStopsAtConversations) {
  // The empty outer list ends the search, so the conversation nested under object must not appear.
  EXPECT_TRUE(chatAnalysisExtractConversations(
                  MustDecodeExact(R"({"conversations":[],"object":{"conversations":[{"id":1}]}})"))
                  .empty());
  EXPECT_EQ(chatAnalysisExtractConversations(MustDecodeExact(R"({"object":{"conversations":[{"id":1},2]}})")).size(),
            1u);
  EXPECT_EQ(chatAnalysisExtractConversations(MustDecodeExact(R"({"conversations":[{"a":1},"x",{"b":2}]})")).size(),
            2u);
  EXPECT_TRUE(chatAnalysisExtractConversations(VJ()).empty());
}

TEST(ChatValuesTest, ConversationContext) {
  const VJ dated = MustDecodeExact(R"({"meta":{"startDate":"2026-01-01","endDate":"2026-01-07"}})");
  // The meta block names no scope, so it comes from the file stem: "conversations_team-a" gives
  // "team-a".
  auto teamA = chatAnalysisParseConversationContext("/x/conversations_team-a.json", dated);
  ASSERT_TRUE(teamA.has_value());
  EXPECT_EQ(teamA->scope, "team-a");
  EXPECT_EQ(teamA->startDate, "2026-01-01");
  EXPECT_EQ(teamA->endDate, "2026-01-07");

  auto empty = chatAnalysisParseConversationContext("conversations_.json", dated);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->scope, "all");

  const VJ named = MustDecodeExact(
      R"({"meta":{"startDate":"a","endDate":"b","filter_id":" ","filterId":" f1 ","scope":"s"}})");
  // The blank filter_id is skipped and filterId is trimmed to "f1", which beats both meta.scope
  // and the "x" in the file name. Dates "a" and "b" pass, since only their presence matters.
  EXPECT_EQ(chatAnalysisParseConversationContext("conversations_x.json", named)->scope, "f1");
  EXPECT_EQ(chatAnalysisMetaScope(MustDecodeExact(R"({"meta":{"scope":" s "}})")), " s ");

  // One date without the other counts as no range at all, so the call fails.
  auto missing = chatAnalysisParseConversationContext("conversations_x.json",
                                                      MustDecodeExact(R"({"meta":{"startDate":"2026-01-01"}})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "conversation file must include meta.startDate/meta.endDate");
  // The exit code is part of the contract, as is the reason checked below.
  EXPECT_EQ(errors::ExitCode(missing.error()), 30);
  const errors::Structured* s = missing.error().Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "invalid_parameter_value");
}

TEST(ChatValuesTest, NormalizeConversationsCopiesWithoutSelfFields) {
  const std::vector<VJ> input = {MustDecodeExact(R"({"sellerZelId":123,"selfZelId":1,"latestMessage":{},"k":"v"})"),
                                 MustDecodeExact(R"({"sellerZelId":"  "})"), VJ()};
  const std::vector<VJ> out = chatAnalysisNormalizeConversationZelIDs(input);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], MustDecodeExact(R"({"sellerZelId":"123","k":"v"})"));
  // A blank seller id is left as it was, neither trimmed nor removed.
  EXPECT_EQ(out[1], MustDecodeExact(R"({"sellerZelId":"  "})"));
  // A non-object input still yields an entry, which keeps the output aligned with the input by
  // index.
  EXPECT_EQ(out[2], VJ::object());
  EXPECT_TRUE(input[0].contains("selfZelId"));
}

TEST(ChatValuesTest, MessageOutputFileNames) {
  // Only the base name of the first conversation file matters; its directory "a" is ignored.
  EXPECT_EQ(chatAnalysisMessageOutputFile("s/filters", "x", {"a/conversations_convfilter_unread.json"}),
            "s/filters/messages_convfilter_unread.json");
  EXPECT_EQ(chatAnalysisMessageOutputFile("s/filters/", "x", {"conversations_msgfilter_x.json"}),
            "s/filters/messages.json");
  EXPECT_EQ(chatAnalysisMessageOutputFile("s/filters", "x", {}), "s/filters/messages.json");
  // Outside a filters directory the suffix decides, even when the conversation file has a
  // convfilter name.
  EXPECT_EQ(chatAnalysisMessageOutputFile("out", "abc", {"conversations_convfilter_u.json"}), "out/messages_abc.json");
  EXPECT_EQ(chatAnalysisConvFilterMessageNameFromConversation("conversations_convfilter_.json"), std::nullopt);
}

TEST(ChatValuesTest, ComparableAndSamePaths) {
  // A drive path keeps the case of its names and lowers only the drive letter; the network path
  // below is lowered throughout.
  EXPECT_EQ(chatAnalysisComparableFilePath("C:\\Data\\..\\X.json"), "c:/X.json");
  EXPECT_EQ(chatAnalysisComparableFilePath("\\\\Server\\Share\\A"), "//server/share/a");
  EXPECT_EQ(chatAnalysisComparableFilePath("/Tmp/./A//B.json"), "/tmp/a/b.json");
  EXPECT_EQ(chatAnalysisComparableFilePath("  "), "");

  const strutil::ScopedTempDir tmp("chat_values_same_path");
  const std::filesystem::path& dir = tmp.path();
  std::ofstream(dir / "a.json") << "{}";
  std::error_code ec;
  // create_symlink throws when the link already exists, so any leftover is removed first; a
  // missing one is no problem because the error code is ignored.
  std::filesystem::remove(dir / "link.json", ec);
  std::filesystem::create_symlink(dir / "a.json", dir / "link.json");
  EXPECT_TRUE(chatAnalysisSameFilePath((dir / "a.json").string(), (dir / "link.json").string()));
  // Where file names are case-sensitive, A.JSON does not exist, so the match comes from the
  // lower-cased comparison keys instead of the inode.
  EXPECT_TRUE(chatAnalysisSameFilePath((dir / "A.JSON").string(), (dir / "a.json").string()));
  EXPECT_FALSE(chatAnalysisSameFilePath((dir / "a.json").string(), (dir / "b.json").string()));
  EXPECT_FALSE(chatAnalysisSameFilePath("", (dir / "a.json").string()));
}

}  // namespace
}  // namespace sellbox::storedata::values_test
