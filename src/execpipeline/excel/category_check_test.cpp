/*
 * Runs the category check on files in a temporary directory with a fake in place of the proxy
 * call. The parser and the directory scan are tested directly; the two steps are tested through
 * the whole flow, by comparing the arguments the fake receives and the payload that comes out.
 */
#include "execpipeline/excel/category_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "errors/test_support.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
using Reply = std::expected<std::string, errors::Error>;
namespace fs = std::filesystem;

class CategoryCheckTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Overwrites any work_dir in params with the test's directory. A halt passes the has_value check
  // too, since it ends the flow with a payload; a real error is recorded as a test failure and
  // gives a null Json.
  Json run(Json params) {
    FlowState state;
    params["work_dir"] = dir_.str();
    state.Params = params;
    auto ran = newCheckCategoryFlow().ExecuteWithStderr(ctx::Context::Background(), state);
    EXPECT_TRUE(ran.has_value());
    return ran ? std::any_cast<Json>(ran->Payload) : Json();
  }

  // One fake holds a reference to a test local, so the process-wide call must be put back before
  // another test can use it.
  testsupport::RestoreOnExit<ProxyCall> savedCall_{CallMCPProxy()};
  strutil::ScopedTempDir dir_{"check-category"};
};

TEST(CategoryCheck, ReadsPredictionReplies) {
  struct Case {
    const char* reply;
    const char* id;
    const char* path;
  };
  // The rows cover data as encoded text, model three levels down (found) and five levels down (not
  // found), a float id losing its decimals, and replies without a usable first entry. Where
  // success is the string "false" the reply still counts, and its numeric path is dropped while
  // the id stays.
  const Case cases[] = {
      {R"({"data": "[{\"cateId\": 201, \"catePath\": \" Home > Cups \"}]"})", "201", "Home > Cups"},
      {R"({"a": {"b": {"c": {"model": [{"cateId": " 7 "}]}}}})", "7", ""},
      {R"({"a": {"b": {"c": {"d": {"e": {"model": [{"cateId": 7}]}}}}}})", "", ""},
      {R"({"data": "{\"x\": {\"model\": [{\"cateId\": 8.0}]}}"})", "8", ""},
      {R"({"model": {"cateId": 9}})", "", ""},
      {R"({"model": []})", "", ""},
      {R"({"model": [5, {"cateId": 1}]})", "", ""},
      {R"({"success": false, "model": [{"cateId": 1}]})", "", ""},
      {R"({"success": "false", "data": [{"cateId": 2, "catePath": 3}]})", "2", ""},
      {"not json", "", ""},
  };
  for (const Case& c : cases) {
    auto [id, path] = parsePredictCategory(c.reply);
    EXPECT_EQ(id, c.id) << c.reply;
    EXPECT_EQ(path, c.path) << c.reply;
  }
}

TEST_F(CategoryCheckTest, FindsTheTemplateCategoryInNameOrder) {
  write("template/a.json", R"({"title": "no id"})");
  // The upper-case extension still matches, and the 12-digit id, too large for 32 bits, must keep
  // its digits.
  write("template/b.JSON", R"({"categoryId": 201234567890})");
  write("template/c.json", R"({"categoryId": "999"})");
  // A directory that sorts first and looks like a JSON file has to be passed over.
  fs::create_directories(dir_.path() / "template" / "0.json");
  EXPECT_EQ(scanTemplateCategoryID((dir_.path() / "template").string()), "201234567890");
  EXPECT_EQ(scanTemplateCategoryID((dir_.path() / "absent").string()), "");
}

TEST_F(CategoryCheckTest, SendsTextsAndImagesAndCompares) {
  write("result/extracted_texts.json", R"([{"content": " cup <steel> "}, {"content": "  "}, 3, {"other": 1}])");
  write("template/result/extracted_texts.json", R"([{"content": "mug"}])");
  write("result/image_list.json", R"(["https://cdn/a.jpg", "relative/b.jpg", "https://cdn/c.jpg"])");
  // The list may also sit under image_list. The repeated a.jpg is sent once, and the relative and
  // ftp addresses are left out.
  write("template/result/image_list.json", R"({"image_list": ["https://cdn/a.jpg", "ftp://x", "http://cdn/d.jpg"]})");
  write("template/ref_1.json", R"({"categoryId": "0201"})");
  Json sent;
  CallMCPProxy() = [&](const ctx::Context&, std::string_view tool, const Json& args) -> Reply {
    EXPECT_EQ(tool, "predict_category");
    sent = args;
    return std::string(R"({"model": [{"cateId": "201", "catePath": "Home > Cups"}]})");
  };
  Json out = run(Json::object());
  // A string holding JSON, not an array; blank and malformed entries are gone.
  EXPECT_EQ(sent["textInfo"], R"(["cup \u003csteel\u003e","mug"])");
  EXPECT_EQ(sent["imageInfo"], R"(["https://cdn/a.jpg","https://cdn/c.jpg","http://cdn/d.jpg"])");
  EXPECT_EQ(out["status"], "done");
  EXPECT_EQ(out["templateCategoryId"], "0201");
  // 0201 and 201 differ as text, so a leading zero is enough for a conflict.
  EXPECT_EQ(out["conflict"], true);
  EXPECT_TRUE(out["next_step"].get<std::string>().starts_with("素材预测类目 [Home > Cups] 与模版类目不一致"));

  // A re-check with --text replaces the texts and keeps the images; an
  // explicit template id wins over the files.
  out = run(Json{{"text", " steel cup "}, {"template_category_id", "201"}});
  EXPECT_EQ(sent["textInfo"], R"(["steel cup"])");
  EXPECT_EQ(sent["imageInfo"], R"(["https://cdn/a.jpg","https://cdn/c.jpg","http://cdn/d.jpg"])");
  EXPECT_EQ(out["conflict"], false);
  EXPECT_EQ(out["next_step"], "类目一致, 继续 material-collect --template 打包上传");
}

TEST_F(CategoryCheckTest, HaltsAndSkips) {
  CallMCPProxy() = [](const ctx::Context&, std::string_view, const Json&) -> Reply {
    return std::unexpected(errors::New("connection refused"));
  };
  // No template id anywhere.
  EXPECT_EQ(run(Json::object())["message"], "未找到模版类目 ID");
  // Only blank texts.
  write("result/extracted_texts.json", R"([{"content": " "}])");
  // The id is passed so that the flow gets beyond the id check and stops at the texts.
  Json blank = run(Json{{"template_category_id", "1"}});
  EXPECT_EQ(blank["status"], "pending_dependency");
  EXPECT_EQ(blank["missing"], Json::parse(R"(["result/extracted_texts.json", "template/result/extracted_texts.json"])"));
  EXPECT_EQ(blank["workDir"], dir_.str());
  // A failed call or an empty prediction skips the check.
  EXPECT_EQ(run(Json{{"template_category_id", "1"}, {"text", "cup"}})["message"], "类目预测暂不可用, 已降级跳过类目校验");
  // The call now succeeds with nothing predicted, which has its own message.
  CallMCPProxy() = [](const ctx::Context&, std::string_view, const Json&) -> Reply { return std::string(R"({"model": []})"); };
  Json empty = run(Json{{"template_category_id", "1"}, {"text", "cup"}});
  EXPECT_EQ(empty["status"], "skipped");
  EXPECT_EQ(empty["message"], "类目预测无结果, 已降级跳过类目校验");

  FlowState missing;
  // Set up by hand because run would replace work_dir with a directory that exists.
  missing.Params = Json{{"work_dir", (dir_.path() / "nope").string()}};
  auto ran = newCheckCategoryFlow().ExecuteWithStderr(ctx::Context::Background(), missing);
  // Still absent after the short wait: the caller's missing input, by name.
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(errors::ReasonOf(ran.error()), "missing_required_file") << ran.error().Text();
  EXPECT_NE(ran.error().Text().find("工作目录不存在: " + (dir_.path() / "nope").string()), std::string::npos);
}

}  // namespace
}  // namespace sellbox::execpipeline
