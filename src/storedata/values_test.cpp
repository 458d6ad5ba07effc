/*
 * Pins the loose readers table by table: a case holds one decoded value beside the exact result of
 * the readers run on it, so neighbouring readers can be compared on the same input. The tables
 * concentrate on the borders between readers, such as text against number literal, whole double
 * against fraction, and integers too large for a double. Later tests follow values through nested
 * objects and JSON kept inside a text, then cover trade times, dates and the `missing_reason`
 * list. The tests share no state, and a failing table row prints its own input.
 */
#include "storedata/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace sellbox::storedata {
namespace {

using AbcoreValJSON = jsonstrict::Value;

// Keeps the decimal text as given, so "42.50" still has its trailing zero and a 21-digit
// identifier loses no digit.
AbcoreValJSON abcoreLit(std::string_view text) { return jsonstrict::MakeNumberLiteral(text); }

// Truth of a text is decided on the text, not on its number: "12.5" reads as 12.5 yet is false,
// while "TRUE" reads as 0 yet is true. A number literal goes the numeric way, so 42.50 is true.
TEST(AbcoreValuesTest, ToFloatAndBoolValue) {
  struct Case {
    AbcoreValJSON value;
    double number;
    bool truth;
  } cases[] = {
      {AbcoreValJSON("12.5"), 12.5, false},
      {AbcoreValJSON("abc"), 0, false},
      {AbcoreValJSON(" 3"), 0, false},  // toFloat does not trim
      {AbcoreValJSON("12%"), 0, false},
      {AbcoreValJSON("TRUE"), 0, true},
      {AbcoreValJSON("1"), 1, true},
      {AbcoreValJSON("yes"), 0, false},
      {AbcoreValJSON(true), 0, true},
      {AbcoreValJSON(false), 0, false},
      {AbcoreValJSON(2), 2, true},
      {AbcoreValJSON(0.0), 0, false},
      {AbcoreValJSON(std::nan("")), 0, false},
      {abcoreLit("42.50"), 42.5, true},
      // Decoded replies carry non-negative integers as unsigned numbers.
      {AbcoreValJSON(std::uint64_t{7}), 7, true},
      {AbcoreValJSON::parse("45"), 45, true},
      {AbcoreValJSON(), 0, false},
      {AbcoreValJSON::array({1}), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toFloat(c.value), c.number) << c.value.dump();
    EXPECT_EQ(boolValue(c.value), c.truth) << c.value.dump();
  }
  // Overflow turns into infinity here, whereas analysisBriefNumber gives nullopt for the literal
  // 1e400 in LooseTextNumberAndInteger.
  EXPECT_TRUE(std::isinf(toFloat(AbcoreValJSON("1e400"))));
  // The cast names the pointer overload, where an absent key reads as 0 just like a JSON null.
  EXPECT_EQ(toFloat(static_cast<const AbcoreValJSON*>(nullptr)), 0);
}

// The two readers part on doubles: 1234567.0 keeps its exponent form as text but becomes plain
// digits as an identifier, and NaN becomes "". The value 9007199254740993 is 2^53 + 1, which a
// double cannot hold; a detour through one would end in 992.
TEST(AbcoreValuesTest, CleanStringsAndIdentifiers) {
  struct Case {
    AbcoreValJSON value;
    const char* text;
    const char* id;
  } cases[] = {
      {AbcoreValJSON(), "", ""},
      {AbcoreValJSON("  shop  "), "shop", "shop"},
      {AbcoreValJSON(1234567.0), "1.234567e+06", "1234567"},
      {AbcoreValJSON(12.5), "12.5", "12.5"},
      {AbcoreValJSON(std::int64_t{9007199254740993}), "9007199254740993", "9007199254740993"},
      {AbcoreValJSON(std::uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615"},
      {abcoreLit("123456789012345678901"), "123456789012345678901", "123456789012345678901"},
      {AbcoreValJSON(std::nan("")), "NaN", ""},
      {AbcoreValJSON(true), "true", "true"},
      {AbcoreValJSON("<nil>"), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanAnalysisBriefString(c.value), c.text) << c.value.dump();
    EXPECT_EQ(cleanAnalysisBriefIDString(c.value), c.id) << c.value.dump();
  }
  // Pins no exact text for an object, just that it does not vanish into "".
  EXPECT_FALSE(cleanAnalysisBriefString(AbcoreValJSON::object()).empty());
}

TEST(AbcoreValuesTest, HasAnyValue) {
  // Presence goes by the untrimmed text form, so 0, a text of two blanks and an empty list count
  // as values, while null and "" do not.
  const auto row = AbcoreValJSON::parse(R"({"a": null, "b": "", "c": 0, "d": "  ", "e": []})");
  EXPECT_FALSE(hasAnyValue(row, {"a", "b", "missing"}));
  EXPECT_TRUE(hasAnyValue(row, {"a", "c"}));
  EXPECT_TRUE(hasAnyValue(row, std::vector<std::string>{"d"}));
  EXPECT_TRUE(hasAnyValue(row, {"e"}));
  EXPECT_FALSE(hasAnyValue(AbcoreValJSON("x"), {"a"}));
}

TEST(AbcoreValuesTest, ValuesMapAndInvokeStatus) {
  // Here "values" is JSON written inside a JSON text, so the reader must unwrap "data" first and
  // then decode a second time.
  const auto textValues = AbcoreValJSON::parse(R"({"success": true, "data": {"values": "{\"invokeStatus\": \" RUNNING \"}"}})");
  auto values = analysisBriefValuesMap(textValues);
  ASSERT_TRUE(values.has_value());
  // The decoded map keeps the blanks; trimming belongs to analysisBriefInvokeStatus.
  EXPECT_EQ((*values)["invokeStatus"], " RUNNING ");
  EXPECT_EQ(analysisBriefInvokeStatus(textValues), "RUNNING");

  // The values object has no status of its own, so the one beside it is used.
  const auto objectValues = AbcoreValJSON::parse(R"({"values": {"k": 1}, "invokeStatus": "DONE"})");
  ASSERT_TRUE(analysisBriefValuesMap(objectValues).has_value());
  EXPECT_EQ(analysisBriefInvokeStatus(objectValues), "DONE");

  // In order: undecodable text, blank text, text that decodes to a list, an answer left wrapped
  // because success is false and so showing no "values" key, and an answer that is no object.
  for (const char* bad : {R"({"values": "not json"})", R"({"values": "  "})", R"({"values": "[1]"})",
                          R"({"success": false, "data": {"values": {}}})", R"([1])"}) {
    EXPECT_FALSE(analysisBriefValuesMap(AbcoreValJSON::parse(bad)).has_value()) << bad;
  }
  // Unwrapping needs success to be the boolean true.
  EXPECT_EQ(analysisBriefInvokeStatus(AbcoreValJSON::parse(R"({"success": "true", "data": {"invokeStatus": "X"}})")),
            "");
}

// One value goes through three readers that grow stricter. 7.0000001 keeps the whole-number test
// free of a tolerance, and 1e20 and the largest uint64 are whole but past int64, so they have a
// number and no integer.
TEST(AbcoreValuesTest, LooseTextNumberAndInteger) {
  struct Case {
    AbcoreValJSON value;
    const char* text;
    std::optional<double> number;
    std::optional<std::int64_t> whole;
  } cases[] = {
      {AbcoreValJSON(" 42 "), "42", 42, 42},
      {abcoreLit("42.50"), "42.50", 42.5, std::nullopt},
      {AbcoreValJSON(42.0), "42", 42, 42},
      {AbcoreValJSON(-3.0), "-3", -3, -3},
      {AbcoreValJSON(0.5), "0.5", 0.5, std::nullopt},
      {AbcoreValJSON(0.000001), "0.000001", 0.000001, std::nullopt},
      {AbcoreValJSON(1234.5), "1234.5", 1234.5, std::nullopt},
      {AbcoreValJSON(" 3.5 "), "3.5", 3.5, std::nullopt},
      {AbcoreValJSON("7"), "7", 7, 7},
      {AbcoreValJSON(7.0000001), "7.0000001", 7.0000001, std::nullopt},
      {AbcoreValJSON("abc"), "abc", std::nullopt, std::nullopt},
      {AbcoreValJSON(""), "", std::nullopt, std::nullopt},
      {AbcoreValJSON(std::uint64_t{5}), "5", 5, 5},
      {AbcoreValJSON(std::uint64_t{18446744073709551615u}), "18446744073709551615", 18446744073709551615.0,
       std::nullopt},
      {AbcoreValJSON(true), "", std::nullopt, std::nullopt},
      {AbcoreValJSON(), "", std::nullopt, std::nullopt},
      {AbcoreValJSON(1e20), "100000000000000000000", 1e20, std::nullopt},
      {abcoreLit("1e400"), "1e400", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analysisBriefString(c.value), c.text) << c.value.dump();
    EXPECT_EQ(analysisBriefNumber(c.value), c.number) << c.value.dump();
    EXPECT_EQ(analysisBriefInt(c.value), c.whole) << c.value.dump();
  }
  // Guards the direct integer path: by way of a double the result would be 9007199254740992.
  EXPECT_EQ(analysisBriefInt(AbcoreValJSON(std::int64_t{9007199254740993})), 9007199254740993);
  EXPECT_EQ(analysisBriefString(static_cast<const AbcoreValJSON*>(nullptr)), "");
}

TEST(AbcoreValuesTest, FirstAndNestedReaders) {
  const auto order = AbcoreValJSON::parse(
      R"({"id": "", "tradeId": 123, "a": "x", "b": "2.5", "payment": {"receivedAmount": {"amount": "19.90"},
          "note": "n", "empty": null}})");
  // "missing" is absent and "a" holds "x", which is no number, so the search moves on to "b".
  EXPECT_EQ(analysisBriefFirstNumber(order, {"missing", "a", "b"}), 2.5);
  EXPECT_EQ(analysisBriefFirstNumber(order, {"a"}), 0);
  EXPECT_EQ(analysisBriefNestedNumber(order, {"payment", "receivedAmount", "amount"}), 19.9);
  EXPECT_EQ(analysisBriefNestedString(order, {"payment", "receivedAmount", "amount"}), "19.90");
  // "note" holds a text, so the step to "x" has no object to enter.
  EXPECT_EQ(analysisBriefNestedString(order, {"payment", "note", "x"}), "");
  EXPECT_EQ(analysisBriefNestedNumber(order, {"payment", "empty", "amount"}), std::nullopt);
  EXPECT_EQ(analysisBriefNestedNumber(order, {}), std::nullopt);
  // The empty "id" does not count as a key, so the numeric "tradeId" is taken as text.
  EXPECT_EQ(analysisBriefTradeOrderKey(order), "123");
  EXPECT_EQ(analysisBriefTradeOrderKey(AbcoreValJSON::parse(R"({"orderID": " z9 "})")), "z9");
  // Both null and a boolean read as "", which leaves the order without a key.
  EXPECT_EQ(analysisBriefTradeOrderKey(AbcoreValJSON::parse(R"({"id": null, "orderId": true})")), "");
}

