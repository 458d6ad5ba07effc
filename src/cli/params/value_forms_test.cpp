/*
 * Checks how the text of a parameter flag, and JSON values from a file, standard input or a spec
 * step, become the values a tool is sent. The ValueFormsTest cases go through InputResolver with
 * real files in the fixture's directory, while the NormalizeTest cases call the conversion
 * functions directly on parsed JSON. Most tests are tables whose results are compared as compact
 * JSON text, with a leading "!" for an expected refusal. An InputResolver remembers that standard
 * input was read, so whether a test shares one or builds a new one matters.
 */
#include "cli/params/value_forms.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/params/normalize.hpp"
#include "cli/params/params_file.hpp"
#include "jsonstrict/json.hpp"
#include "cli/test_support.hpp"

namespace sellbox::cli {
namespace {

using testing::exact;
using testing::prop;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// An error without a structured part gives "", so a plain error shows up as a failed comparison
// and not as a null dereference.
std::string subreasonOf(const errors::Error& e) {
  const errors::Structured* s = e.Find();
  return s ? s->Subreason : "";
}

using ValueFormsTest = testing::FileDirTest;

// The table also holds the edge forms: "@@team" loses exactly one "@", and a lone "@" names no
// file and stays as it is.
TEST_F(ValueFormsTest, ResolveAppliesTheAtForms) {
  const std::string file = write("v.txt", "from file");
  // The length 6 is given because the text contains zero bytes; without it the string would end
  // after "\xFF\xFEh". The bytes are a little-endian UTF-16 byte order mark, then "h" and "i" in
  // two bytes each, so the result "hi" shows that files are decoded and not passed on raw.
  const std::string utf16 = write("u16.txt", std::string("\xFF\xFEh\0i\0", 6));
  std::istringstream in("piped");
  InputResolver resolver(&in);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {{"@@team", "@team"}, {"@", "@"}, {"plain", "plain"}, {"@" + file, "from file"},
               {"@" + utf16, "hi"},  {"@-", "piped"}};
  for (const auto& c : cases) {
    auto got = resolver.Resolve(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // This has to be the resolver of the loop, whose "@-" row has already taken "piped"; the record
  // of that read lives in the resolver.
  auto again = resolver.Resolve("@-");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "stdin already consumed");

  auto missing = resolver.Resolve("@" + (dir_ / "nope.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no such file or directory: read " + (dir_ / "nope.txt").string())
      << missing.error().Text();

  EXPECT_EQ(InputResolver().Resolve("@-").error().Text(), "stdin not configured");
}

TEST_F(ValueFormsTest, UnreadableAtFilesAreInvalidValuesThatNameTheFile) {
  const std::string missing = (dir_ / "nope.json").string();
  const std::string fifo = (dir_ / "pipe.json").string();
  // Without the pipe the path would simply be missing, and its row would report the wrong cause,
  // so a failed mkfifo ends the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {missing, "no such file or directory"},
      {dir_.string(), "is a directory, not a regular file"},
      // No writer ever opens the pipe: reading it would block for good.
      {fifo, "is a named pipe, not a regular file"},
      {"/dev/null", "is a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // No input stream is needed for "@file" forms, so a resolver without one will do.
    InputResolver resolver;
    auto got = resolver.Resolve("@" + c.path);
    ASSERT_FALSE(got);
    const errors::Structured* s = got.error().Find();
    // The checks below dereference the structured part, so its absence has to stop the test.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    // Reason, subreason and exit code are the same for every row; only the text tells the causes
    // apart.
    EXPECT_EQ(s->Subreason, "input_file_unreadable");
    EXPECT_EQ(errors::ExitCode(got.error()), 30);
    // The cause leads, so a display cut of a long path keeps it.
    EXPECT_LT(got.error().Text().find(c.why), got.error().Text().find(c.path)) << got.error().Text();
    EXPECT_TRUE(got.error().Text().ends_with(": read " + c.path)) << got.error().Text();
  }
  // The same reader serves parameter files, which word the failure themselves.
  auto file = readInputFileLimited(fifo);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().Text().find("named pipe"), std::string::npos);
}

// The cap is inclusive: a file of exactly kMaxParamInputBytes is accepted whole, and one byte more
// is refused.
TEST_F(ValueFormsTest, InputsAreCappedAtTenMegabytes) {
  const std::string atCap = write("cap.txt", std::string(kMaxParamInputBytes, 'a'));
  const std::string over = write("over.txt", std::string(kMaxParamInputBytes + 1, 'a'));
  InputResolver resolver;
  auto ok = resolver.Resolve("@" + atCap);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kMaxParamInputBytes);
  auto big = resolver.Resolve("@" + over);
  ASSERT_FALSE(big);
  // The wrapped size error stays recognisable through the "read ...:" prefix.
  EXPECT_TRUE(isInputTooLargeError(big.error()));
  EXPECT_NE(big.error().Text().find("input file exceeds 10 MB limit"), std::string::npos);

  // Blanks count towards the limit like other bytes. The message for standard input stands alone,
  // without the "read" part and path that a file's error carries.
  std::istringstream huge(std::string(kMaxParamInputBytes + 1, ' '));
  auto piped = InputResolver(&huge).Resolve("@-");
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().Find()->Reason, "invalid_parameter_value");
  EXPECT_EQ(piped.error().Text(), "stdin input exceeds 10 MB limit");
}

// Sentinels and types work together here: "@null" fits an array as well as a string, "@empty" only
// a string. A bare null is recognised for string types after trimming and in any case, so " null "
// and "NULL" both give null. "list" behaves as an array type and "map" as an object type, while
// "12" under the unlisted type "custom" stays the text "12".
TEST_F(ValueFormsTest, ResolveTypedByPropertyType) {
  ir::Property list = prop("array");
  // The element type is set to show that it has no effect at this stage: "[\"3\"]" comes back with
  // the string "3", because ResolveTyped decodes the list without converting its elements.
  list.Items = prop("integer");
  struct Case {
    std::string text;
    ir::Property property;
    std::string want;  // compact JSON, or "!" + subreason
  } cases[] = {
      {"@null", prop("array"), "null"},
      {"@null", prop("string"), "null"},
      {"NULL", prop("string"), "null"},
      {" null ", prop("java.lang.String"), "null"},
      {"@empty", prop("string"), "\"\""},
      {"@empty", prop("array"), "!empty_sentinel_type_mismatch"},
      {"@@x", prop("string"), "\"@x\""},
      {"[1, 2]", list, "[1,2]"},
      {"[\"3\"]", list, "[\"3\"]"},
      {"{\"a\":1}", prop("list"), "!invalid_json_array"},
      {"not json", prop("array"), "!invalid_json_array"},
      {"{\"a\": [1]}", prop("map"), "{\"a\":[1]}"},
      {"[1]", prop("object"), "!invalid_json_object"},
      {"12", prop("custom"), "\"12\""},
  };
  for (auto& c : cases) {
    InputResolver resolver;
    auto got = resolver.ResolveTyped("items", c.text, c.property);
    // The mark is cut off before comparing, so "!invalid_json_array" expects the subreason
    // "invalid_json_array".
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(subreasonOf(got.error()), c.want.substr(1)) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(jsonstrict::Encode(*got), c.want) << c.text;
    }
  }
  InputResolver resolver;
  // "{}" is valid JSON of the wrong kind, so the message ends there. "[" does not parse, so a
  // colon and the decoder's reason follow, and only the part before that reason is compared; rfind
  // from position 0 is a starts-with test.
  EXPECT_EQ(resolver.ResolveTyped("ids", "{}", prop("array")).error().Text(), "parameter ids expects a JSON array");
  EXPECT_EQ(resolver.ResolveTyped("ids", "[", prop("array")).error().Text().rfind("parameter ids expects a JSON array: ", 0),
            0u);
}

