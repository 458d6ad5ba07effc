/*
 * Checks the value readers, then the async task summary that relies on loosely shaped replies of
 * the same kind. The value tests go from single conversions to key lookup and name building. The
 * task tests first locate the object holding the task list, then compare counts, products and
 * failures of whole payloads, and end with the search for a failure message. Payloads are parsed
 * from literal JSON, so the expected values can be read beside their input.
 */
#include "agentfriendly/values.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentfriendly/task_list.hpp"
#include "agentfriendly/test_support.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::agentfriendly {
namespace {

using testing::parse;

TEST(ValuesTest, AnyStringForms) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {Json(), ""},
      {Json(3.0), "3"},
      {Json(0.5), "0.5"},
      {Json(1e20), "100000000000000000000"},
      {Json(-42), "-42"},
      {Json("  padded "), "  padded "},
      {jsonstrict::MakeNumberLiteral("123456789012345678901234"), "123456789012345678901234"},
      {Json(false), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnyString(c.value), c.want) << c.value.dump();
  // Empty containers have the texts "[]" and "{}", so a lookup treats them as filled values.
  EXPECT_FALSE(IsBlank(Json::array()));
  EXPECT_FALSE(IsBlank(Json::object()));
  EXPECT_TRUE(IsBlank(Json(" \t")));
}

TEST(ValuesTest, NumericAndBool) {
  EXPECT_EQ(NumericAny(Json(" -1 ")), -1.0);
  EXPECT_EQ(NumericAny(Json("+2.5")), 2.5);
  EXPECT_EQ(NumericAny(jsonstrict::MakeNumberLiteral("1e3")), 1000.0);
  // The whole text must be a number; a numeric prefix such as the 12 here does not count.
  EXPECT_EQ(NumericAny(Json("12abc")), std::nullopt);
  EXPECT_EQ(NumericAny(Json(true)), std::nullopt);

  EXPECT_EQ(BoolValue(Json(" FALSE ")), false);
  EXPECT_EQ(BoolValue(Json("True")), true);
  EXPECT_EQ(BoolValue(Json(0)), std::nullopt);
  EXPECT_EQ(BoolValue(Json("no")), std::nullopt);
}

TEST(ValuesTest, KeyLookupSkipsBlanksAndPrefersFirstObject) {
  // Covers the kinds of blank, null and spaces, next to a 0, which is a real value and has to be
  // found.
  Json object = {{"a", nullptr}, {"b", "  "}, {"c", 0}};
  Json fallback = {{"a", "fallback"}};
  ASSERT_NE(NonEmptyValue(object, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(*NonEmptyValue(object, {"a", "b", "c"}), 0);
  // The first object's later key wins over the fallback's earlier one.
  EXPECT_EQ(FirstString(&object, &fallback, {"a", "c"}), "0");
  // Both keys are blank in the first object, so the search moves on to the fallback's "a".
  EXPECT_EQ(FirstString(&object, &fallback, {"a", "b"}), "fallback");
  EXPECT_EQ(FirstString(nullptr, nullptr, {"a"}), "");
}

TEST(ValuesTest, Names) {
  EXPECT_EQ(NormalizedName({" List_Task_List ", "query_task_list"}), "list-task-list query-task-list");
  EXPECT_EQ(NormalizedName({"", ""}), "");
  EXPECT_EQ(FirstNonEmpty({" ", " x ", "y"}), "x");
  EXPECT_EQ(FirstNonEmpty({}), "");
}

// Expected places for the task object: data.data, then data when it holds a taskList, then the
// root when it holds one. A data object with neither gives nullptr, and a taskList that is not a
// list gives no summary.
TEST(TaskListTest, TaskObjectLocation) {
  EXPECT_EQ(*AsyncTaskObject(parse(R"({"data":{"data":{"x":1}}})")), parse(R"({"x":1})"));
  EXPECT_EQ(*AsyncTaskObject(parse(R"({"data":{"taskList":[]}})")), parse(R"({"taskList":[]})"));
  EXPECT_EQ(*AsyncTaskObject(parse(R"({"data":{"y":1},"taskList":[]})")), parse(R"({"data":{"y":1},"taskList":[]})"));
  EXPECT_EQ(AsyncTaskObject(parse(R"({"data":{"y":1}})")), nullptr);
  EXPECT_FALSE(SummarizeAsyncTask(parse(R"({"taskList":{}})")).has_value());
}

TEST(TaskListTest, SummaryCountsAndEntries) {
  // Mixes number and text statuses, and gives "output" both as an object and as JSON inside a
  // text. The product id is above 2^53, so a detour through a double would change its last digits.
  Json payload = parse(R"({"data":{"data":{
    "actualTotalTaskCount": 7.9, "completedTaskCount": "3",
    "taskList": [
      {"status": "2", "sourceUrl": "u1",
       "output": "[{\"a\":1},{\"b\":[{\"productId\":123456789012345678}]}]"},
      {"status": 2, "output": {"nothing": true}},
      {"status": -1, "subTaskId": "s1", "errorMsg": "boom"},
      {"status": -2, "materialIndex": 4, "output": {"x": {"success": "false", "errorCode": "E42"}}},
      {"status": 1},
      {},
      "not an entry"
    ]}}})");
  auto summary = SummarizeAsyncTask(payload);
  ASSERT_TRUE(summary.has_value());
  // Statuses "2" and 2 succeed, -1 and -2 fail, and 1 and the entry without a status count as
  // running, while the plain text is left out of all three. The completed count is read from the
  // text "3"; it is not the sum of 2 succeeded and 2 failed.
  EXPECT_EQ(TaskCountsJSON(summary->Counts),
            parse(R"({"total":7,"succeeded":2,"failed":2,"running":2,"completed":3})"));
  // Two entries succeeded, but the output {"nothing": true} holds no product id and so adds no
  // product.
  ASSERT_EQ(summary->Products.size(), 1u);
  EXPECT_EQ(*summary->Products[0], parse(R"({"product_id":123456789012345678,"source_url":"u1",
                      "edit_url":"https://post.veltrix.com/product/publish.htm?pubAction=draft&itemId=123456789012345678"})"));
  ASSERT_EQ(summary->Failures.size(), 2u);
  EXPECT_EQ(*summary->Failures[0], parse(R"({"sub_task_id":"s1","message":"boom"})"));
  // With no message available, the error code stands in. The failure is found one level down,
  // under "x", where success is the text "false".
  EXPECT_EQ(*summary->Failures[1], parse(R"({"material_index":4,"message":"E42"})"));
}

