/*
 * Pins the exact output of the two shaping functions by feeding them decoded JSON or built strings
 * and comparing sizes, single fields or whole documents. The BuildPreview cases go from plain text
 * through sampled structures to the last cut that fits an oversized preview into its budget. The
 * NormalizeAgentStdout cases check pruning without sampling. The tests share no state, and most
 * whole documents are compared through one key-sorted encoding, so that the order in which fields
 * were added does not matter there.
 */
#include "output/preview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"

namespace sellbox::output {
namespace {

using Value = jsonstrict::Value;

// Sorting makes documents with equal fields encode to equal text. An expected literal compared
// directly, without decoding it first, must therefore list its keys in byte order.
std::string compact(const Value& v) { return jsonstrict::Encode(v, {.sort_keys = true, .escape_html = true}); }

TEST(BuildPreviewTest, LongTextGetsHeadAndTail) {
  std::string text(30000, 'a');
  text[100] = '\n';
  Value envelope = Value::object();
  envelope["success"] = true;
  envelope["data"] = text;
  // A bare text and the same text in a success/data envelope must give the same preview.
  for (const Value& v : {Value(text), envelope}) {
    Value p = BuildPreview(v, 8192);
    EXPECT_EQ(p["type"], "text");
    EXPECT_EQ(p["truncated"], true);
    // Lines are newlines plus one. Half of the 8,192-byte budget goes to each end, so 30,000 - 2 *
    // 4,096 = 21,808 bytes are left out.
    EXPECT_EQ(p["line_count"], 2);
    EXPECT_EQ(p["byte_count"], 30000);
    EXPECT_EQ(p["head"].get<std::string>().size(), 4096u);
    EXPECT_EQ(p["tail"].get<std::string>().size(), 4096u);
    EXPECT_EQ(p["omitted_bytes"], 21808);
    EXPECT_FALSE(p.contains("content"));
  }
  // The two-byte "é" makes 13 bytes out of 12 characters, and the newline at the end opens a
  // third, empty line. A text that fits is returned whole under "content" instead of head and
  // tail.
  Value small = BuildPreview(Value("héllo\nworld\n"), 0);
  EXPECT_EQ(compact(small),
            R"({"byte_count":13,"char_count":12,"content":"héllo\nworld\n","line_count":3,"truncated":false,"type":"text"})");
  EXPECT_EQ(BuildPreview(Value(""), 10)["line_count"], 1);
}

TEST(BuildPreviewTest, TextCutsKeepWholeCharacters) {
  // 3-byte characters: a 1,000-byte half holds 333 of them at either end.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "\xE4\xB8\xAD";
  // 333 * 3 = 999 bytes fit into each 1,000-byte half, since a 334th character would need 1,002.
  // The omitted count follows what was really kept, 2 * 999, and not the budget.
  Value p = BuildPreview(Value(text), 2000);
  EXPECT_EQ(p["head"].get<std::string>().size(), 999u);
  EXPECT_EQ(p["tail"].get<std::string>().size(), 999u);
  EXPECT_EQ(p["char_count"], 2000);
  EXPECT_EQ(p["omitted_bytes"], 6000 - 1998);

  // Invalid bytes count 3 in a head (their replacement character) and 1 in a
  // tail; the budget is never below 512 per side.
  std::string broken(600, '\xFF');
  // A budget of 100 is raised to 512 per side. At 3 bytes per invalid byte the head stops after
  // 170 of them (510), as one more would reach 513; the tail is filled by 512 plain letters.
  Value q = BuildPreview(Value(broken + std::string(600, 'b')), 100);
  EXPECT_EQ(q["head"].get<std::string>().size(), 170u);
  EXPECT_EQ(q["tail"].get<std::string>(), std::string(512, 'b'));
  // Each invalid byte counts as one character: 600 + 600.
  EXPECT_EQ(q["char_count"], 1200);
}

TEST(BuildPreviewTest, StructuralPreviewSamplesAndPrunes) {
  Value v = jsonstrict::testing::MustDecode(R"({
    "success": true,
    "traceId": "t-1", "requestKey": "r", "message": " ", "errorDTO": null, "key": "kept",
    "code": "200",
    "data": {"success": true, "items": [1, "two", 3, 4, 5],
             "nested": [[1, 2], [3]], "empty": [],
             "title": {"defaultText": "Hello", "allLocales": {}},
             "label": {"defaultText": "Lbl", "present": true},
             "subject": "Pen", "prodName": "Pen",
             "fullName": "Ann", "firstName": "Bob",
             "orderCount": "12.000", "orderNo": "12.000", "price": "12.50", "amount": "-0.00",
             "updateTime": "3.0", "viewCount": 7}
  })");
  // What the input exercises: the inner "success" repeats the outer one and goes, "subject" goes
  // because "prodName" has the same text, while the differing "fullName" and "firstName" both
  // stay. Localized maps collapse to a "_text" field. "12.000" is shortened under "orderCount" but
  // kept under "orderNo", which must survive as written. "truncated_items" appears just for the
  // list with more than three elements.
  Value p = BuildPreview(v, 0);
  EXPECT_EQ(compact(p), compact(jsonstrict::testing::MustDecode(R"({
    "success": true, "key": "kept",
    "data": {"items": {"type": "array<mixed>", "count": 5, "truncated_items": 2, "sample": [1, "two", 3]},
             "nested": {"type": "array<number>", "count": 2,
                        "sample": [{"type": "array<number>", "count": 2, "sample": [1, 2]},
                                   {"type": "array<number>", "count": 1, "sample": [3]}]},
             "empty": {"type": "array<empty>", "count": 0, "sample": []},
             "title_text": "Hello", "label_text": "Lbl",
             "prodName": "Pen", "fullName": "Ann", "firstName": "Bob",
             "orderCount": "12", "orderNo": "12.000", "price": "12.50", "amount": "0",
             "updateTime": "3.0", "viewCount": 7}
  })")));
}

TEST(BuildPreviewTest, MapsShowTwentyKeys) {
  struct Case {
    int visible;
    int hidden;
    int truncated;  // -1: no marker
  };
  // With 25 visible and 3 hidden keys the marker is 28 - 20 = 8, as hidden keys count in the
  // total. With 20 visible and 5 hidden ones nothing visible was left out, so there is no marker.
  for (Case c : {Case{25, 0, 5}, Case{25, 3, 8}, Case{20, 5, -1}}) {
    std::string text = "{";
    // Starting at 100 keeps the numbers three digits long, so byte order and numeric order agree.
    for (int i = 0; i < c.visible; ++i) text += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
    // Hidden keys sort before the visible ones, so they count only in the total.
    const char* hidden[] = {"auditLog", "auditInfo", "chatLink", "creatorId", "dateline"};
    for (int i = 0; i < c.hidden; ++i) text += std::string("\"") + hidden[i] + "\":\"x\",";
    // Overwrites the last comma, which closes the object.
    text.back() = '}';
    Value m = jsonstrict::testing::MustDecode(text);
    Value p = BuildPreview(m, 100000);
    // Presence is tested with contains() because operator[] on this non-const value would insert
    // the missing key and change the size checked next.
    if (c.truncated < 0) {
      EXPECT_FALSE(p.contains("_truncated_keys"));
      EXPECT_EQ(p.size(), 20u);
    } else {
      EXPECT_EQ(p["_truncated_keys"], c.truncated);
      EXPECT_EQ(p.size(), 21u);
    }
  }
}

TEST(BuildPreviewTest, DepthAndTextLimits) {
  // The root map is depth 0, so the value of "d" sits at depth 4 and is replaced by a marker that
  // names its type.
  Value deep = jsonstrict::testing::MustDecode(R"({"a":{"b":{"c":{"d":{"e":1}}}}})");
  EXPECT_EQ(compact(BuildPreview(deep, 0)), R"({"a":{"b":{"c":{"d":{"truncated":true,"type":"object"}}}}})");
  // Lists use up depth in the same way: four samples down, the innermost list is a marker, yet its
  // element type is still reported.
  Value lists = jsonstrict::testing::MustDecode("[[[[[1]]]]]");
  EXPECT_EQ(BuildPreview(lists, 0)["sample"][0]["sample"][0]["sample"][0]["sample"][0],
            jsonstrict::testing::MustDecode(R"({"truncated":true,"type":"array<number>"})"));

  // A character straddling byte 200 is cut; the writer shows U+FFFD.
  std::string text = std::string(199, 'x') + "\xE4\xB8\xAD" + std::string(50, 'y');
  // 199 letters plus the first byte of the 3-byte character make up the 200 bytes kept, so the
  // string holds a broken character until it is encoded.
  Value p = BuildPreview(jsonstrict::testing::MustDecode(R"({"note":")" + text + "\"}"), 0);
  std::string note = p["note"].get<std::string>();
  EXPECT_EQ(note, text.substr(0, 200) + "...(truncated)");
  EXPECT_THAT(jsonstrict::Encode(p), ::testing::HasSubstr("x\xEF\xBF\xBD...(truncated)"));
}

TEST(BuildPreviewTest, RouteSearchResultsAreSummarised) {
  Value route = jsonstrict::testing::MustDecode(R"({"query":"orders","count":2,"matches":[
      {"path":"ulvo.order.list","description":"List orders","required_params":[],"score":0.9},
      {"command":"sellbox ulvo order get","required_params":["id"]}]})");
  // Matches that carry a "path" or a "command" get their own summary: "score" and the empty
  // "required_params" disappear, while a filled parameter list is sampled like other lists.
  Value p = BuildPreview(route, 0);
  EXPECT_EQ(p["type"], "route_search_results");
  EXPECT_EQ(p["query"], "orders");
  EXPECT_EQ(p["count"], 2);
  EXPECT_EQ(compact(p["matches"]), compact(jsonstrict::testing::MustDecode(R"([
      {"path":"ulvo.order.list","description":"List orders"},
      {"command":"sellbox ulvo order get",
       "required_params":{"type":"array<string>","count":1,"sample":["id"]}}])")));

  // Without a path or command the matches are an ordinary list and get the generic sampling.
  Value plain = jsonstrict::testing::MustDecode(R"({"matches":[{"description":"no path"}]})");
  EXPECT_EQ(BuildPreview(plain, 0)["matches"]["type"], "array<object>");
}

