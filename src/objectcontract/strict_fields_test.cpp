#include "objectcontract/strict_fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "objectcontract/canonicaljson.hpp"

namespace sellbox::objectcontract {
namespace {

struct SfInner {
  std::string Code;
  std::int64_t Count = 0;
};

struct SfOuter {
  std::string Name;
  std::int64_t Size = 0;
  std::optional<bool> Done;
  std::vector<std::string> Tags;
  SfInner Inner;
};

const auto& FieldsOf(std::type_identity<SfInner>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<SfInner>("inner", f::Bytes::Free, f::Member("code", &SfInner::Code),
                                               f::Member("count", &SfInner::Count));
  return table;
}

const auto& FieldsOf(std::type_identity<SfOuter>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<SfOuter>(
      "outer", f::Bytes::Free, f::Member("name", &SfOuter::Name), f::Member("size", &SfOuter::Size),
      f::Member("done", &SfOuter::Done), f::Member("tags", &SfOuter::Tags), f::Member("inner", &SfOuter::Inner));
  return table;
}

// The table reads every document as the hand-built record does: same values,
// same fault texts.
TEST(StrictFields, ReadsAsTheStrictRecordReads) {
  const char* cases[] = {
      R"({"name":"n","size":3,"done":true,"tags":["a",null],"inner":{"code":"c","count":2}})",
      R"({"NAME":"n","Size":-4,"done":null,"inner":null})",
      R"({"name":"a","name":"b"})",
      "null",
      " {} ",
      R"({"name":1})",
      R"({"size":"1"})",
      R"({"size":1.5})",
      R"({"size":1.50e1})",
      R"({"size":18446744073709551615})",
      R"({"done":"yes"})",
      R"({"tags":"a"})",
      R"({"tags":[1]})",
      R"({"inner":[]})",
      R"({"inner":{"count":"x"}})",
      R"({"inner":{"zz":1}})",
      R"({"zz":1,"name":1})",
      R"({"name":1,"zz":1})",
      R"({"zz":null})",
      "[]",
      "3",
      R"({"name":"n"} {})",
  };
  for (const char* text : cases) {
    SfOuter old;
    bool innerPresent = false;
    StrictRecord inner;
    inner.String("code", &old.Inner.Code).Int64("count", &old.Inner.Count);
    StrictRecord record;
    record.String("name", &old.Name)
        .Int64("size", &old.Size)
        .Bool("done", &old.Done)
        .StringList("tags", &old.Tags)
        .Record("inner", inner, &innerPresent);
    auto want = DecodeStrictJSON(text, record);

    SfOuter now;
    auto got = DecodeStrictFields(text, now);
    ASSERT_EQ(got.has_value(), want.has_value()) << text << ": " << (want ? got.error().Text() : want.error().Text());
    if (want) {
      EXPECT_TRUE(jsonstrict::fields::Equal(now, old)) << text;
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text()) << text;
    }
  }
}

TEST(StrictFields, LenientFormPassesOverMembersOfNoField) {
  SfOuter read;
  ASSERT_TRUE(DecodeLenientFields(R"({"zz":{"x":[1]},"NAME":"n","inner":{"more":1,"count":2}})", read));
  EXPECT_EQ(read.Name, "n");
  EXPECT_EQ(read.Inner.Count, 2);
  const std::pair<const char*, const char*> faults[] = {
      {R"({"zz":1,"size":"1"})", R"(json: cannot unmarshal string into field "size" of type int64)"},
      {"[]", "json: cannot unmarshal array into record"},
      {R"("x")", "json: cannot unmarshal string into record"},
  };
  for (const auto& [text, want] : faults) {
    SfOuter bad;
    auto got = DecodeLenientFields(text, bad);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), want) << text;
  }
}

}  // namespace
}  // namespace sellbox::objectcontract
