// Pins the loose value conversions every row normaliser uses (numbers, rates, flags, reply seconds, texts, lineage,
// records), the canonical compact JSON of JSON-text columns and key texts, and the merge of rows by business key
// text, which refuses missing or blank keys. Pure: each case builds its value from a JSON literal, "absent" standing
// for a missing one.
#include "storeengine/bundle/bundle_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SabundleTestValue = jsonstrict::Value;

// "absent" stands for a missing value (nullptr); anything else is JSON.
const SabundleTestValue* sabundleArg(std::string_view json, SabundleTestValue& storage) {
  // The returned pointer aims into the caller's storage, so each case keeps its own storage
  // variable alive for as long as the argument is used. An absent case leaves that storage
  // untouched.
  if (json == "absent") return nullptr;
  storage = storetest::ParseJSON(json);
  return &storage;
}

// Runs one table through three functions that must agree on whether there is a number. An object
// is read through its members: a null "value" falls through to "amount", giving 5, while "2%"
// under "value" wins over "amount" and gives 2.
TEST(SabundleValuesNumber, ConvertsLooseSourceValues) {
  struct Case {
    std::string_view json;
    std::optional<double> want;
  };
  // Padding, thousands commas, a leading dollar sign and a trailing percent sign are dropped
  // without scaling, so "12.5%" is 12.5. Text in front of the sign, as in "US$5", makes the value
  // no number. A magnitude beyond double range, such as 1e400, counts as none both as text and as
  // a literal.
  const Case cases[] = {
      {R"("1,234.5")", 1234.5},
      {R"("$12")", 12},
      {R"("  7  ")", 7},
      {R"("12.5%")", 12.5},
      {R"("+3")", 3},
      {R"("US$5")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("NaN")", std::nullopt},
      {R"("inf")", std::nullopt},
      {R"("1e400")", std::nullopt},
      {"12.50", 12.5},  // arrives as an exact-number literal
      {"1e400", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"absent", std::nullopt},
      {R"({"value":null,"amount":5})", 5},
      {R"({"value":"2%","amount":5})", 2},
      {R"({"other":5})", std::nullopt},
      {"[1]", std::nullopt},
      {"-0.25", -0.25},
  };
  for (const Case& c : cases) {
    SabundleTestValue storage;
    const SabundleTestValue* arg = sabundleArg(c.json, storage);
    EXPECT_EQ(localStoreAnalyticsBundleNumberValue(arg), c.want) << c.json;
    // The float form folds a missing number into 0, so a caller that must tell the two apart needs
    // the optional or the JSON form.
    EXPECT_EQ(localStoreAnalyticsBundleFloat(arg), c.want.value_or(0)) << c.json;
    EXPECT_EQ(localStoreAnalyticsBundleNumber(arg).is_null(), !c.want.has_value()) << c.json;
  }
}

// Guards against routing every number through a double, which would change the JSON type of
// integers and round large ones.
TEST(SabundleValuesNumber, KeepsIntegersAndDoublesAsTheyAre) {
  const SabundleTestValue integer = 42;
  const SabundleTestValue number = localStoreAnalyticsBundleNumber(&integer);
  EXPECT_TRUE(number.is_number_integer());
  EXPECT_EQ(number.get<std::int64_t>(), 42);
  // The largest 64-bit integer has no exact double: converted, it would become
  // 9223372036854775808, one too high, so equality here shows that the integer was kept.
  const SabundleTestValue big = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(localStoreAnalyticsBundleNumber(&big), big);
  const SabundleTestValue decimal = 0.1;
  EXPECT_TRUE(localStoreAnalyticsBundleNumber(&decimal).is_number_float());
  // Set directly from a double, since JSON has no literal for infinity.
  const SabundleTestValue nonFinite = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(localStoreAnalyticsBundleNumber(&nonFinite).is_null());
  EXPECT_EQ(localStoreAnalyticsBundleMultiply(&integer, 0.5), 21);
  EXPECT_EQ(localStoreAnalyticsBundleMultiply(nullptr, 0.5), std::nullopt);
}

TEST(SabundleValuesRate, DividesOnlyOutsideMinusOneToOne) {
  struct Case {
    std::string_view json;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"0.35", 0.35},
      {"35", 0.35},
      {R"("35%")", 0.35},
      {"1", 1},
      {"-0.5", -0.5},
      {"-2", -0.02},
      {R"("1%")", 1},
      {"-1", -1},
      {R"("n/a")", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const Case& c : cases) {
    SabundleTestValue storage;
    const SabundleTestValue* arg = sabundleArg(c.json, storage);
    auto got = localStoreAnalyticsBundleRate(arg);
    // Matching presence first makes both dereferences below valid, since an engaged result then
    // implies an engaged expectation.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got) {
      // Compares with a tolerance of a few units in the last place, because a division by 100 need
      // not land on the same double as the decimal literal.
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.json;
    }
    EXPECT_EQ(localStoreAnalyticsRateColumn(arg).is_null(), !c.want.has_value()) << c.json;
  }
}