TEST(BuildPreviewTest, OversizedPreviewIsCutToTheBudget) {
  // Quotes double in size when escaped, and again when the head is.
  std::string text = "{";
  // The 400 backslashes in the JSON text decode to 200, and encoding the preview doubles them
  // again, so the 20 values alone take about 8,000 bytes, far over the budgets tried below.
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":\"" + std::string(400, '\\') + "\",";
  text.back() = '}';
  Value big = jsonstrict::testing::MustDecode(text);
  for (std::int64_t budget : {2000, 700, 300, 40}) {
    Value p = BuildPreview(big, budget);
    EXPECT_EQ(p["type"], "object") << budget;
    EXPECT_EQ(p["truncated"], true) << budget;
    std::string head = p["head"].get<std::string>();
    EXPECT_LT(head.size(), p["byte_count"].get<std::size_t>()) << budget;
    EXPECT_EQ(p["omitted_bytes"].get<std::size_t>(), p["byte_count"].get<std::size_t>() - head.size());
    // A small budget can be used up by the fields around the head. The head is then empty and the
    // result may exceed the budget, so the size is checked just for a head that has text.
    if (!head.empty()) {
      EXPECT_LE(compact(p).size(), static_cast<std::size_t>(budget)) << budget;
    }
  }
}

TEST(NormalizeAgentStdoutTest, PrunesNoiseInline) {
  Value v = jsonstrict::testing::MustDecode(R"({
    "success": true,
    "data": {"success": true, "items": [{"traceID": "x", "id": 1, "timestamp": 5, "sendTime": 5}],
             "result": {"code": "OK", "message": "done"},
             "plain": {"code": "200"},
             "failed": {"code": 500, "msg": "boom"},
             "zero": {"code": 0, "errorMsg": ""},
             "other": {"success": false}},
    "meta": {"gmtCreate": "t", "command": "sellbox x"}
  })");
  // The success code "OK" goes because a message stands beside it, while a lone "200" stays. The
  // failure code 500 stays with its text, and a map may end up empty, as "zero" does.
  EXPECT_EQ(compact(NormalizeAgentStdout(v)), compact(jsonstrict::testing::MustDecode(R"({
    "success": true,
    "data": {"items": [{"id": 1, "sendTime": 5}],
             "result": {"message": "done"},
             "plain": {"code": "200"},
             "failed": {"code": 500, "msg": "boom"},
             "zero": {},
             "other": {"success": false}},
    "meta": {"command": "sellbox x"}
  })")));
  // The preview hides "200" even without a message key.
  EXPECT_FALSE(BuildPreview(jsonstrict::testing::MustDecode(R"({"code":"200","x":1})"), 0).contains("code"));
}

TEST(NormalizeAgentStdoutTest, StopsBelowDepthFive) {
  // Depth 0 is the root; maps at depth 5 are still pruned, deeper ones not.
  Value v = jsonstrict::testing::MustDecode(R"({"a":{"b":{"c":{"d":{"e":{"traceId":1,"f":{"traceId":2}}}}}}})");
  // The value of "e" is the map at depth 5 and loses its "traceId"; the value of "f" is at depth 6
  // and keeps it.
  EXPECT_EQ(compact(normalizeAgentStdoutValue(v, 0)), R"({"a":{"b":{"c":{"d":{"e":{"f":{"traceId":2}}}}}}})");
  // Starting past the limit returns the value untouched, and a null passes through as null.
  EXPECT_EQ(normalizeAgentStdoutValue(v, 6), v);
  EXPECT_EQ(NormalizeAgentStdout(Value(nullptr)), Value(nullptr));
}

}  // namespace
}  // namespace sellbox::output
