/*
 * Pins down the visible behaviour of the shared helpers through exact output text and error
 * reasons. The file tests write into a temporary directory, call a helper and compare raw bytes or
 * stat results; the value tests pass parsed JSON literals straight in. Small wrappers do the setup
 * and dereference their results unchecked, so they suit only input that must succeed, while a
 * failure under test is read from the helper's own return value. Each file test makes its own
 * directory, so the tests do not depend on their order.
 */
#include "app/productresearch/jungle_scout_common.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "errors/error.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::productresearch {
namespace {

// Dereferences without a check, so the text has to be valid JSON; texts that must be refused go
// through readJungleScoutJSON instead.
JSJSON commonParse(std::string_view text) { return *jsonstrict::Decode(text); }

std::string commonSlurp(const std::string& path) { return *pathutils::ReadFile(path); }

// Binary mode keeps the bytes as given, so the byte-order mark and LF line ends of the CSV cases
// arrive unchanged. The temporary stream closes at the end of the statement, before the helper
// under test opens the file.
void commonSpit(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(JungleScoutFiles, JSONIsSortedIndentedHTMLSafeWithoutFinalNewline) {
  strutil::ScopedTempDir dir("js-json");
  const std::string path = dir.str() + "/a.json";
  ASSERT_TRUE(writeJungleScoutJSON(path, commonParse(R"({"b":"<a&b>","a":[1,12.50]})")).has_value());
  EXPECT_EQ(commonSlurp(path), "{\n  \"a\": [\n    1,\n    12.50\n  ],\n  \"b\": \"\\u003ca\\u0026b\\u003e\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  JSJSON bad = JSJSON::object();
  // JSON has no form for NaN, so the write must fail; the stat below then proves that not even an
  // empty file was left behind.
  bad["x"] = std::nan("");
  EXPECT_FALSE(writeJungleScoutJSON(dir.str() + "/b.json", bad).has_value());
  EXPECT_NE(::stat((dir.str() + "/b.json").c_str(), &st), 0);
}

TEST(JungleScoutFiles, ReadingKeepsLiteralsAndNamesNaN) {
  strutil::ScopedTempDir dir("js-read");
  // The text after the closing brace is not JSON, which shows that reading stops after the first
  // value. The final zero of 19.90 has to survive, and it would be lost if the number passed
  // through a double.
  commonSpit(dir.str() + "/ok.json", R"({"price": 19.90} trailing is not examined)");
  auto ok = readJungleScoutJSON(dir.str() + "/ok.json");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(jungleScoutCSVValue(&(*ok)["price"]), "19.90");

  commonSpit(dir.str() + "/nan.json", R"({"price": NaN})");
  auto nan = readJungleScoutJSON(dir.str() + "/nan.json");
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Find()->Reason, "invalid_input_file");
  EXPECT_NE(nan.error().Text().find("contains NaN or Infinity (invalid JSON); replace with null"), std::string::npos);

  auto missing = readJungleScoutJSON(dir.str() + "/none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Find()->Subreason, "input_file_unreadable");
}

TEST(JungleScoutFiles, CSVWriterQuotesOnlyWhereNeeded) {
  strutil::ScopedTempDir dir("js-csv");
  const std::string path = dir.str() + "/sub/t.csv";  // the directory is made
  // Row one covers a comma and quotes, row two a leading space, a line break and an object, row
  // three null, a literal number and a boolean. The object is given as z then a and must come out
  // sorted, with its own quotes doubled by the CSV layer.
  std::vector<std::map<std::string, JSJSON>> rows = {
      {{"a", "plain"}, {"b", "x,y"}, {"c", "say \"hi\""}},
      {{"a", " lead"}, {"b", "two\nlines"}, {"c", commonParse(R"({"z":1,"a":"<"})")}},
      {{"a", JSJSON()}, {"b", commonParse("19.90")}, {"c", true}},
  };
  ASSERT_TRUE(writeJungleScoutCSV(path, {"a", "b", "c"}, rows).has_value());
  EXPECT_EQ(commonSlurp(path),
            "a,b,c\n"
            "plain,\"x,y\",\"say \"\"hi\"\"\"\n"
            "\" lead\",\"two\nlines\",\"{\"\"a\"\":\"\"\\u003c\"\",\"\"z\"\":1}\"\n"
            ",19.90,true\n");
}

TEST(JungleScoutFiles, CSVReaderRows) {
  strutil::ScopedTempDir dir("js-csvread");
  const std::string path = dir.str() + "/t.csv";
  // The literal is split after the byte-order mark because a hex escape takes in all hex digits
  // that follow, and the "a" of asin is one.
  commonSpit(path, "\xEF\xBB\xBF" "asin,price,asin\nB1,\"1,200\",B2\nB3\nB4,5,B5,extra\n");
  auto rows = readJungleScoutCSV(path);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (JSCSVRow{{"asin", "B2"}, {"price", "1,200"}}));  // the later equal header wins
  EXPECT_EQ((*rows)[1], (JSCSVRow{{"asin", ""}, {"price", ""}}));         // short record
  // This record has a fourth cell with no header above it; that must neither fail the read nor
  // shift price.
  EXPECT_EQ((*rows)[2].at("price"), "5");

  EXPECT_TRUE(readJungleScoutCSV(dir.str() + "/none.csv")->empty());
  commonSpit(path, "a,b\n\"open,1\n");
  auto broken = readJungleScoutCSV(path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Find()->Reason, "invalid_input_file");
}

TEST(JungleScoutValues, CellTextAndNumbers) {
  EXPECT_EQ(jungleScoutCSVValue(nullptr), "");
  EXPECT_EQ(jungleScoutCSVValue(commonParse("null")), "");
  EXPECT_EQ(jungleScoutCSVValue(commonParse("12.50")), "12.50");
  EXPECT_EQ(jungleScoutCSVValue(commonParse("false")), "false");
  EXPECT_EQ(jungleScoutCSVValue(commonParse(R"([{"b":1,"a":"&"}])")), R"([{"a":"\u0026","b":1}])");

  const std::vector<std::pair<std::string, double>> cases = {
      {"$1,234.50", 1234.5}, {" 12 ", 12}, {"abc", 0}, {"", 0}, {"1e3", 1000}, {"0x10", 0}, {"-$3", -3}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parseFloat(text), want) << text;
  EXPECT_TRUE(std::isnan(parseFloat("NaN")));
  EXPECT_TRUE(std::isinf(parseFloat("-inf")));
  EXPECT_EQ(jungleScoutRound(2.345, 2), 2.35);
  // -0.25 is exact in binary and so a true tie: rounding half to even would give -0.2.
  EXPECT_EQ(jungleScoutRound(-0.25, 1), -0.3);
  EXPECT_EQ(jungleScoutLanguage("abc 中 def"), "zh");
  // The full-width comma and the katakana lie outside the tested range, so East Asian text without
  // such an ideograph still counts as "en".
  EXPECT_EQ(jungleScoutLanguage("abc，カタカナ"), "en");
}

TEST(JungleScoutValues, NestedEnvelopesAndRecordCounts) {
  // A result text holding an envelope with an array: the array; counted by its data.
  const JSJSON nested = commonParse(R"({"result":"{\"success\":true,\"data\":[1,2]}"})");
  EXPECT_EQ(jungleScoutUnwrapNestedEnvelope(nested), commonParse("[1,2]"));
  EXPECT_EQ(countJungleScoutRecords(commonParse(R"({"result":"{\"data\":[1,2]}"})")), 2);
  const std::vector<std::string> unchanged = {R"({"result":"[]"})", R"({"result":"  "})", R"({"result":"{bad"})",
                                              R"({"result":"\"text\""})", R"([1])"};
  for (const auto& text : unchanged) EXPECT_EQ(jungleScoutUnwrapNestedEnvelope(commonParse(text)), commonParse(text)) << text;
  EXPECT_EQ(jungleScoutUnwrapNestedEnvelope(commonParse(R"({"data":{"result":"{\"k\":1}"}})")), commonParse(R"({"k":1})"));

  EXPECT_EQ(countJungleScoutRecords(commonParse(R"({"keywords":[1,2,3]})")), 3);
  EXPECT_EQ(countJungleScoutRecords(commonParse(R"({"data":{"attributes":{"brands":[1]}}})")), 1);
  EXPECT_EQ(countJungleScoutRecords(commonParse(R"([1,2])")), 0);  // a bare array counts nothing
}

TEST(JungleScoutValues, RecordListsOfEveryWrapping) {
  const std::string list = R"([{"name":"a"},"b"])";
  // Five wrappings of one list: an envelope, the bare list, data within data, attributes, and JSON
  // text under result. The plain string "b" must survive, so a caller that needs objects has to
  // check each item itself.
  const std::vector<std::string> shapes = {
      R"({"success":true,"data":{"keywords":)" + list + "}}",
      list,
      R"({"data":{"data":)" + list + "}}",
      R"({"attributes":{"keywords":)" + list + "}}",
      R"({"result":"{\"keywords\":[{\"name\":\"a\"},\"b\"]}"})",
  };
  for (const auto& shape : shapes) {
    EXPECT_EQ(jungleScoutItems(commonParse(shape), {"keywords"}), commonParse(list).get<std::vector<JSJSON>>()) << shape;
  }
  // An empty inner data list falls back to the keys of the object itself.
  EXPECT_EQ(jungleScoutItems(commonParse(R"({"data":[],"keywords":[1]})"), {"keywords"}).size(), 1u);
  EXPECT_TRUE(jungleScoutItems(commonParse(R"({"other":[1]})"), {"keywords"}).empty());
}

TEST(JungleScoutFiles, TextFileInputKeepsRelativePathsInsideTheWorkingDirectory) {
  strutil::ScopedTempDir dir("js-text");
  const std::string path = dir.str() + "/report.md";
  commonSpit(path, "# Report");
  EXPECT_EQ(jungleScoutInputText(path, "ignored").value(), "# Report");  // absolute: as named
  // Seen from the working directory, a file in the temporary folder needs leading "../" steps. The
  // assertion guards that premise: without it the path would not escape and the refusal below
  // would prove nothing.
  const std::string escaping = std::filesystem::relative(path).string();
  ASSERT_TRUE(escaping.starts_with("../")) << escaping;
  auto refused = jungleScoutInputText(escaping, "");
  ASSERT_FALSE(refused.has_value());
  const errors::Structured* s = refused.error().Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "invalid_parameter_value");
  EXPECT_NE(refused.error().Text().find("--file"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace sellbox::app::productresearch
