/*
 * Table tests for the lenient value readers, built around the borders where an answer changes:
 * exponent form against plain decimals, the two boolean vocabularies, absent against merely false,
 * and the ends of the signed 64-bit range. Optional results are compared as optionals, so a
 * refused value is not confused with 0 or false. Clone tests change the copy and then look at the
 * source.
 */
#include "jsonstrict/values.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace sellbox::jsonstrict {
namespace {

using JVal = Value;

TEST(JsonValuesTextTest, DefaultTextFormOfEachKind) {
  struct Case {
    JVal value;
    std::string want;
  };
  // Doubles change form by decimal exponent: 123456 has exponent 5 and stays plain, 1e6 has 6 and
  // becomes "1e+06"; 0.0001 has -4 and stays plain, 0.000015 has -5 and becomes "1.5e-05".
  // Literals keep their digits, including the last zero of "12.50".
  const Case cases[] = {
      {JVal("  text  "), "  text  "},
      {MakeNumberLiteral("12.50"), "12.50"},
      {MakeNumberLiteral("123456789012345678901234567890"), "123456789012345678901234567890"},
      {JVal(-42), "-42"},
      {JVal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {JVal(123456.0), "123456"},
      {JVal(1234567.0), "1.234567e+06"},
      {JVal(2500000.0), "2.5e+06"},
      {JVal(1e6), "1e+06"},
      {JVal(0.0001), "0.0001"},
      {JVal(0.000015), "1.5e-05"},
      {JVal(2.5), "2.5"},
      {JVal(-0.5), "-0.5"},
      {JVal(true), "true"},
      {JVal(false), "false"},
      {JVal(), "<nil>"},
      {JVal::parse(R"({"a":[1,"x"]})"), R"({"a":[1,"x"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultTextForm(c.value), c.want) << c.value.dump();
}

TEST(JsonValuesTextTest, StringFromAnyTrimsAndGivesEmptyForAbsent) {
  EXPECT_EQ(stringFromAny(JVal()), "");
  // A bare nullptr picks the pointer overload, since converting it to a Value would need a
  // constructor call.
  EXPECT_EQ(stringFromAny(nullptr), "");
  EXPECT_EQ(stringFromAny(JVal("  a b \t")), "a b");
  EXPECT_EQ(stringFromAny(JVal(7)), "7");
  JVal object = {{"k", JVal("  v ")}};
  EXPECT_EQ(stringFromAny(Member(object, "k")), "v");
  // What Member gives for a key that is not there reads as an absent value, so lookup and
  // conversion can be chained without a check between.
  EXPECT_EQ(stringFromAny(Member(object, "missing")), "");
}

TEST(JsonValuesBoolTest, LenientAndStandardSpellings) {
  struct Case {
    JVal value;
    std::optional<bool> lenient;   // boolFromAny
    std::optional<bool> standard;  // collectBoolFromAny
  };
  // The two readers differ both ways: "yes" is known only to the lenient one, "t" only to the
  // standard one. Both trim, yet only the lenient one folds case, so "tRuE" divides them. Numbers
  // are refused by both, even 1.
  const Case cases[] = {
      {JVal(true), true, true},
      {JVal(false), false, false},
      {JVal("  YES "), true, std::nullopt},
      {JVal("yes"), true, std::nullopt},
      {JVal("no"), false, std::nullopt},
      {JVal("y"), std::nullopt, std::nullopt},
      {JVal("1"), true, true},
      {JVal("0"), false, false},
      {JVal("TRUE"), true, true},
      {JVal(" t "), std::nullopt, true},
      {JVal("F"), std::nullopt, false},
      {JVal("tRuE"), true, std::nullopt},
      {JVal("False"), false, false},
      {JVal(1), std::nullopt, std::nullopt},
      {MakeNumberLiteral("1.0"), std::nullopt, std::nullopt},
      {JVal(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boolFromAny(c.value), c.lenient) << c.value.dump();
    EXPECT_EQ(collectBoolFromAny(c.value), c.standard) << c.value.dump();
  }
}

TEST(JsonValuesFirstTest, FirstNonEmptyAnySkipsAbsentAndBlankTexts) {
  const JVal null;
  const JVal blank("   ");
  const JVal no(false);
  const JVal padded("  word ");
  // The false value wins over the later text: it is present, and only strings can count as blank.
  EXPECT_EQ(firstNonEmptyAny({nullptr, &null, &blank, &no, &padded}), JVal(false));
  // The padding stays, unlike in firstNonEmptyString, because the chosen value is returned as it
  // is.
  EXPECT_EQ(firstNonEmptyAny({&blank, &padded}), JVal("  word "));
  EXPECT_TRUE(firstNonEmptyAny({&null, &blank, nullptr}).is_null());
  EXPECT_TRUE(firstNonEmptyAny({}).is_null());
}

TEST(JsonValuesFirstTest, FirstNonEmptyStringTrims) {
  EXPECT_EQ(firstNonEmptyString({"  ", " a "}), "a");
  EXPECT_EQ(firstNonEmptyString({"", "\t"}), "");
  // Naming the vector type selects the overload for a run-time list rather than the one for an
  // initializer list.
  EXPECT_EQ(firstNonEmptyString(std::vector<std::string>{" ", "x", "y"}), "x");
}

TEST(JsonValuesCloneTest, CopiesAreDeepAndAbsentGivesEmptyObject) {
  JVal source = JVal::parse(R"({"a":{"b":[1,{"c":2}]},"s":"t"})");
  JVal copy = cloneJSONMap(source);
  // The edits reach an object inside an array inside an object, so a copy that shared any of these
  // levels would show up in source.
  copy["a"]["b"][1]["c"] = 3;
  copy["a"]["b"].push_back(4);
  copy["a"]["new"] = true;
  EXPECT_EQ(source, JVal::parse(R"({"a":{"b":[1,{"c":2}]},"s":"t"})"));

  EXPECT_EQ(cloneJSONMap(JVal()), JVal::object());
  EXPECT_EQ(cloneJSONMap(nullptr), JVal::object());
  EXPECT_TRUE(cloneJSONMap(JVal()).is_object());

  JVal list = JVal::parse(R"([{"x":1}])");
  JVal listCopy = cloneJSONValue(list);
  listCopy[0]["x"] = 2;
  EXPECT_EQ(list[0]["x"], 1);
  // 1e400 is beyond the range of a double, so the copy can only match if the literal stays text.
  EXPECT_EQ(cloneJSONValue(MakeNumberLiteral("1e400")), MakeNumberLiteral("1e400"));
}

TEST(JsonValuesNumericTest, IntegersDoublesAndNumberTexts) {
  struct Case {
    JVal value;
    std::optional<std::int64_t> want;
  };
  // Doubles lose their fraction toward zero, so 2.9 gives 2 and -2.9 gives -2, but the literal
  // "3.0" is refused because its text is parsed as a plain integer. The 20-digit literal and the
  // largest unsigned value both exceed 2^63-1. A string of digits is not a number here.
  const Case cases[] = {
      {JVal(7), 7},
      {JVal(-3), -3},
      {JVal(std::uint64_t{5}), 5},
      {JVal(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
      {JVal(2.9), 2},
      {JVal(-2.9), -2},
      {JVal(1e300), std::nullopt},
      {JVal(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {MakeNumberLiteral("42"), 42},
      {MakeNumberLiteral("-42"), -42},
      {MakeNumberLiteral("3.0"), std::nullopt},
      {MakeNumberLiteral("1e3"), std::nullopt},
      {MakeNumberLiteral("99999999999999999999"), std::nullopt},
      {JVal("5"), std::nullopt},
      {JVal(true), std::nullopt},
      {JVal(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(numericParam(c.value), c.want) << c.value.dump();
}

TEST(JsonValuesNumericTest, IntegerAndWholeDoubleReaders) {
  struct Case {
    JVal value;
    std::optional<std::int64_t> want;
  };
  // The border is tested on both sides: 2^63-1 still fits, 2^63 does not. 2.0 is refused for its
  // type although it is whole.
  const Case integers[] = {
      {JVal(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
      {JVal(std::uint64_t{9223372036854775807ULL}), std::numeric_limits<std::int64_t>::max()},
      {JVal(std::uint64_t{9223372036854775808ULL}), std::nullopt},
      {JVal(2.0), std::nullopt},
      {MakeNumberLiteral("42"), std::nullopt},
      {JVal("5"), std::nullopt},
  };
  for (const Case& c : integers) EXPECT_EQ(integerInt64(c.value), c.want) << c.value.dump();

  // The range is lopsided: -2^63 is a valid result while +2^63 is one too many. Infinity and NaN
  // must be refused before the cast.
  const std::pair<double, std::optional<std::int64_t>> doubles[] = {
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {9223372036854775808.0, std::nullopt},
      {-4.0, -4},
      {2.5, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& [d, want] : doubles) EXPECT_EQ(wholeDoubleInt64(d), want) << d;
}

}  // namespace
}  // namespace sellbox::jsonstrict