// Boolean texts match regardless of case and padding; other texts must parse as a number, so "0.0"
// is 0 but "yes" gives nothing. Any of the tested non-zero numbers becomes 1, as with 2, and an
// object is read through its "value" member.
TEST(SabundleValuesFlag, ReadsBooleanTextsAndNumbers) {
  struct Case {
    std::string_view json;
    std::optional<int> want;
  };
  const Case cases[] = {
      {R"("TRUE")", 1},
      {R"(" 0 ")", 0},
      {R"("yes")", std::nullopt},
      {R"("0.0")", 0},
      {"2", 1},
      {"0", 0},
      {"true", 1},
      {"false", 0},
      {"null", std::nullopt},
      {"absent", std::nullopt},
      {R"({"value":1})", 1},
  };
  for (const Case& c : cases) {
    SabundleTestValue storage;
    const SabundleTestValue* arg = sabundleArg(c.json, storage);
    EXPECT_EQ(localStoreAnalyticsBundleBoolInt(arg), c.want) << c.json;
    const SabundleTestValue column = localStoreAnalyticsFlagColumn(arg);
    // An unknown flag must stay null in the column: storing 0 would make it look like an explicit
    // false.
    if (c.want) {
      EXPECT_EQ(column, SabundleTestValue(*c.want)) << c.json;
    } else {
      EXPECT_TRUE(column.is_null()) << c.json;
    }
  }
}