TEST(NormalizeTest, StructuredValuesTakeThePropertyType) {
  // The name takes part in the decision: quoted digits become an integer for "productId" but are
  // refused for "count", although both properties are built alike. Even for "productId" a leading
  // space inside the quotes is refused.
  ir::Property productIds = prop("integer", true);
  struct Case {
    std::string name;
    ir::Property property;
    std::string value;  // JSON text
    // The wanted text also pins exactness. 9007199254740993 is 2^53 + 1, which a double cannot
    // hold, so it survives only if the number never passes through one. 9223372036854775807 is the
    // largest 64-bit signed value; one more is refused and does not wrap. 12.0 and 1.20e1 are
    // whole and give 12, while 12.5 is refused.
    std::string want;   // compact JSON, or "!" + message
  } cases[] = {
      {"count", prop("int"), "12.0", "12"},
      {"count", prop("int"), "1.20e1", "12"},
      {"count", prop("integer"), "12.5", "!JSON parameter file parameter \"count\" expects integer, got number"},
      {"count", prop("integer", true), "9007199254740993", "9007199254740993"},
      {"total", prop("long"), "9223372036854775807", "9223372036854775807"},
      {"total", prop("long"), "9223372036854775808", "!JSON parameter file parameter \"total\" expects long, got number"},
      {"productId", productIds, "\"12345678901234567\"", "12345678901234567"},
      {"productId", productIds, "\" 12345678901234567\"", "!JSON parameter file parameter \"productId\" expects integer, got string"},
      {"count", prop("integer", true), "\"12345678901234567\"", "!JSON parameter file parameter \"count\" expects integer, got string"},
      {"flag", prop("boolean"), "\"true\"", "!JSON parameter file parameter \"flag\" expects boolean, got string"},
      {"price", prop("double"), "3", "3.0"},
      {"name", prop("string"), "5", "!JSON parameter file parameter \"name\" expects string, got number"},
      {"tags", prop("array"), "{}", "!JSON parameter file parameter \"tags\" expects array, got object"},
      {"any", prop("string"), "null", "null"},
      {"blob", prop("custom"), "[true]", "[true]"},
  };
  for (auto& c : cases) {
    auto got = normalizeStructuredParamValue(c.name, exact(c.value), kValueSourceParamsFile, c.property, {});
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Text(), c.want.substr(1));
      // Each refusal of a parameter file value has this one subreason, whatever type was expected.
      EXPECT_EQ(subreasonOf(got.error()), "params_file_type_mismatch");
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(jsonstrict::Encode(*got), c.want) << c.value;
    }
  }
  // The source decides the wording.
  auto fromStdin = normalizeStructuredParamValue("flag", json("x"), kValueSourceStdin, prop("boolean"), {});
  EXPECT_EQ(subreasonOf(fromStdin.error()), "stdin_param_type_mismatch");
  auto inline_ = normalizeStructuredParamValue("flag", json("x"), kValueSourceInline, prop("boolean"), {});
  EXPECT_EQ(inline_.error().Text(), "parameter \"flag\" expects boolean, got string");
  EXPECT_EQ(subreasonOf(inline_.error()), "structured_param_type_mismatch");
}

