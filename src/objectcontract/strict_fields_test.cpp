/*
 * Pins strict and lenient decoding of records with field tables, down to the exact fault texts.
 * Two nested record types get their tables from the FieldsOf overloads, and sfShow flattens a
 * decoded record to one line. The strict cases compare that line, or the fault's text, with the
 * wanted string; the lenient test checks single fields and then a short table of faults. Each
 * document is decoded into a fresh record, so no case sees values left by another.
 */
#include "objectcontract/strict_fields.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "objectcontract/errorkind.hpp"

namespace sellbox::objectcontract {
namespace {

struct SfInner {
  std::string Code;
  std::int64_t Count = 0;
};

// Done is optional so that a member that is absent or null can be told from false. Raw receives
// the JSON text of its member instead of a decoded value.
struct SfOuter {
  std::string Name;
  std::int64_t Size = 0;
  std::optional<bool> Done;
  std::vector<std::string> Tags;
  SfInner Inner;
  std::string Raw;
};

// The parameter carries no data and only selects the overload by record type. The table is built
// on the first call and lives until the program ends, so the returned reference stays valid.
const auto& FieldsOf(std::type_identity<SfInner>) {
  namespace f = jsonstrict::fields;
  static const auto table = f::Record<SfInner>("inner", f::Bytes::Free, f::Member("code", &SfInner::Code),
                                               f::Member("count", &SfInner::Count));
  return table;
}

const auto& FieldsOf(std::type_identity<SfOuter>) {
  namespace f = jsonstrict::fields;
  // RawText keeps the member's text as written: [1.50, {"b":1}] comes back with its trailing zero
  // and its space.
  static const auto table = f::Record<SfOuter>(
      "outer", f::Bytes::Free, f::Member("name", &SfOuter::Name), f::Member("size", &SfOuter::Size),
      f::Member("done", &SfOuter::Done), f::Member("tags", &SfOuter::Tags), f::Member("inner", &SfOuter::Inner),
      f::MemberWith<f::RawText>("raw", &SfOuter::Raw));
  return table;
}

// The record on one line: name|size|done|[tags]|inner code|inner count|raw.
std::string sfShow(const SfOuter& r) {
  // A comma follows every tag, so an empty text stays visible: ["a",null] shows as [a,,] while no
  // tags show as [].
  std::string tags;
  for (const auto& t : r.Tags) tags += t + ",";
  return fmt::format("{}|{}|{}|[{}]|{}|{}|{}", r.Name, r.Size, r.Done ? (*r.Done ? "true" : "false") : "none", tags,
                     r.Inner.Code, r.Inner.Count, r.Raw);
}

// Keys in any letter case (the later of two wins), null as absent (a null
// text in a list reads as ""), the first fault in document order, and the
// decoder's own texts, never a contract error.
TEST(StrictFields, ReadsAndRefuses) {
  struct Case {
    const char* text;
    std::string want;  // sfShow of the record read, or the fault's text
  };
  // Starts at the separator after the name, so it is the whole line of an untouched record, and
  // "b" + unset is the line of a record where only the name was set.
  const std::string unset = "|0|none|[]||0|";
  const Case cases[] = {
      {R"({"name":"n","size":3,"done":true,"tags":["a",null],"inner":{"code":"c","count":2}})", "n|3|true|[a,,]|c|2|"},
      {R"({"NAME":"n","Size":-4,"done":null,"inner":null})", "n|-4|none|[]||0|"},
      {R"({"SIZE": 3, "name": "x\u00e9", "raw": [1.50, {"b":1}], "tags": ["a","b"], "inner": {"code": "i"}})",
       "x\xc3\xa9|3|none|[a,b,]|i|0|[1.50, {\"b\":1}]"},
      {R"({"name":"a","name":"b"})", "b" + unset},
      {"null", unset},
      {" {} ", unset},
      {R"({"name":1})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"size":"1"})", R"(json: cannot unmarshal string into field "size" of type int64)"},
      {R"({"size":1.5})", R"(json: cannot unmarshal number 1.5 into field "size" of type int64)"},
      {R"({"size":1.0})", R"(json: cannot unmarshal number 1.0 into field "size" of type int64)"},
      {R"({"size":1.50e1})", R"(json: cannot unmarshal number 1.50e1 into field "size" of type int64)"},
      {R"({"size":18446744073709551615})",
       R"(json: cannot unmarshal number 18446744073709551615 into field "size" of type int64)"},
      {R"({"done":"yes"})", R"(json: cannot unmarshal string into field "done" of type bool)"},
      {R"({"tags":"a"})", R"(json: cannot unmarshal string into field "tags" of type []string)"},
      {R"({"tags":[1]})", R"(json: cannot unmarshal number into field "tags" of type []string)"},
      {R"({"inner":[]})", "json: cannot unmarshal array into a record"},
      {R"({"inner":{"count":"x"}})", R"(json: cannot unmarshal string into field "count" of type int64)"},
      {R"({"inner":{"zz":1}})", R"(json: unknown field "zz")"},
      {R"({"zz":1,"name":1})", R"(json: unknown field "zz")"},
      {R"({"name":1,"zz":1})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"zz":null})", R"(json: unknown field "zz")"},
      {"[]", "json: cannot unmarshal array into a record"},
      {"3", "json: cannot unmarshal number into a record"},
      {R"({"name":"n"} {})", "multiple JSON values"},
      {R"({} x)", "invalid character 'x' looking for beginning of value"},
      {R"({"name": )", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SfOuter read;
    auto got = DecodeStrictFields(c.text, read);
    EXPECT_EQ(got ? sfShow(read) : got.error().Text(), c.want) << c.text;
    // An expected that holds a value has no error to look at, so the kind is checked only on
    // failure.
    if (!got) {
      EXPECT_FALSE(HasErrorKind(got.error(), ErrInvalidObjectContract())) << c.text;
    }
  }
}

TEST(StrictFields, LenientFormPassesOverMembersOfNoField) {
  SfOuter read;
  // Both the outer "zz", with its nested value, and the inner "more" have no field, so this shows
  // that leniency reaches nested records too. The assertion stops the test, as the checks after it
  // need a decoded record.
  ASSERT_TRUE(DecodeLenientFields(R"({"zz":{"x":[1]},"NAME":"n","inner":{"more":1,"count":2}})", read));
  EXPECT_EQ(read.Name, "n");
  EXPECT_EQ(read.Inner.Count, 2);
  // In the first row "zz" is passed over and the fault comes from "size". The other two texts end
  // in "into record", without the "a" of the strict form.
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
