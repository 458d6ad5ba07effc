/*
 * Pins the exact results of the report value readers, the record filter and the strict reader and
 * writer of a saved query result. Most inputs start as JSON text that bdrvtDecode turns into a
 * jsonstrict value, and the number mode passed there decides whether a literal such as 1.50 stays
 * as written or becomes a native number. The value tests walk tables of input and expected output.
 * The result tests compare whole encoded documents and full error messages, so a change in key
 * order or wording fails them. One sample document, bdrvtResultText, serves both the round trip
 * and the file reader test.
 */
#include "app/businessdata/report/report_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/businessdata/group_cmd.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::businessdata {
namespace {

// Text that does not decode records a test failure but does not stop the test: the caller then
// goes on with a default-constructed value. A fatal ASSERT cannot be used here, because it needs a
// function that returns void.
jsonstrict::Value bdrvtDecode(std::string_view text, jsonstrict::NumberMode mode = jsonstrict::NumberMode::Native) {
  auto value = jsonstrict::Decode(text, {.numbers = mode});
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : jsonstrict::Value();
}

// Covers the numbers where a plain double-to-text conversion would switch to an exponent, add a
// point or lose digits, and then the values that are not numbers.
TEST(BizReportValuesText, PlainDecimalsBooleansAndCompactJSON) {
  struct Case {
    std::string json;
    jsonstrict::NumberMode mode;
    std::string want;
  };
  constexpr auto native = jsonstrict::NumberMode::Native;
  constexpr auto exact = jsonstrict::NumberMode::Exact;
  // Three groups matter here. Whole doubles lose their fraction (1000000.0 gives 1000000) and
  // small or large ones are written out (1e-7 gives 0.0000001, 1e21 gives a 1 and 21 zeros).
  // Negative zero loses its sign. 18446744073709551615 is the unsigned 64-bit maximum, so it must
  // not pass through a double, which would round it up by one. 1e400 is beyond the range of a
  // double, so its literal text is what remains.
  const Case cases[] = {
      {"123456", native, "123456"},
      {"1000000", native, "1000000"},
      {"1000000.0", native, "1000000"},
      {"1e6", native, "1000000"},
      {"1234567.0", native, "1234567"},
      {"1.5e6", native, "1500000"},
      {"0.5", native, "0.5"},
      {"0.1", native, "0.1"},
      {"1e-7", native, "0.0000001"},
      {"-2.25", native, "-2.25"},
      {"-0.0", native, "0"},
      {"1e21", native, "1000000000000000000000"},
      {"18446744073709551615", native, "18446744073709551615"},
      {"-9223372036854775808", native, "-9223372036854775808"},
      // Literals the exact reader keeps as text still show as their number.
      {"1.50", exact, "1.5"},
      {"2E3", exact, "2000"},
      {"1e400", exact, "1e400"},
      {"true", native, "true"},
      {"false", native, "false"},
      {"\"  as is  \"", native, "  as is  "},
      {"null", native, ""},
      {"[1,\"a\",{\"b\":null}]", native, "[1,\"a\",{\"b\":null}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueText(bdrvtDecode(c.json, c.mode)), c.want) << c.json;
  }
}

TEST(BizReportValuesText, RecordTextIsTrimmedAndEmptyWhenAbsent) {
  const auto record = bdrvtDecode(R"({"name":"  店铺 A \u3000","n":1500000.0,"none":null,"flag":true})");
  EXPECT_EQ(reportText(&record, "name"), "店铺 A");
  EXPECT_EQ(reportText(&record, "n"), "1500000");
  EXPECT_EQ(reportText(&record, "flag"), "true");
  EXPECT_EQ(reportText(&record, "none"), "");
  EXPECT_EQ(reportText(&record, "missing"), "");
  EXPECT_EQ(reportText(nullptr, "name"), "");
  // A record that is not an object has no keys to look up, so it reads as empty, just as a null
  // pointer does.
  const auto notObject = bdrvtDecode("[1]");
  EXPECT_EQ(reportText(&notObject, "name"), "");
}

// The texts check that the whole trimmed string has to be a finite decimal: "  3.5 " gives 3.5,
// but "3.5x" gives nothing instead of 3.5. NaN, inf and the overflowing 1e400 are also refused.
TEST(BizReportValuesNumber, NumbersAndParsableTexts) {
  const auto record = bdrvtDecode(R"({
    "int": 12, "neg": -7, "big": 18446744073709551615, "float": 0.25,
    "text": "  3.5 ", "exp": "1e3", "plus": "+2", "dot": ".5",
    "word": "abc", "blank": "  ", "half": "3.5x", "nan": "NaN", "inf": "inf", "huge": "1e400",
    "none": null, "flag": true, "list": [1]
  })");
  // In Exact mode the literal 1.50 is kept as written, so this covers the path where a JSON number
  // must still be read from its text.
  const auto literal = bdrvtDecode(R"({"v": 1.50})", jsonstrict::NumberMode::Exact);
  struct Case {
    const jsonstrict::Value* record;
    std::string key;
    std::optional<double> want;
  };
  // The big case compares equal because both sides round to the same double, 2 to the power of 64.
  // The boolean and the list go through their texts, "true" and "[1]", which are not decimals.
  const Case cases[] = {
      {&record, "int", 12},
      {&record, "neg", -7},
      {&record, "big", 18446744073709551615.0},
      {&record, "float", 0.25},
      {&record, "text", 3.5},
      {&record, "exp", 1000},
      {&record, "plus", 2},
      {&record, "dot", 0.5},
      {&literal, "v", 1.5},
      {&record, "word", std::nullopt},
      {&record, "blank", std::nullopt},
      {&record, "half", std::nullopt},
      {&record, "nan", std::nullopt},
      {&record, "inf", std::nullopt},
      {&record, "huge", std::nullopt},
      {&record, "none", std::nullopt},
      {&record, "missing", std::nullopt},
      {&record, "flag", std::nullopt},
      {&record, "list", std::nullopt},
      {nullptr, "int", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps a missing number apart from zero: nullopt never equals an optional
    // that holds 0.
    EXPECT_EQ(reportNumber(c.record, c.key), c.want) << c.key;
  }
}

TEST(BizReportValuesRatio, PercentWithAtMostTwoDecimals) {
  // 0.105 becomes 10.50 and then 10.5%. 0.00004 is 0.004 percent, which rounds to 0.00 and prints
  // as 0%, and its negative must not print as -0%. For 10 only the zeros after the point go, so
  // 1000.00 gives 1000% and not 1%.
  const std::pair<double, std::string> cases[] = {
      {0.1234, "12.34%"}, {0.5, "50%"},    {0, "0%"},          {1.5, "150%"},    {0.00004, "0%"},
      {1, "100%"},        {0.105, "10.5%"}, {-0.00004, "0%"},  {-0.25, "-25%"},
      {10, "1000%"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(formatRatio(value), want) << value;
}

// Record 4 has spaces around its label and still matches "current", so labels are compared after
// trimming. Record 5 has neither key and therefore passes only when both filters are empty.
TEST(BizReportValuesFilter, ByPeriodLabelAndRecordType) {
  const auto records = bdrvtDecode(R"([
    {"n":1,"_period_label":"current","_record_type":"fact"},
    {"n":2,"_period_label":"comparison","_record_type":"fact"},
    {"n":3,"_period_label":"current","_record_type":"coverage"},
    {"n":4,"_period_label":" current ","_record_type":"fact"},
    {"n":5}
  ])");
  const std::vector<jsonstrict::Value> list(records.begin(), records.end());
  // Reducing the records to their n values checks which ones were kept and their order in a single
  // comparison.
  auto numbers = [](const std::vector<jsonstrict::Value>& got) {
    std::vector<int> out;
    for (const auto& r : got) out.push_back(r["n"].get<int>());
    return out;
  };
  EXPECT_EQ(numbers(filterBusinessDataReportRows(list, "current", "")), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(numbers(filterBusinessDataReportRows(list, "", "fact")), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(numbers(filterBusinessDataReportRows(list, "current", "fact")), (std::vector<int>{1, 4}));
  EXPECT_EQ(numbers(filterBusinessDataReportRows(list, "", "")), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(filterBusinessDataReportRows(list, "previous", "").empty());
}

// The keys stand in the order the writer uses, which the round trip relies on. The second row is
// null and still counts in rowCount, and payload_json is a string that itself holds JSON text.
constexpr std::string_view bdrvtResultText = R"({
  "namespace": "veltrix_store_business_v3",
  "columns": ["section", "period_label", "record_type", "payload_json"],
  "rows": [{"section": "availability", "period_label": "current", "record_type": "store_overview",
            "payload_json": "{\"records\":[]}"}, null],
  "rowCount": 2,
  "truncated": false,
  "evidence": {"id": "ev-1", "resultHash": "h-1", "snapshotIds": ["s1", "s2"], "durationMs": 15}
})";

TEST(BizReportValuesResult, DecodesAndWritesTheHostShape) {
  auto result = decodeBusinessDataReportQueryResult(bdrvtDecode(bdrvtResultText, jsonstrict::NumberMode::Exact));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->Namespace, "veltrix_store_business_v3");
  EXPECT_EQ(result->Columns.size(), 4U);
  ASSERT_EQ(result->Rows.size(), 2U);
  EXPECT_TRUE(result->Rows[1].is_null());
  EXPECT_EQ(result->RowCount, 2);
  EXPECT_FALSE(result->Truncated);
  EXPECT_EQ(result->Evidence, (QueryResultEvidence{"ev-1", "h-1", {"s1", "s2"}, 15}));
  // Encoding the decoded sample again removes its line breaks and spaces, so the two texts differ
  // only if a value or the key order does.
  EXPECT_EQ(jsonstrict::Encode(reportQueryResultJSON(*result)),
            jsonstrict::Encode(bdrvtDecode(bdrvtResultText, jsonstrict::NumberMode::Exact)));

  // Absent keys read as empty; the written form still has every key.
  auto empty = decodeBusinessDataReportQueryResult(bdrvtDecode("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(jsonstrict::Encode(reportQueryResultJSON(*empty)),
            R"({"namespace":"","columns":[],"rows":[],"rowCount":0,"truncated":false,)"
            R"("evidence":{"id":"","resultHash":"","snapshotIds":[],"durationMs":0}})");
}

// Messages name the exact place: a wrong type inside evidence is given with a dotted path, and a
// bad list element is reported under the list's name with the element's own type. So {"rows":[1]}
// says "not number", while {"rows":{}} says "not object".
TEST(BizReportValuesResult, RefusesUnknownKeysAndWrongTypes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"namespace":"n","extra":1})", "unknown field \"extra\""},
      {R"({"evidence":{"id":"e","hash":"h"}})", "field evidence: unknown field \"hash\""},
      {R"({"rowCount":"2"})", "field rowCount must be a 64-bit integer, not string"},
      {R"({"rowCount":2.0})", "field rowCount must be a 64-bit integer, not number"},
      {R"({"truncated":"false"})", "field truncated must be a boolean, not string"},
      {R"({"columns":["a",1]})", "field columns must be a list of strings, not number"},
      {R"({"rows":[1]})", "field rows must be a list of objects, not number"},
      {R"({"rows":{}})", "field rows must be a list of objects, not object"},
      {R"({"namespace":5})", "field namespace must be a string, not number"},
      {R"({"evidence":[]})", "field evidence must be an object, not array"},
      {R"({"evidence":{"snapshotIds":[null]}})", "field evidence.snapshotIds must be a list of strings, not null"},
      {R"({"evidence":{"durationMs":1.5}})", "field evidence.durationMs must be a 64-bit integer, not number"},
      {"[]", "query result must be a JSON object"},
      {"null", "query result must be a JSON object"},
      {R"({"rowCount":18446744073709551615})", "field rowCount must be a 64-bit integer, not number"},
  };
  for (const auto& [json, want] : cases) {
    // Exact mode keeps 2.0 distinct from 2, so a whole number written with a fraction is refused
    // as rowCount. 18446744073709551615 is refused because it exceeds the signed 64-bit maximum,
    // 9223372036854775807.
    auto result = decodeBusinessDataReportQueryResult(bdrvtDecode(json, jsonstrict::NumberMode::Exact));
    ASSERT_FALSE(result.has_value()) << json;
    EXPECT_EQ(result.error().Text(), want) << json;
  }
}

TEST(BizReportValuesResult, FileReaderNamesTheFile) {
  const strutil::ScopedTempDir tmp("bdrvt_result_file");
  const std::filesystem::path& dir = tmp.path();
  const std::string good = (dir / "result.json").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(good) << bdrvtResultText;
  auto result = decodeBusinessDataReportQueryResultFile(good);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->Evidence.ID, "ev-1");

  const std::string bad = (dir / "bad.json").string();
  std::ofstream(bad) << R"({"rowCount": true})";
  result = decodeBusinessDataReportQueryResultFile(bad);
  ASSERT_FALSE(result.has_value());
  // The decoder's message is the same as for an in-memory value; the file reader puts the quoted
  // path in front of it.
  EXPECT_EQ(result.error().Text(),
            "decode business-data JSON \"" + bad + "\": field rowCount must be a 64-bit integer, not boolean");

  // A file that cannot be opened fails at the read step, so the message starts with "read" and not
  // "decode". Only that start is checked.
  result = decodeBusinessDataReportQueryResultFile((dir / "missing.json").string());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().starts_with("read business-data JSON")) << result.error().Text();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sellbox::app::businessdata
