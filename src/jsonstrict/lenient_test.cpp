#include "jsonstrict/lenient.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::jsonstrict {
namespace {

TEST(Lenient, NumbersBecomeDoublesEverywhere) {
  auto v = DecodeLenient(R"({"a":1,"b":[2,-3,1.25e300],"c":{"d":18446744073709551616}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_EQ((*v)["a"].get<double>(), 1.0);
  EXPECT_TRUE((*v)["b"][1].is_number_float());
  EXPECT_TRUE((*v)["c"]["d"].is_number_float());
  EXPECT_FALSE(DecodeLenient("{} x").has_value());
  EXPECT_FALSE(DecodeLenient("{").has_value());
  EXPECT_FALSE(DecodeLenient("[1e400]").has_value());
}

TEST(Lenient, KeysMatchInAnyCaseAndTheLaterWins) {
  auto v = DecodeLenient(R"({"Name":"first","NAME":"second","other":1})");
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(LenientMember(*v, "name"), nullptr);
  EXPECT_EQ(LenientMember(*v, "name")->get<std::string>(), "second");
  EXPECT_EQ(LenientMember(*v, "missing"), nullptr);
  EXPECT_EQ(LenientMember(Value::array(), "name"), nullptr);
}

TEST(Lenient, RecordReadsFieldsAndRefusesWrongKinds) {
  auto v = DecodeLenient(R"({"name":"s","flag":true,"rows":[[1]],"skip":null,"bad":"x"})");
  ASSERT_TRUE(v.has_value());
  LenientRecord r(*v, "sheets[0]");
  std::string name = "kept";
  bool flag = false;
  r.Text("NAME", name);
  r.Bool("flag", flag);
  std::string skipped = "unchanged";
  r.Text("skip", skipped);
  EXPECT_NE(r.List("rows"), nullptr);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(name, "s");
  EXPECT_TRUE(flag);
  EXPECT_EQ(skipped, "unchanged");
  EXPECT_EQ(r.List("bad"), nullptr);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot decode string into field sheets[0].bad (want array)");
  r.Text("name", name);  // the first refusal is kept
  EXPECT_EQ(r.error(), "cannot decode string into field sheets[0].bad (want array)");

  LenientRecord nullRecord(Value(), "plan");
  EXPECT_TRUE(nullRecord.ok());
  LenientRecord listRecord(Value::array(), "plan");
  EXPECT_EQ(listRecord.error(), "cannot decode array into plan (want object)");
}

}  // namespace
}  // namespace sellbox::jsonstrict