// The order of the key list decides, not the order of members in the row, and a key whose value is
// no number is passed over. With "soon" under the first key, the search moves on to replyTime and
// returns 30 unscaled.
TEST(SabundleValuesReplySeconds, TakesTheFirstNumericKeyWithItsUnit) {
  const std::vector<std::string_view> keys = {"avgReplyTime30d", "replyTime", "avgReplyHours"};
  struct Case {
    std::string_view row;
    std::optional<double> want;
  };
  // The units work out as 1.5 hours * 3600 = 5400, 2 * 60 = 120 for the plain key, and "2" hours *
  // 3600 = 7200, so numeric text is accepted too.
  const Case cases[] = {
      {R"({"avgReplyTime30d":"soon","replyTime":30})", 30},
      {R"({"avgReplyHours":1.5})", 5400},
      {R"({"avgReplyTime30d":2})", 120},
      {R"({"avgReplyTime30d":null,"avgReplyHours":"2"})", 7200},
      {R"({"other":1})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    const SabundleTestValue row = storetest::ParseJSON(c.row);
    EXPECT_EQ(localStoreAnalyticsBundleReplySeconds(&row, keys), c.want) << c.row;
  }
  EXPECT_EQ(localStoreAnalyticsBundleReplySeconds(nullptr, keys), std::nullopt);
}

// Checks currency and text column side by side because they differ on objects: currency looks
// inside for a code, skipping empty or blank ones, while the text column has no text for an object
// or array. Neither changes letter case, and 12.50 keeps its trailing zero.
TEST(SabundleValuesText, CurrencyTextAndColumns) {
  struct Case {
    std::string_view json;
    std::string currency;
    std::string text;
  };
  const Case cases[] = {
      {R"({"currencyCode":"","code":"USD"})", "USD", ""},
      {R"({"currency":{"code":"EUR"}})", "EUR", ""},
      {R"({"currencyCode":" ","currency":"CNY"})", "CNY", ""},
      {R"({"symbol":"$"})", "", ""},
      {R"("usd")", "usd", "usd"},
      {R"([1,2])", "", ""},
      {"12.50", "12.50", "12.50"},
      {"false", "false", "false"},
      {R"("  padded  ")", "padded", "padded"},
      {"absent", "", ""},
  };
  for (const Case& c : cases) {
    SabundleTestValue storage;
    const SabundleTestValue* arg = sabundleArg(c.json, storage);
    EXPECT_EQ(localStoreAnalyticsBundleCurrency(arg), c.currency) << c.json;
    const SabundleTestValue column = localStoreAnalyticsTextColumn(arg);
    // An empty expected text stands for a null column, as the column never stores "" in these
    // cases.
    if (c.text.empty()) {
      EXPECT_TRUE(column.is_null()) << c.json;
    } else {
      EXPECT_EQ(column, SabundleTestValue(c.text)) << c.json;
    }
  }
  EXPECT_EQ(localStoreAnalyticsOptionalNumber(std::nullopt), SabundleTestValue(nullptr));
  // NaN cannot be written as JSON, so it has to become null here and not fail later when the row
  // is encoded.
  EXPECT_EQ(localStoreAnalyticsOptionalNumber(std::numeric_limits<double>::quiet_NaN()), SabundleTestValue(nullptr));
  EXPECT_EQ(localStoreAnalyticsOptionalNumber(2.5), SabundleTestValue(2.5));
}

// A blank text counts as missing, so "  " gives way to the value under params, whereas " 77 " is
// trimmed and wins over 88. The 20-digit id exceeds the signed 64-bit range and would be rounded
// as a double, so it shows that identifiers keep every digit.
TEST(SabundleValuesLineage, ReadsTheKeyThenParams) {
  struct Case {
    std::string_view row;
    std::string want;
  };
  const Case cases[] = {
      {R"({"productId":" 77 ","params":{"productId":"88"}})", "77"},
      {R"({"productId":"  ","params":{"productId":123}})", "123"},
      {R"({"params":{"productId":12345678901234567890}})", "12345678901234567890"},
      {R"({"params":"productId"})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    const SabundleTestValue row = storetest::ParseJSON(c.row);
    EXPECT_EQ(localStoreAnalyticsLineageText(&row, "productId"), c.want) << c.row;
  }
  EXPECT_EQ(localStoreAnalyticsLineageText(nullptr, "productId"), "");
}

TEST(SabundleValuesRecords, AllRecordsInPreOrderAndNamedRecord) {
  // Member "b" is written first, yet "a" is visited first because members go by ascending name.
  // The text that looks like an object is not parsed and the number 4 is no record, which leaves
  // three records.
  const SabundleTestValue value = storetest::ParseJSON(R"({"b":{"x":1},"a":[{"y":2},"{\"z\":3}",4]})");
  const auto records = localStoreAnalyticsBundleAllRecords(value);
  ASSERT_EQ(records.size(), 3U);
  // Compares addresses, not contents: the records point into the value, which must therefore
  // outlive them.
  EXPECT_EQ(records[0], &value);
  EXPECT_EQ(*records[1], storetest::ParseJSON(R"({"y":2})"));
  EXPECT_EQ(*records[2], storetest::ParseJSON(R"({"x":1})"));
  // A temporary is fine here only because nothing but the emptiness of the list is used before it
  // is destroyed.
  EXPECT_TRUE(localStoreAnalyticsBundleAllRecords(SabundleTestValue("text")).empty());

  // Both "data" and "meta" hold a "result"; the one under "data" is found because that record
  // comes first in the walk.
  const SabundleTestValue nested =
      storetest::ParseJSON(R"({"data":{"page":"p","result":{"rows":[]}},"meta":{"result":{"other":1}}})");
  EXPECT_EQ(localStoreAnalyticsBundleNamedRecord(nested, {"result"}), storetest::ParseJSON(R"({"rows":[]})"));
  EXPECT_EQ(localStoreAnalyticsBundleNamedRecord(nested, {"page"}),
            SabundleTestValue::object());  // a text is no record
  EXPECT_EQ(localStoreAnalyticsBundleNamedRecord(SabundleTestValue(nullptr), {"result"}), SabundleTestValue::object());
}

// The keys are tried in the order given: "z" is missing, "a" is null, and "b" wins, so "c" is not
// reached. Callers that treat empty text as missing must check for it themselves.
TEST(SabundleValuesFirstPresent, SkipsOnlyAbsentAndNull) {
  const SabundleTestValue row = storetest::ParseJSON(R"({"a":null,"b":"","c":1})");
  const SabundleTestValue* found = localStoreAnalyticsFirstPresent(row, {"z", "a", "b", "c"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found,
            SabundleTestValue(""));  // an empty text still counts as present
  EXPECT_EQ(localStoreAnalyticsFirstPresent(row, {"a", "z"}), nullptr);
  EXPECT_EQ(localStoreAnalyticsFirstPresent(SabundleTestValue::array(), {"a"}), nullptr);
}

// The exact spelling matters because key texts are built from this encoding. "A" sorts before "a"
// by byte value, literals such as 12.50 and 1e400 keep their source text, and doubles switch to an
// exponent between 1e20 and 1e21 and again below 0.000001.
TEST(SabundleValuesCompactJSON, EncodesCanonically) {
  struct Case {
    SabundleTestValue value;
    std::string want;
  };
  const Case cases[] = {
      {storetest::ParseJSON(R"({"b":1, "a":[true, null], "A":"x"})"), R"({"A":"x","a":[true,null],"b":1})"},
      {storetest::ParseJSON(R"({"p":12.50,"q":1e400})"), R"({"p":12.50,"q":1e400})"},
      {SabundleTestValue("<a&b>\xE2\x80\xA8\xE2\x80\xA9"), R"("\u003ca\u0026b\u003e\u2028\u2029")"},
      {SabundleTestValue(nullptr), "null"},
      {SabundleTestValue(0.1), "0.1"},
      {SabundleTestValue(5.0), "5"},
      {SabundleTestValue(-0.0), "-0"},
      {SabundleTestValue(1e20), "100000000000000000000"},
      {SabundleTestValue(1e21), "1e+21"},
      {SabundleTestValue(0.000001), "0.000001"},
      {SabundleTestValue(1.5e-7), "1.5e-7"},
      {SabundleTestValue(1e-10), "1e-10"},
      {SabundleTestValue::array({SabundleTestValue(2.5), SabundleTestValue(3)}), "[2.5,3]"},
  };
  for (const Case& c : cases) {
    auto got = localStoreAnalyticsCompactJSON(c.value);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  SabundleTestValue bad = SabundleTestValue::object();
  // The infinity sits in an array inside an object, so the failure has to travel up through both
  // levels.
  bad["x"] = SabundleTestValue::array({SabundleTestValue(std::numeric_limits<double>::infinity())});
  EXPECT_FALSE(localStoreAnalyticsCompactJSON(bad).has_value());
}

// Rows 0 and 2 share a key text and fold together, while k as 1 and k as "1" stay apart because
// the encoding keeps the quotes. The quote also sorts before the digit, which puts the text key
// second.
TEST(SabundleValuesMerge, FoldsRowsByKeyText) {
  const std::vector<SabundleTestValue> rows = {
      storetest::ParseJSON(R"({"d":"2025-01-02","k":1,"a":"first","b":"keep","c":"keep","e":"keep"})"),
      storetest::ParseJSON(R"({"d":"2025-01-01","k":1,"a":"other"})"),
      storetest::ParseJSON(R"({"d":"2025-01-02","k":1,"b":null,"c":"","e":" ","f":0})"),
      storetest::ParseJSON(R"({"d":"2025-01-02","k":"1","a":"text key"})"),
  };
  auto merged = mergeLocalStoreAnalyticsRowsByBusinessKeys(rows, {"d", "k"});
  ASSERT_TRUE(merged.has_value()) << merged.error().Text();
  // Key texts ["2025-01-01",1] < ["2025-01-02","1"] < ["2025-01-02",1].
  ASSERT_EQ(merged->size(), 3U);
  EXPECT_EQ((*merged)[0]["a"], "other");
  EXPECT_EQ((*merged)[1]["a"], "text key");
  // The null "b" and the empty "c" left the earlier values in place. The single space in "e" is
  // not empty and so replaced "keep", and 0 counts as a value, so "f" was added.
  EXPECT_EQ((*merged)[2], storetest::ParseJSON(R"({"d":"2025-01-02","k":1,"a":"first","b":"keep","c":"keep","e":" ","f":0})"));
}

// The first row is valid, so the 1 in each message shows that rows are counted from zero. A value
// that is not an object is reported as a missing key too.
TEST(SabundleValuesMerge, RefusesMissingOrBlankKeys) {
  struct Case {
    std::string_view second;
    std::string message;
  };
  const Case cases[] = {
      {R"({"k":"  "})", R"(normalized row 1 is missing business key "k")"},
      {R"({"k":null})", R"(normalized row 1 is missing business key "k")"},
      {R"({"other":1})", R"(normalized row 1 is missing business key "k")"},
      {R"("not a row")", R"(normalized row 1 is missing business key "k")"},
  };
  for (const Case& c : cases) {
    auto got =
        mergeLocalStoreAnalyticsRowsByBusinessKeys({storetest::ParseJSON(R"({"k":"a"})"), storetest::ParseJSON(c.second)}, {"k"});
    ASSERT_FALSE(got.has_value()) << c.second;
    EXPECT_EQ(got.error().Find()->Message, c.message);
    EXPECT_EQ(storetest::Why(got.error()), "prepare_business_key_missing");
    EXPECT_EQ(got.error().Find()->Reason, "invalid_parameter_value");
  }
  // A NaN key is present but cannot be encoded, so it gets a reason of its own and not the one for
  // missing keys.
  SabundleTestValue nonFinite = SabundleTestValue::object();
  nonFinite["k"] = std::numeric_limits<double>::quiet_NaN();
  auto got = mergeLocalStoreAnalyticsRowsByBusinessKeys({nonFinite}, {"k"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(storetest::Why(got.error()), "prepare_business_key_invalid");
  EXPECT_EQ(got.error().Find()->Message, "normalized business key is not JSON-compatible");
}

}  // namespace
}  // namespace sellbox::storeengine
