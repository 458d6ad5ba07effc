/*
 * Tests ParamsAgainstSchema with small schemas built by hand. Each test fills an ir::Schema,
 * passes JSON parameters and checks either that the result holds a value or the fields of the
 * error. The helper failure turns a result into its structured record, so the expectations can
 * read message, reason, subreason, hint and exit code directly. Several tests compare complete
 * messages and hints, so a change of wording in the validator has to be made here too.
 */
#include "validate/validator.hpp"

#include "ir/model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::validate {
namespace {

using Json = nlohmann::ordered_json;

// Without an argument the property has no length limit, so an empty text passes for it.
ir::Property stringProp(std::optional<std::int64_t> minLength = std::nullopt) {
  ir::Property p;
  p.Type = "string";
  p.MinLength = minLength;
  return p;
}

// A copy, so the record outlives the temporary result.
errors::Structured failure(const std::expected<void, errors::Error>& got) {
  // Records a test failure and returns an empty record instead of dereferencing a missing error,
  // so the caller's expectations still run and fail normally.
  if (got.has_value() || got.error().Find() == nullptr) {
    ADD_FAILURE() << "expected a structured failure";
    return {};
  }
  return *got.error().Find();
}

TEST(ParamsAgainstSchema, AbsentSchemaAcceptsAnything) {
  EXPECT_TRUE(ParamsAgainstSchema(nullptr, Json{{"anything", 1}}).has_value());
}

TEST(ParamsAgainstSchema, RequiredNamesWithoutPropertyAreExempt) {
  ir::Schema schema;
  schema.Properties["id"] = stringProp();
  // The undescribed "extra" comes first on purpose: the check has to skip it and go on to report
  // id.
  schema.Required = {"extra", "id"};

  const auto err = failure(ParamsAgainstSchema(&schema, Json::object()));
  EXPECT_EQ(err.Message, "missing required parameter: id");
  EXPECT_EQ(err.Reason, "missing_required_parameter");
  EXPECT_EQ(err.Subreason, "required_parameter_missing");
  EXPECT_EQ(err.ExitCode, 33);
  EXPECT_EQ(err.Category, errors::Category::Validation);
  EXPECT_EQ(err.Hint,
            "Provide --id or include \"id\" in --json-file (or --params-file for compatibility), then retry.");

  EXPECT_TRUE(ParamsAgainstSchema(&schema, Json{{"id", nullptr}}).has_value());  // null counts as present
  // An empty text is enough here, because the property sets no minimum length.
  EXPECT_TRUE(ParamsAgainstSchema(&schema, Json{{"id", ""}}).has_value());
}

TEST(ParamsAgainstSchema, MissingIsReportedBeforeUnknown) {
  ir::Schema schema;
  // Declared as b before a, while the expected message below lists them as a, b: the known names
  // come out sorted.
  schema.Properties["b"] = stringProp();
  schema.Properties["a"] = stringProp();
  schema.Required = {"a"};

  // This object breaks two rules at once, a missing and zzz unknown, so the reason shows which
  // pass runs first.
  EXPECT_EQ(failure(ParamsAgainstSchema(&schema, Json{{"zzz", 1}})).Reason, "missing_required_parameter");

  const auto err = failure(ParamsAgainstSchema(&schema, Json{{"a", "x"}, {"zzz", 1}}));
  EXPECT_EQ(err.Message, "unknown parameter \"zzz\" (known: a, b)");
  EXPECT_EQ(err.Reason, "unknown_parameter");
  EXPECT_EQ(err.ExitCode, 35);
  // Unknown names carry no subreason, unlike the other failures tested here.
  EXPECT_EQ(err.Subreason, "");

  // With no properties at all, the list of known names is empty but its label still appears.
  ir::Schema empty;
  EXPECT_EQ(failure(ParamsAgainstSchema(&empty, Json{{"x", 1}})).Message, "unknown parameter \"x\" (known: )");
}

TEST(ParamsAgainstSchema, AValueOutsideTheDeclaredChoicesIsRefusedWithThem) {
  ir::Schema schema;
  schema.Properties["domain"] = stringProp();
  schema.Properties["domain"].Enum = {"product", "trade"};
  schema.Properties["free"] = stringProp();

  // The value BOGUS passes for free, which declares no choices, and is refused for domain just
  // below.
  EXPECT_TRUE(ParamsAgainstSchema(&schema, Json{{"domain", "trade"}, {"free", "BOGUS"}}).has_value());
  const auto err = failure(ParamsAgainstSchema(&schema, Json{{"domain", "BOGUS"}}));
  EXPECT_EQ(err.Message, "parameter domain has invalid value \"BOGUS\" (allowed: product, trade)");
  EXPECT_EQ(err.Reason, "invalid_parameter_value");
  EXPECT_EQ(err.ExitCode, 30);
  EXPECT_EQ(err.Hint, "Use one of the exact schema values for --domain: product, trade.");
}

// Covers both sides of the limit. With a limit of 3, "ab " trims to 2 characters and fails; the
// three-character Chinese title passes although the two-character one, already 6 bytes long, does
// not. The number 12 passes under a limit of 5 because it is not a text, and a limit of 0 turns
// the check off.
TEST(ParamsAgainstSchema, MinimumLengthCountsTrimmedCharacters) {
  struct Case {
    std::int64_t minLength;
    Json value;
    std::string wantMessage;  // empty: passes
  } cases[] = {
      {1, "   ", "parameter title must not be empty"},
      {1, " a ", ""},
      {1, "\u3000", "parameter title must not be empty"},  // ideographic space is white space
      {3, "ab ", "parameter title must be at least 3 characters"},
      {3, "商品名", ""},
      {3, "商品", "parameter title must be at least 3 characters"},
      {5, 12, ""},  // only texts are measured
      {0, "", ""},
  };
  for (const auto& c : cases) {
    ir::Schema schema;
    schema.Properties["title"] = stringProp(c.minLength);
    // The result is kept in a variable because both branches below read it.
    auto got = ParamsAgainstSchema(&schema, Json{{"title", c.value}});
    if (c.wantMessage.empty()) {
      EXPECT_TRUE(got.has_value()) << c.value.dump();
      // Passing rows stop here; failure would record an error for a result that holds a value.
      continue;
    }
    const auto err = failure(got);
    EXPECT_EQ(err.Message, c.wantMessage) << c.value.dump();
    EXPECT_EQ(err.Reason, "invalid_parameter_value");
    EXPECT_EQ(err.Subreason, "string_too_short");
    EXPECT_EQ(err.ExitCode, 30);
  }
}

// Checks both hint forms, for a limit of 1 and for a larger one, and that the parameter name is
// put into each place where the flag appears.
TEST(ParamsAgainstSchema, TooShortHintsNameTheWireFlag) {
  ir::Schema schema;
  schema.Properties["title"] = stringProp(1);
  EXPECT_EQ(failure(ParamsAgainstSchema(&schema, Json{{"title", ""}})).Hint,
            "Provide a non-empty value for --title or omit the parameter if the schema allows it. If the intended "
            "value starts with '-', pass it as --title=<value> or put it in --json-file.");
  // Assigning a new property replaces the old limit of 1, so the same schema now exercises the
  // wording with a number.
  schema.Properties["title"] = stringProp(4);
  EXPECT_EQ(failure(ParamsAgainstSchema(&schema, Json{{"title", "x"}})).Hint,
            "Provide at least 4 non-space characters for --title. If the intended value starts with '-', pass it as "
            "--title=<value> or put it in --json-file.");
  ir::Property numeric;
  numeric.Type = "integer";
  numeric.MinLength = 3;
  schema.Properties["title"] = numeric;  // the length rule applies to string properties only
  // The value is a text of 1 character under a limit of 3, so it passes only because the declared
  // type is integer. That the value does not fit the type is not reported either, as this check
  // leaves types alone.
  EXPECT_TRUE(ParamsAgainstSchema(&schema, Json{{"title", "x"}}).has_value());
}

}  // namespace
}  // namespace sellbox::validate
