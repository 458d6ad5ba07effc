// The field selectors and the --jq filter: results, errors, refusals and
// interrupts. How the stand-ins of exact numbers are chosen is tested in
// exact_numbers_test.cpp.
#include "output/filters.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>

#include "output/test_support.hpp"
#include "output/writer.hpp"

namespace sellbox::output {
namespace {

using testing::J;
using testing::jqResults;
using testing::ReasonOf;

std::string text(const Value& v) { return marshalJSONNoHTMLEscape(v); }

TEST(SelectFields, EnvelopeLookup) {
  const Value envelope = J(R"({"success":true,"id":"top","data":{"items":[1],"id":"inner","total":2},
                               "meta":{"tool":"t"},"error":{"code":7}})");
  const struct {
    std::vector<std::string> fields;
    const char* want;
  } cases[] = {
      {{"items"}, R"({"items":[1]})"},
      {{"data.items"}, R"({"data.items":[1]})"},
      {{"id"}, R"({"id":"top"})"},
      {{"tool", "code", "missing"}, R"({"code":7,"tool":"t"})"},
      {{"data.nope", "success.x"}, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(SelectFields(envelope, c.fields)), c.want) << c.want;
  // Requested order is kept in the map itself (the writer sorts on output).
  Value ordered = SelectFields(envelope, {"total", "items"});
  EXPECT_EQ(ordered.begin().key(), "total");
  EXPECT_EQ(text(SelectFields(J(R"({"x":null})"), {"x"})), R"({"x":null})");
}

TEST(SelectFields, ListsElementByElement) {
  EXPECT_EQ(text(SelectFields(J(R"([{"id":1,"n":"a"},{"n":"b"},[{"id":3}],5])"), {"id"})),
            R"([{"id":1},{},[{"id":3}],5])");
  EXPECT_EQ(text(SelectFields(J("\"s\""), {"id"})), "\"s\"");
}

// The selectors a receipt prints for its `fields` keep the answer's shape.
TEST(SelectFields, ReceiptSelectorsKeepTheShape) {
  const Value answer = J(R"({"success":true,"total":2,"a-b":{"c":1},
                             "items":[{"id":1,"n":"a","skus":[{"p":3}]},{"n":"b"}]})");
  const struct {
    std::vector<std::string> fields;
    const char* want;
  } cases[] = {
      {{".items[].id"}, R"({"items":[{"id":1},{}]})"},
      {{".items[].id", ".items[].n", ".total"}, R"({"items":[{"id":1,"n":"a"},{"n":"b"}],"total":2})"},
      {{".items[].skus[].p"}, R"({"items":[{"skus":[{"p":3}]},{}]})"},
      {{R"(.["a-b"].c)", "success"}, R"({"a-b":{"c":1},"success":true})"},
      {{".items"}, R"({"items":[{"id":1,"n":"a","skus":[{"p":3}]},{"n":"b"}]})"},
      {{"."}, nullptr},
      {{".nope", ".items[].nope", ".total[]", ".items[0]", ".total."}, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(SelectFields(answer, c.fields)), c.want ? c.want : text(answer)) << c.fields.front();
  }
  // A root list: `.[]` names its elements, as a plain name does.
  const Value list = J(R"([{"id":1,"n":"a"},{"n":"b"}])");
  EXPECT_EQ(text(SelectFields(list, {".[].id"})), R"([{"id":1},{}])");
  EXPECT_EQ(text(SelectFields(list, {".[].id", "n"})), R"([{"id":1,"n":"a"},{"n":"b"}])");
  EXPECT_EQ(text(SelectFields(list, {".total"})), R"([{},{}])");
}

TEST(ApplyJQ, CollectsEveryResult) {
  const Value v = J(R"({"data":{"items":[{"id":1},{"id":2},{"id":3}]}})");
  EXPECT_EQ(jqResults(v, ".data.items[].id"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(jqResults(v, "empty").empty());
  EXPECT_EQ(jqResults(v, ".data.items | length"), std::vector<std::string>{"3"});
  EXPECT_EQ(jqResults(v, "  "), std::vector<std::string>{text(v)});
  EXPECT_EQ(jqResults(v, "{n: (.data.items | map(.id) | add)} # trailing comment"),
            std::vector<std::string>{R"({"n":6})"});
}

TEST(ApplyJQ, AValueHandedOverFiltersAsItsCopyAndIsReleased) {
  const struct {
    const char* doc;
    const char* expr;
  } cases[] = {
      {R"({"data":{"items":[{"id":1,"tags":["a","b"]},{"id":2,"tags":[]}],"more":false}})", "."},
      {R"({"data":{"items":[{"id":1,"tags":["a","b"]},{"id":2,"tags":[]}]}})", "[.data.items[] | .tags | length]"},
      {R"({"ids":[9007199254740993,9007199254740992,1234567890123456789012345],"p":1.10})", "."},
      {R"({"ids":[9007199254740993,9007199254740992]})", ".ids | sort | map(. + 0 | tostring)"},
      {R"([{"k":"v"},null,true,"text",[[]],{}])", "map(type)"},
  };
  for (const auto& c : cases) {
    const Value v = J(c.doc);
    Value handed = v;
    auto results = ApplyJQ(std::move(handed), c.expr);
    ASSERT_TRUE(results.has_value()) << c.expr;
    std::vector<std::string> got;
    for (const Value& r : *results) got.push_back(text(r));
    EXPECT_EQ(got, jqResults(v, c.expr)) << c.doc << " | " << c.expr;
    EXPECT_TRUE(handed.is_null()) << c.doc;
  }
}

// Keys and short texts that repeat across records enter the filter shared;
// changing one occurrence must leave the others as they were.
TEST(ApplyJQ, RepeatedTextsChangeOneAtATime) {
  const Value v = J(R"([{"id":"a","tag":"new"},{"id":"b","tag":"new"},{"id":"c","tag":"new"}])");
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {R"(.[0].tag += "!" | map(.tag))", R"(["new!","new","new"])"},
      {R"(.[1] |= with_entries(.key |= ascii_upcase) | map(keys))", R"([["id","tag"],["ID","TAG"],["id","tag"]])"},
      {R"(map(.tag |= . + .) | .[2].tag = "x" | map(.tag))", R"(["newnew","newnew","x"])"},
      {R"(del(.[0].tag) | map(has("tag")))", "[false,true,true]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jqResults(v, c.expr), std::vector<std::string>{c.want}) << c.expr;
    Value handed = v;
    auto taken = ApplyJQ(std::move(handed), c.expr);
    ASSERT_TRUE(taken.has_value()) << c.expr;
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ(text(taken->front()), c.want) << c.expr;
  }
  // More distinct texts than are shared: each still reads as its own.
  Value many = Value::array();
  for (int i = 0; i < 10000; ++i) many.push_back({{"k" + std::to_string(i % 9000), "v" + std::to_string(i)}});
  EXPECT_EQ(jqResults(many, "[.[] | to_entries[] | .key + .value] | unique | length"), std::vector<std::string>{"10000"});
  EXPECT_EQ(jqResults(many, ".[9999] | to_entries[0] | [.key, .value]"), std::vector<std::string>{R"(["k999","v9999"])"});
}

TEST(ApplyJQ, TextsAndNumbersMadeInsideTheFilterAreExact) {
  // With 2^53 in the input, 2^53+1 cannot go in as its own double: the texts
  // jq makes of it must still carry its digits by the time the filter reads
  // them, not only when they are printed. `ref` is a string that spells that
  // stand-in's digits.
  const Value v = J(R"({"items":[{"id":9007199254740993},{"id":9007199254740992},)"
                    R"({"id":1234567890123456789012345}],"neg":-9007199254740993,)"
                    R"("s":"9007199254740993","s25":"1234567890123456789012345","ref":"9007199254740994"})");
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      // Strings of the input are never rewritten.
      {".ref", R"("9007199254740994")"},
      {"{(.ref): .ref}", R"({"9007199254740994":"9007199254740994"})"},
      // Texts of numbers, read by the filter itself.
      {".items[0].id | tostring | [endswith(\"3\"), .[-1:], length, (. + \"a\")]",
       R"([true,"3",16,"9007199254740993a"])"},
      {R"jq("order_\(.items[0].id)")jq", R"("order_9007199254740993")"},
      {R"jq("x\(.items[2].id)y")jq", R"("x1234567890123456789012345y")"},
      {".items[0].id | tostring | ltrimstr(\"900\")", R"("7199254740993")"},
      {".items[0].id | @base64", R"("OTAwNzE5OTI1NDc0MDk5Mw==")"},
      {R"jq(.items[0].id | @uri "id=\(.)&x")jq", R"("id=9007199254740993&x")"},
      {".neg | tostring | .[:2]", R"("-9")"},
      {"[.items[].id] | join(\",\") | length", "59"},
      {"[.items[0].id, \"a b\", null, true] | @csv", R"("9007199254740993,\"a b\",,true")"},
      {"[.items[0].id, \"a b\"] | @tsv", R"("9007199254740993\ta b")"},
      {"[.items[0].id, \"a b\"] | @sh", R"("9007199254740993 'a b'")"},
      {".items[0].id | @sh", R"("9007199254740993")"},
      {".items[0] | tojson | . + \"!\"", R"("{\"id\":9007199254740993}!")"},
      {"{\"k\\\"\": [1, \"x\\n\", null], id: .items[2].id} | tojson",
       R"("{\"k\\\"\":[1,\"x\\n\",null],\"id\":1234567890123456789012345}")"},
      {".items | INDEX(.id) | keys", R"(["1234567890123456789012345","9007199254740992","9007199254740993"])"},
      // Back from text to number: the digits of the input, or of a text made
      // of them, give the very number again.
      {"[.s, .s25] | map(tonumber)", "[9007199254740993,1234567890123456789012345]"},
      {".s | fromjson", "9007199254740993"},
      {"[.items[].id | tostring | tonumber]", "[9007199254740993,9007199254740992,1234567890123456789012345]"},
      {".neg | tojson | fromjson", "-9007199254740993"},
      {"[.items[].id] | tojson | fromjson", "[9007199254740993,9007199254740992,1234567890123456789012345]"},
      {"{\"id\": .items[0].id, \"s\": \"9007199254740992\"} | tojson | fromjson",
       R"({"id":9007199254740993,"s":"9007199254740992"})"},
      {"[\"12\", \"1.5\", \"-3\"] | map(tonumber)", "[12,1.5,-3]"},
      {"\"[1, 2.5, {\\\"a\\\": null}]\" | fromjson", R"([1,2.5,{"a":null}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(jqResults(v, c.expr), std::vector<std::string>{c.want}) << c.expr;

  // A digit text that no number of the input or filter spells cannot become
  // an exact number: a clear error, not a neighbour.
  for (const Value& input : {v, J("{}")}) {
    for (const char* expr : {"\"9007199254740995\" | tonumber", "\"12345678901234567890123456789\" | tonumber",
                             "\"-9007199254740995\" | tonumber", "\"[1, 9007199254740995]\" | fromjson",
                             "\"9007199254740995\" | fromjson"}) {
      auto r = ApplyJQ(input, expr);
      ASSERT_FALSE(r.has_value()) << expr;
      EXPECT_EQ(ReasonOf(r.error()), "jq_eval_error");
      EXPECT_NE(r.error().Find()->Message.find("cannot be read exactly"), std::string::npos) << r.error().Text();
    }
  }
  // The filter's own text of an input number reads as that number; without
  // it in the input, the same text is refused. An exact digit text past 2^53
  // still reads.
  EXPECT_EQ(jqResults(v, "\"9007199254740993\" | tonumber"), std::vector<std::string>{"9007199254740993"});
  EXPECT_FALSE(ApplyJQ(J("{}"), "\"9007199254740993\" | tonumber").has_value());
  EXPECT_EQ(jqResults(J("{}"), "\"9007199254740992\" | tonumber"), std::vector<std::string>{"9007199254740992"});

  // Arithmetic on literals of the filter is refused as on numbers of the
  // input (libjq folds two literals before any operator runs).
  for (const char* expr : {"9007199254740993 - 9007199254740992", "1234567890123456789012345 + 1",
                           "1234567890123456789012345 * 2", "[9007199254740993, 1] | add"}) {
    auto r = ApplyJQ(J("{}"), expr);
    ASSERT_FALSE(r.has_value()) << expr;
    EXPECT_NE(r.error().Find()->Message.find("would not be exact"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(jqResults(J("{}"), "[9007199254740993 == 9007199254740992, 9007199254740993 > 9007199254740992]"),
            std::vector<std::string>{"[false,true]"});
}

TEST(ApplyJQ, ParseErrorsComeBeforeEvaluation) {
  auto r = ApplyJQ(J("{}"), ".a | | .b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ReasonOf(r.error()), "jq_parse_error");
  EXPECT_EQ(r.error().Find()->Operation, "jq");
  EXPECT_EQ(r.error().Find()->Category, errors::Category::Validation);
  EXPECT_EQ(r.error().Find()->Message.rfind("parse jq expression: syntax error", 0), 0u) << r.error().Text();
  EXPECT_EQ(r.error().Find()->Message.find("disabled"), std::string::npos);  // not the guard's text

  auto undefined = ApplyJQ(J("{}"), "nosuchfn(1)");
  ASSERT_FALSE(undefined.has_value());
  EXPECT_NE(undefined.error().Find()->Message.find("nosuchfn/1 is not defined"), std::string::npos)
      << undefined.error().Text();
}

TEST(ApplyJQ, EvaluationErrorDiscardsEarlierResults) {
  auto r = ApplyJQ(J("{}"), "1, error(\"boom\")");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ReasonOf(r.error()), "jq_eval_error");
  EXPECT_EQ(r.error().Find()->Message, "jq evaluation: boom");
  EXPECT_EQ(r.error().Find()->Operation, "jq");

  auto typed = ApplyJQ(J(R"({"a":"x"})"), ".a + 1");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(ReasonOf(typed.error()), "jq_eval_error");
  EXPECT_EQ(typed.error().Find()->Message.rfind("jq evaluation: ", 0), 0u);

  auto object = ApplyJQ(J("{}"), R"(error({"code": 7}))");
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().Find()->Message, R"(jq evaluation: {"code":7})");
}

TEST(ApplyJQ, EnvironmentInputsModulesAndHaltAreRefused) {
  ::setenv("SELLBOX_TEST_SECRET", "s3cret", 1);
  const struct {
    const char* expr;
    const char* reason;
  } cases[] = {
      {"$ENV", "jq_parse_error"},
      {"$ENV.SELLBOX_TEST_SECRET", "jq_parse_error"},
      {"$ ENV", "jq_parse_error"},
      {"\"token: \\($ENV.SELLBOX_TEST_SECRET)\"", "jq_parse_error"},
      {"import \"x\" as x; .", "jq_parse_error"},
      {"# comment\ninclude \"x\"; .", "jq_parse_error"},
      {"import \"x\" as $d; $d", "jq_parse_error"},
      {"env", "jq_eval_error"},
      {"env.SELLBOX_TEST_SECRET", "jq_eval_error"},
      {"[.[] | env]", "jq_eval_error"},
      {"input", "jq_eval_error"},
      {"first(inputs)", "jq_eval_error"},
      {"halt", "jq_eval_error"},
      {"\"x\" | halt_error", "jq_eval_error"},
      {"\"x\" | halt_error(1)", "jq_eval_error"},
  };
  for (const auto& c : cases) {
    auto r = ApplyJQ(J("[1]"), c.expr);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(ReasonOf(r.error()), c.reason) << c.expr << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find("disabled"), std::string::npos) << c.expr << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos);
  }
  // Only the constructs themselves are refused, not look-alike names.
  EXPECT_EQ(jqResults(J(R"({"env":1,"ENV":2,"input":3})"), "[.env, .ENV, {env: 4}.env, .input, \"$ENV\"]"),
            std::vector<std::string>{R"([1,2,4,3,"$ENV"])"});
  EXPECT_EQ(jqResults(J("{}"), "def env: 5; env"), std::vector<std::string>{"5"});
  ::unsetenv("SELLBOX_TEST_SECRET");
}

TEST(ApplyJQ, FiltersThatWouldCrashTheEvaluatorFailInstead) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(jqResults(J("[1,2]"), "debug | length"), std::vector<std::string>{"2"});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(R"(["DEBUG:",[1,2]])"), std::string::npos);
  auto deep = ApplyJQ(J("null"), "reduce range(100000) as $i (null; [.])");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(ReasonOf(deep.error()), "jq_eval_error");
  EXPECT_NE(deep.error().Text().find("maximum depth"), std::string::npos);
}

TEST(ApplyJQDeathTest, InterruptAbandonsAnEndlessFilter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: the abandoned evaluation runs on until that exits.
  EXPECT_EXIT(
      {
        std::stop_source stop;
        SetJQInterrupt(stop.get_token());
        std::thread stopper([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          stop.request_stop();
        });
        auto r = ApplyJQ(J("1"), "[repeat(1)]");
        stopper.join();
        std::_Exit(!r.has_value() && ReasonOf(r.error()) == "cli_wait_cancelled" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ParseJQ, ChecksWithoutRunning) {
  EXPECT_TRUE(ParseJQ(".data.items[0]").has_value());
  EXPECT_TRUE(ParseJQ("error(\"would fail at run time\")").has_value());
  auto bad = ParseJQ(".a[");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ReasonOf(bad.error()), "jq_parse_error");
  EXPECT_FALSE(ParseJQ("$ENV").has_value());
}

}  // namespace
}  // namespace sellbox::output