TEST(TaskListTest, WordStatusesAndProductsNamedOtherwise) {
  struct Case {
    const char* label;
    const char* payload;
    const char* counts;
    const char* productID;  // the one product expected, or none
  };
  // These payloads carry no total of their own, so the expected total equals the number of list
  // entries, and no "completed" key appears.
  const Case cases[] = {
      {"status words", R"({"taskList":[{"status":"SUCCESS","output":{"productId":7}},{"status":"FAILED"},
                                       {"status":"RUNNING"}]})",
       R"({"total":3,"succeeded":1,"failed":1,"running":1})", "7"},
      {"id on the entry", R"({"taskList":[{"status":2,"productId":8}]})",
       R"({"total":1,"succeeded":1,"failed":0,"running":0})", "8"},
      {"id named product_id in a text", R"({"taskList":[{"status":"success","output":"{\"product_id\":9}"}]})",
       R"({"total":1,"succeeded":1,"failed":0,"running":0})", "9"},
      {"id named itemId", R"({"taskList":[{"status":2,"output":{"result":{"itemId":10}}}]})",
       R"({"total":1,"succeeded":1,"failed":0,"running":0})", "10"},
      {"list under data.result", R"({"data":{"result":{"taskList":[{"status":2,"output":{"productId":11}}]}}})",
       R"({"total":1,"succeeded":1,"failed":0,"running":0})", "11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto summary = SummarizeAsyncTask(parse(c.payload));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(TaskCountsJSON(summary->Counts), parse(c.counts));
    ASSERT_EQ(summary->Products.size(), 1u);
    // Compares the dumped JSON, so an id that came back as a quoted text would not match.
    EXPECT_EQ((*summary->Products[0])["product_id"].dump(), c.productID);
  }
}

TEST(TaskListTest, FailureMessageStopsAtExplicitFailure) {
  // An explicit failure without a message ends the search inside its object
  // only; a list goes on to the next element.
  EXPECT_EQ(FirstFailureMessageFromOutput(parse(R"([{"success":false},{"success":false,"errorMsg":"later"}])")),
            "later");
  // The outer object already states a failure, so the inner code "C" must not be picked up.
  EXPECT_EQ(FirstFailureMessageFromOutput(parse(R"({"success":false,"inner":{"success":false,"code":"C"}})")), "");
  // A text that is not JSON gives no message, whereas the next case shows that a JSON text is
  // searched like an object.
  EXPECT_EQ(FirstFailureMessageFromOutput(Json("not json")), "");
  EXPECT_EQ(FirstFailureMessageFromOutput(Json(R"({"success":false,"message":"m"})")), "m");
}

}  // namespace
}  // namespace sellbox::agentfriendly
