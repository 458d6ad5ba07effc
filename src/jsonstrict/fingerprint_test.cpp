/*
 * Pins the exact bytes of the fingerprint form by writing JSON values and comparing them with
 * fixed text. Values are either decoded, which keeps exact number literals, or built directly as
 * doubles, strings and binaries. A helper folds the written text and the error into one string,
 * and the last test calls the writer itself to reach plain-number mode.
 */
#include "jsonstrict/fingerprint.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace sellbox::jsonstrict {
namespace {

using Json = nlohmann::ordered_json;

Json parse(std::string_view text) { return *Decode(text); }

// On failure the partly filled buffer is dropped and just the reason is returned, in a form that
// no JSON text has.
std::string canonical(const Json& v) {
  std::string out;
  auto r = AppendFingerprintJSON(out, v);
  return r ? out : "<error: " + r.error().text + ">";
}

TEST(FingerprintJSON, SortsKeysAndSpacesSeparators) {
  EXPECT_EQ(canonical(parse(R"({"b":1,"a":[true,null]})")), R"({"a": [true, null], "b": 1})");
  EXPECT_EQ(canonical(parse(R"({"z":{"y":"1","x":-7},"e":[],"d":{}})")), R"({"d": {}, "e": [], "z": {"x": -7, "y": "1"}})");
  EXPECT_EQ(canonical(parse("18446744073709551615")), "18446744073709551615");
  // Exact number literals keep their text.
  EXPECT_EQ(canonical(jsonstrict::MakeNumberLiteral("1e-7")), "1e-7");
  EXPECT_EQ(canonical(Json::binary({1, 2})), "<error: canonicalJSON: unsupported type>");
  // The binary sits in an array inside an object, so its failure has to travel up through both.
  EXPECT_EQ(canonical(Json{{"a", Json::array({1, Json::binary({1})})}}), "<error: canonicalJSON: unsupported type>");
}

TEST(FingerprintJSON, WritesFloatsInTheShortestForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {3.0, "3"},          {2.5, "2.5"},           {1e-7, "1e-07"},          {1.5e308, "Infinity"},
      {-1.5e308, "-Infinity"}, {0.5, "0.5"},        {0.0001, "0.0001"},       {0.00001, "1e-05"},
      {123456.5, "123456.5"}, {1234567.5, "1.2345675e+06"}, {1e20, "1e+20"}, {-0.0, "0"},
      {9007199254740992.0, "9007199254740992"}, {9007199254740994.0, "9.007199254740994e+15"},
      {-0.00012, "-0.00012"}, {1.5e-300, "1.5e-300"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical(Json(c.in)), c.out) << c.out;
  EXPECT_EQ(canonical(Json(std::nan(""))), "NaN");
}

TEST(FingerprintJSON, EscapesOnlyControlCharacters) {
  EXPECT_EQ(canonical(Json("a\"b\\c\b\t\n\f\r\x1f\x7f</>&")), R"("a\"b\\c\b\t\n\f\r\u001f\u007f</>&")");
  EXPECT_EQ(canonical(Json("查询\u2028")), "\"查询\u2028\"");
  // An invalid UTF-8 byte is copied through unchanged, where Encode would write U+FFFD.
  EXPECT_EQ(canonical(Json(std::string("\xff", 1))), std::string("\"\xff\"", 3));
}

TEST(FingerprintJSON, PlainNumbersAreTheirDoubles) {
  std::string out;
  // 20.0 decodes as a double and 1e2 as a literal, yet both lose their spelling here. The last
  // number fits 64 unsigned bits but is still rounded to a double.
  ASSERT_TRUE(AppendFingerprintJSON(out, parse(R"({"b":20,"a":[20.0,1e2,12345678901234567890]})"), true));
  EXPECT_EQ(out, R"({"a": [20, 100, 1.2345678901234567e+19], "b": 20})");
  out.clear();
  AppendFingerprintString(out, "k\"\n");
  EXPECT_EQ(out, R"("k\"\n")");
}

}  // namespace
}  // namespace sellbox::jsonstrict