// The same JSON is handed over once as a const object and once as a temporary. The results are
// compared with each other and not with a fixed text, so a change to the conversion has to keep
// both ways in step.
TEST(NormalizeTest, TakenArraysConvertLikeCopiedOnes) {
  ir::Property ids = prop("array");
  // The arrays mix elements that fit the integer type with some that do not, such as "x" and true.
  // A misfit element must not refuse the whole array.
  ids.Items = prop("integer", true);
  ir::Property nested = prop("array");
  nested.Items = ids;
  ir::Property objects = prop("array");
  objects.Items = prop("object");
  objects.Items->Properties["prodId"] = prop("integer", true);
  struct Case {
    std::string name;
    const ir::Property* property;
    std::string value;
  } cases[] = {
      {"productIds", &ids, R"(["12345678901234567",5,null," 7",2.0,"x",true])"},
      {"counts", &ids, R"(["12345678901234567",5,null," 7",2.0,"x",true])"},
      {"productIds", &nested, R"([["1",2],[],null,"3"])"},
      {"items", &objects, R"([{"prodId":"12345678901234567"},{"prodId":"x"},4])"},
  };
  for (const Case& c : cases) {
    // Being const, this value cannot be emptied by a move, so the first call has to leave it
    // whole.
    const json input = exact(c.value);
    auto copied = normalizeStructuredParamValue(c.name, input, kValueSourceParamsFile, *c.property, {});
    auto taken = normalizeStructuredParamValue(c.name, exact(c.value), kValueSourceParamsFile, *c.property, {});
    ASSERT_TRUE(copied && taken) << c.value;
    EXPECT_EQ(jsonstrict::Encode(*taken), jsonstrict::Encode(*copied)) << c.name << " " << c.value;
  }
}

TEST(NormalizeTest, NestedExactIntegersAndToolParams) {
  ir::Property items = prop("array");
  items.Items = prop("object");
  items.Items->Properties["prodId"] = prop("integer", true);
  // The conversion follows the schema down through the array into each object. "prodId" has a
  // property and becomes a number; "x" has none and keeps its string "1". The id is odd and above
  // 2^53, so a detour through a double would change its last digit.
  auto got = normalizeStructuredParamValue("items", exact(R"([{"prodId":"12345678901234567","x":"1"}])"),
                                           kValueSourceStdin, items, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(jsonstrict::Encode(*got), R"([{"prodId":12345678901234567,"x":"1"}])");

  ir::Product product;
  ir::Tool tool;
  // The schema must exist before its Properties can be reached through the arrow.
  tool.InputSchema = ir::Schema{};
  tool.InputSchema->Properties["count"] = prop("integer", true);
  tool.InputSchema->Properties["prod_id_list"] = prop("integer", true);
  tool.InputSchema->Properties["flag"] = prop("boolean");
  // A step's values are sent as the tool command's flags send them.
  auto params =
      NormalizeToolParams(exact(R"({"count":"42","prod_id_list":"42","flag":"no","extra":"1"})"), product, tool);
  // This path is more lenient than the structured one: "count" accepts the string "42" and "no"
  // becomes false. "extra" is not in the schema and passes through unchanged.
  ASSERT_TRUE(params) << params.error().Text();
  EXPECT_EQ(jsonstrict::Encode(*params), R"({"count":42,"prod_id_list":42,"flag":false,"extra":"1"})");
  // Null parameters stay null and do not turn into an empty object.
  EXPECT_TRUE(NormalizeToolParams(json(nullptr), product, tool)->is_null());
  // The message quotes the offending text and names no source, unlike the parameter file wording
  // above.
  auto refused = NormalizeToolParams(exact(R"({"count":"4x2"})"), product, tool);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), R"(parameter "count" expects integer, got string "4x2")");
  EXPECT_EQ(subreasonOf(refused.error()), "param_value_type_mismatch");
}

