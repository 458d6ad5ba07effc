/*
 * Runs check-category and query-template-info-by-id against a scripted caller and a temporary work
 * directory, and checks what they send, print, save and refuse. A rig registers the reply first
 * and runs the command afterwards, because the call is made during the run. Tests place input
 * files through the rig, then examine the recorded call parameters and the rendered JSON. Table
 * rows for refusals check message and subreason together; rows with bad input files also require
 * that no call was recorded.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/test_support.hpp"

namespace sellbox::app::ulvoqmv {
namespace {

using testing::FlowRig;
using testing::Json;
using publish_testing::errMessage;

struct CategoryRig : FlowRig {
  // The padded path makes trimming visible: " A > B " must be printed as "A > B", while the raw
  // prediction keeps its spaces. A test that needs another reply registers it over this one.
  CategoryRig() { caller->reply(kRPCPredictCategory, Json{{"cateId", 100}, {"catePath", " A > B "}}); }
  testing::FlowRun check(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"check-category", "--work_dir", tmp.str()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // Without a call this gives a null value, so a missing call shows up as a failed comparison;
  // back() on an empty vector would be undefined behaviour.
  Json sentParams() { return caller->calls.empty() ? Json() : caller->calls.back().second; }
};

TEST(UlvoQMVCheckCategory, CollectsTextsAndImagesAndComparesTheTemplate) {
  CategoryRig rig;
  // Images of both lists are trimmed, blanks dropped and repeats merged in first-seen order. Two
  // usable product entries and two template entries give three, because the one ending in 2 is in
  // both.
  rig.write("result/image_list.json", R"([" https://i/1 ", "https://i/2", ""])");
  rig.write("template/result/image_list.json", R"(["https://i/2", "https://i/3"])");
  // Texts are trimmed too, and items with blank or absent content are skipped, but repeats stay:
  // these four items give t1 twice.
  rig.write("result/extracted_texts.json", R"([{"content":" t1 "},{"content":""},{"other":1},{"content":"t1"}])");
  // One template stores a number under categoryId, the other a string under category_id. Both
  // count as "100", so the templates agree.
  rig.write("template/ref_1.json", R"({"categoryId":100})");
  rig.write("template/ref_2.json", R"({"category_id":"100"})");
  auto got = rig.check();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(rig.sentParams(), (Json{{"textInfo", {"t1", "t1"}}, {"imageInfo", {"https://i/1", "https://i/2", "https://i/3"}}}));
  // Ids are printed as strings although the reply holds the number 100; the prediction field
  // repeats the reply untouched.
  EXPECT_EQ(got.rendered, (Json{{"status", "done"},
                                {"predictedCateId", "100"},
                                {"predictedCatePath", "A > B"},
                                {"templateCategoryId", "100"},
                                {"conflict", false},
                                {"prediction", {{"cateId", 100}, {"catePath", " A > B "}}},
                                {"next_step", "Category matches the template; continue the QMV publishing workflow."}}));

  // --text replaces the extracted texts; a differing template is a conflict.
  rig.write("template/ref_2.json", R"({"cateId":"200"})");
  // ref_1.json still says 100 while ref_2.json now says 200, so the run fails instead of picking
  // one of them.
  auto ambiguous = rig.check();
  ASSERT_TRUE(ambiguous.err);
  EXPECT_EQ(errMessage(ambiguous.err), "reference templates contain different categories");
  EXPECT_EQ(errors::SubreasonOf(ambiguous.err), "template_category_ambiguous");
  rig.write("template/ref_3.json", "not json");  // never read when the flag names the category
  // The flag value is trimmed to 300 and differs from the predicted 100. The run still succeeds,
  // so a caller has to read the conflict field and can't rely on an error.
  auto conflict = rig.check({"--template-category-id", " 300 ", "--text", " my shoe "});
  ASSERT_FALSE(conflict.err) << conflict.err.Text();
  EXPECT_EQ(rig.sentParams()["textInfo"], Json::array({"my shoe"}));
  EXPECT_EQ(conflict.rendered["templateCategoryId"], "300");
  EXPECT_EQ(conflict.rendered["conflict"], true);
  EXPECT_EQ(conflict.rendered["next_step"],
            "The predicted category conflicts with the template; confirm the intended category and rerun with --text.");
}

TEST(UlvoQMVCheckCategory, TemplateFallbacksAndNoTemplate) {
  CategoryRig rig;
  // With no files at all, imageInfo is still sent as an empty array, and the absent template gives
  // an empty id with conflict false, not a mismatch against 100.
  auto none = rig.check({"--text", "shoe"});
  ASSERT_FALSE(none.err) << none.err.Text();
  EXPECT_EQ(rig.sentParams(), (Json{{"textInfo", {"shoe"}}, {"imageInfo", Json::array()}}));
  EXPECT_EQ(none.rendered["templateCategoryId"], "");
  EXPECT_EQ(none.rendered["conflict"], false);
  EXPECT_EQ(none.rendered["next_step"], "Category prediction completed; continue the QMV publishing workflow.");

  // A ref file without a category key is passed over, not refused, so the lookup goes on to
  // template/result/template.json and takes its 100.
  rig.write("template/ref_1.json", R"({"title":"no category"})");
  rig.write("template/result/template.json", R"({"cateId":100})");
  auto fallback = rig.check({"--text", "shoe"});
  ASSERT_FALSE(fallback.err) << fallback.err.Text();
  EXPECT_EQ(fallback.rendered["templateCategoryId"], "100");
}

TEST(UlvoQMVCheckCategory, InputFailuresStopBeforeTheCall) {
  struct Bad {
    const char* file;
    const char* content;
    const char* message;
    const char* subreason;
  };
  // The ref_9.json row has neither text nor images and still reports the template file, so the
  // template category is read before the empty-input check. A repeated key, as in {"a":1,"a":2},
  // counts as invalid JSON. Seven images are one over the limit.
  for (const Bad& b : std::vector<Bad>{
           {"", "", "category prediction requires text or images", "empty_category_input"},
           {"result/image_list.json", R"(["1","2","3","4","5","6","7"])", "category prediction accepts at most 6 images",
            "too_many_category_images"},
           {"result/image_list.json", R"({"a":1})", "image list file must be a JSON array", "invalid_category_input_file"},
           {"result/image_list.json", R"([1])", "image list contains a non-string item", "invalid_category_input_file"},
           {"result/extracted_texts.json", R"(["x"])", "extracted texts file contains an invalid item",
            "invalid_category_input_file"},
           {"template/result/extracted_texts.json", R"({"a":1,"a":2})",
            "category input file extracted_texts.json is invalid JSON", "invalid_category_input_file"},
           {"template/ref_9.json", R"([1])", "template category file must be a JSON object",
            "invalid_category_input_file"},
       }) {
    // A fresh rig for each row keeps one row's file from reaching the next. An empty file name
    // means nothing is written, which leaves the command without input.
    CategoryRig rig;
    if (*b.file != '\0') rig.write(b.file, b.content);
    auto got = rig.check();
    ASSERT_TRUE(got.err) << b.message;
    EXPECT_EQ(errMessage(got.err), b.message);
    EXPECT_EQ(errors::SubreasonOf(got.err), b.subreason);
    EXPECT_TRUE(rig.caller->calls.empty()) << b.message;
  }
  CategoryRig rig;
  // A value of spaces only counts as missing.
  auto blank = rig.run({"check-category", "--work_dir", " "});
  ASSERT_TRUE(blank.err);
  EXPECT_EQ(errMessage(blank.err), "--work_dir is required");
}

TEST(UlvoQMVCheckCategory, PredictionReplyShapes) {
  struct Shape {
    Json reply;
    const char* id;  // "" for a failure
  };
  // This is a JSON string that contains JSON text, not a parsed object, so its row passes only if
  // the reply is decoded before the id is looked up.
  Json text = Json(R"({"data":{"result":[{"cateId":5}]}})");
  // Unwrapping goes through data, result and model and takes the first array element, so an array
  // of an object and 1 gives 8. An envelope with another key beside data, here success, is refused
  // although a cateId lies inside. A blank cateId does not hide categoryId, whose " 7 " is trimmed
  // to 7.
  for (const Shape& s : std::vector<Shape>{
           {Json{{"data", {{"result", Json::array({{{"cateId", 5}}})}}}}, "5"},
           {text, "5"},
           {Json{{"model", {{"categoryId", " 7 "}, {"cateId", ""}}}}, "7"},
           {Json::array({{{"cateId", 8}}, 1}), "8"},
           {Json{{"success", true}, {"data", {{"cateId", 5}}}}, ""},
           {Json::array(), ""},
           {Json::array({1}), ""},
           {Json{{"catePath", "x"}}, ""},
           {Json{{"data", {{"data", {{"data", {{"data", {{"cateId", 1}}}}}}}}}}, ""},  // five levels
           {Json(3), ""},
       }) {
    CategoryRig rig;
    rig.caller->reply(kRPCPredictCategory, s.reply);
    auto got = rig.check({"--text", "shoe"});
    if (*s.id != '\0') {
      ASSERT_FALSE(got.err) << s.reply.dump() << got.err.Text();
      EXPECT_EQ(got.rendered["predictedCateId"], s.id) << s.reply.dump();
    } else {
      // The refused shapes share one message, reason and subreason, whatever was wrong with the
      // reply.
      ASSERT_TRUE(got.err) << s.reply.dump();
      EXPECT_EQ(errMessage(got.err), "category prediction failed");
      EXPECT_EQ(got.err.Find()->Reason, "mcp_upstream_rejected");
      EXPECT_EQ(errors::SubreasonOf(got.err), "category_prediction_failed");
    }
  }
  // A call error reaches the user unchanged.
  CategoryRig rig;
  errors::Error upstream = errors::NewAPI("down", {errors::WithReason("business_error")});
  // Setting the handler directly lets the call itself fail, where reply() supplies a value. The
  // lambda holds upstream by reference, so upstream must live until the run is over.
  rig.caller->replies[std::string(kRPCPredictCategory)] = [&](const Json&) -> std::expected<ir::JSONValue, errors::Error> {
    return std::unexpected(upstream);
  };
  auto failed = rig.check({"--text", "shoe"});
  EXPECT_TRUE(failed.err.SameValue(upstream));
}

struct TemplateRig : FlowRig {
  // The id stays text, as on a command line, so a test can also pass one that the flag check must
  // refuse.
  testing::FlowRun query(std::string id, Json reply) {
    caller->reply(kRPCQueryProductByID, std::move(reply));
    return run({"query-template-info-by-id", "--productId", std::move(id), "--work_dir", tmp.str()});
  }
};

// Has enough fields to be accepted as a template. The id is a Json value so that a test can pass
// the number 42 or the padded string " 42 ".
Json fullProduct(Json id) {
  return Json{{"productId", std::move(id)}, {"categoryId", 100}, {"subject", "Shoe"}, {"title", "Shoe"}};
}

TEST(UlvoQMVTemplateLookup, SavesTheOwnedProductAsTemplate) {
  TemplateRig rig;
  // The product sits below two wrappers, model and productQueryResult. Its id " 42 " must match
  // the requested 42 and is saved as a number.
  Json reply = {{"isOwner", true}, {"model", {{"productQueryResult", fullProduct(" 42 ")}}}};
  auto got = rig.query("42", reply);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(rig.caller->calls.back().second, (Json{{"productId", 42}}));
  EXPECT_EQ(got.rendered, (Json{{"status", "done"}, {"productId", 42}, {"templatePath", rig.path("template/ref_42.json")}}));
  Json saved = rig.readJSON("template/ref_42.json");
  EXPECT_EQ(saved["productId"], 42);
  EXPECT_EQ(saved["title"], "Shoe");
}

TEST(UlvoQMVTemplateLookup, RefusesWhatIsNotExactlyTheOwnedProduct) {
  struct Bad {
    Json reply;
    const char* message;
    const char* subreason;
  };
  // Two copies of product 42 are ambiguous even though both match, and isOwner false refuses a
  // matching product. Identity and completeness are separate checks: categoryId alone has no
  // identity, productId alone lacks the template fields.
  for (const Bad& b : std::vector<Bad>{
           {Json{{"isOwner", false}, {"model", fullProduct(42)}}, "product is not owned by the current account",
            "product_not_owned"},
           {Json::array({fullProduct(42), fullProduct(42)}), "product query returned an ambiguous result set",
            "product_query_ambiguous"},
           {fullProduct(43), "product query returned a different product", "product_identity_mismatch"},
           {Json{{"categoryId", 1}}, "product query result has no product identity", "product_identity_missing"},
           {Json{{"success", false}}, "product query returned an unexpected envelope", "product_query_invalid"},
           {Json(5), "product query returned an invalid result", "product_query_invalid"},
           {Json{{"model", {{"model", {{"model", {{"model", fullProduct(42)}}}}}}}},
            "product query result is nested too deeply", "product_query_invalid"},
           {Json{{"productId", 42}}, "product query result lacks template fields", "product_query_incomplete"},
       }) {
    TemplateRig rig;
    auto got = rig.query("42", b.reply);
    ASSERT_TRUE(got.err) << b.reply.dump();
    EXPECT_EQ(errMessage(got.err), b.message) << b.reply.dump();
    EXPECT_EQ(errors::SubreasonOf(got.err), b.subreason) << b.reply.dump();
    // A refusal must leave no file, since check-category reads template/ref files and would take
    // its category from it.
    EXPECT_FALSE(rig.exists("template/ref_42.json"));
  }
  TemplateRig rig;
  // The reply matches the id 0, so the refusal can only come from the flag check, before any call.
  auto zero = rig.query("0", fullProduct(0));
  ASSERT_TRUE(zero.err);
  EXPECT_EQ(errMessage(zero.err), "--productId must be a positive int64");
  EXPECT_TRUE(rig.caller->calls.empty());
}

}  // namespace
}  // namespace sellbox::app::ulvoqmv