TEST(AbcoreValuesTest, TradeTimes) {
  using namespace std::chrono;
  // Builds the expected instant in UTC, so the table shows the offset already applied.
  const auto at = [](int y, unsigned m, unsigned d, int h, int mi, int s = 0) {
    return AnalysisBriefTime(sys_days(year{y} / month{m} / day{d}) + hours(h) + minutes(mi) + seconds(s));
  };
  // Texts without a zone count as UTC+8: midnight on 2024-03-01 is 16:00 UTC on 29 February. An
  // offset of -05:30 moves 10:00 the other way, to 15:30.
  struct Case {
    const char* text;
    AnalysisBriefTime want;
  } cases[] = {
      {"2024-03-01", at(2024, 2, 29, 16, 0)},
      {" 2024-03-01 10:00:00 ", at(2024, 3, 1, 2, 0)},
      {"2024-03-01T00:00:00Z", at(2024, 3, 1, 0, 0)},
      {"2024-03-01T10:00:00+08:00", at(2024, 3, 1, 2, 0)},
      {"2024-03-01T10:00:00-05:30", at(2024, 3, 1, 15, 30)},
      {"2024-03-01T10:00:00.123456789Z", at(2024, 3, 1, 10, 0) + nanoseconds(123456789)},
      {"2024-03-01T10:00:00.5Z", at(2024, 3, 1, 10, 0) + milliseconds(500)},
  };
  for (const auto& c : cases) {
    auto got = parseAnalysisBriefTradeTime(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Among these are a "T" form without a zone, ten fraction digits, a point with no digits,
  // lower-case "t" and "z", second 60 and an offset of 24 hours.
  for (const char* bad : {"2024/03/01", "", "2024-02-30", "2024-03-01T10:00:00", "2024-03-01T10:00:00.1234567890Z",
                          "2024-3-1", "2024-03-01 25:00:00", "2024-03-01T10:00:00.Z", "2024-03-01t10:00:00z",
                          "2024-03-01T23:59:60Z", "2024-03-01T10:00:00+24:00", "2024-03-01T10:00:00.5Zx"}) {
    EXPECT_FALSE(parseAnalysisBriefTradeTime(bad).has_value()) << bad;
  }
  // The message quotes the trimmed text, and a quote mark inside it is escaped.
  auto err = parseAnalysisBriefTradeTime(" 2024/03/01\t");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "unsupported trade time \"2024/03/01\"");
  EXPECT_EQ(parseAnalysisBriefTradeTime("a\"b").error().Text(), "unsupported trade time \"a\\\"b\"");
}

// Codes are compared as whole parts, so "a" is added after "ab". For ";a;;x;" plus "y" the outer
// separators go, the inner ";;" stays, and the result is "a;;x;y".
TEST(AbcoreValuesTest, MissingReasonAppends) {
  struct Case {
    const char* before;
    const char* code;
    const char* after;
  } cases[] = {
      {"", "x", "x"},
      {" ; ", "x", "x"},
      {";a;;x;", "x", ";a;;x;"},  // already there: row untouched
      {";a;;x;", "y", "a;;x;y"},
      {"a", "a", "a"},
      {"ab", "a", "ab;a"},
  };
  for (const auto& c : cases) {
    AbcoreValJSON row = {{"missing_reason", c.before}};
    appendAnalysisBriefMissingReason(row, c.code);
    EXPECT_EQ(row["missing_reason"], c.after) << c.before << " + " << c.code;
  }
  // A row without the key gets it created.
  AbcoreValJSON bare = AbcoreValJSON::object();
  appendAnalysisBriefMissingReason(bare, "z");
  EXPECT_EQ(bare["missing_reason"], "z");
}

TEST(AbcoreValuesTest, CalendarDates) {
  // 2024 is a leap year and 2023 is not, so the same day passes once and fails once.
  EXPECT_TRUE(parseAnalysisBriefDate("2024-02-29").has_value());
  EXPECT_FALSE(parseAnalysisBriefDate("2023-02-29").has_value());
  // The year must be padded back to four digits.
  EXPECT_EQ(formatAnalysisBriefDate(*parseAnalysisBriefDate("0999-01-09")), "0999-01-09");
}

}  // namespace
}  // namespace sellbox::storedata