// One conversion for a flag's text and a spec step's value: each spelling
// of a value gives what the flag sends; "!" marks a refusal.
TEST(NormalizeTest, CoerceParamValueTakesFlagTextAndJSONAlike) {
  // Integers accept whole values in any notation, so 42.0 and "4.2e1" both give 42, but neither
  // fractions nor a leading blank. Numbers refuse "NaN" and hexadecimal text. Booleans take words
  // in any case, yet not the number 1. A string takes a scalar as its own spelling, so
  // 12345678901234567 keeps all its digits, but refuses an object. Null passes for an integer too.
  struct Case {
    const char* type;
    const char* value;
    const char* want;
  } cases[] = {
      {"integer", R"("42")", "42"},        {"integer", "42", "42"},          {"integer", "42.0", "42"},
      {"integer", R"("4.2e1")", "42"},     {"integer", R"("4x2")", "!"},     {"integer", "4.5", "!"},
      {"integer", R"(" 42")", "!"},        {"integer", "true", "!"},         {"number", R"("1.5")", "1.5"},
      {"number", "2", "2.0"},              {"number", R"("NaN")", "!"},      {"number", R"("0x10")", "!"},
      {"number", R"("cheap")", "!"},       {"boolean", R"("true")", "true"}, {"boolean", R"("No")", "false"},
      {"boolean", "false", "false"},       {"boolean", R"("maybe")", "!"},   {"boolean", "1", "!"},
      {"string", "12345678901234567", R"("12345678901234567")"},             {"string", "true", R"("true")"},
      {"string", R"({"a":1})", "!"},       {"integer", "null", "null"},
  };
  for (const Case& c : cases) {
    auto got = CoerceParamValue("v", exact(c.value), kValueSourceSpecStep, prop(c.type), {});
    // Only the fact of the refusal is checked here, not its wording.
    if (std::string_view(c.want) == "!") {
      EXPECT_FALSE(got) << c.type << " " << c.value;
      continue;
    }
    ASSERT_TRUE(got) << c.type << " " << c.value << ": " << got.error().Text();
    EXPECT_EQ(jsonstrict::Encode(*got), c.want) << c.type << " " << c.value;
  }
}

TEST(NormalizeTest, StringTransformsOfFlagHints) {
  // The suffix is the number 7 and not a string on purpose: "a7" keeps its ending, so a non-string
  // argument trims nothing.
  std::map<std::string, ir::JSONValue> args{{"prefix", json("ID-")}, {"suffix", json(7)}};
  struct Case {
    // A prefix is removed once, so "ID-ID-9" gives "ID-9", and an unknown transform such as
    // "reverse" returns the text unchanged.
    std::string transform;
    std::string in;
    std::string want;
  } cases[] = {{"to_lower", "AbC", "abc"},          {"to_upper", "AbC", "ABC"},
               {"trim_prefix", "ID-ID-9", "ID-9"}, {"trim_prefix", "X-9", "X-9"},
               {"trim_suffix", "a7", "a7"},        {"reverse", "ab", "ab"}};
  for (const auto& c : cases) EXPECT_EQ(applyTransform(c.in, c.transform, args), c.want) << c.transform;

  // The hint's transform applies only if the property is a string: "cn" becomes "CN" there and
  // stays "cn" for the type "custom".
  ir::FlagHint hint;
  hint.Transform = "to_upper";
  EXPECT_EQ(applyStringFlagTransform(json("cn"), hint, prop("string")), json("CN"));
  EXPECT_EQ(applyStringFlagTransform(json("cn"), hint, prop("custom")), json("cn"));
}

}  // namespace
}  // namespace sellbox::cli
