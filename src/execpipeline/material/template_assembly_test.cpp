/*
 * Drives the assembly step and the link reader on real files in a temporary directory. The fixture
 * lays out the work directory, and its run() hands back either the written template.json or the
 * halt's output, so both kinds of result are checked as JSON. Comparing dump() of an ordered_json
 * also pins the member order, image_list before text.
 */
#include "execpipeline/material/template_assembly.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "execpipeline/shared/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class TemplateAssemblyTest : public ::testing::Test {
 protected:
  // An ofstream does not create directories, so both must exist before a test writes inputs or the
  // step writes its result.
  void SetUp() override {
    fs::create_directories(work_ / "template" / "result");
    fs::create_directories(work_ / "result");
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // step runs; opening it again replaces the earlier content.
  void write(const fs::path& rel, const std::string& text) { std::ofstream(work_ / rel) << text; }
  void texts(const Json& entries) { write("template/result/extracted_texts.json", entries.dump()); }

  // Runs the step with --template; the written template.json, or the halt.
  Json run(std::string* stderrText = nullptr) {
    FlowState state;
    state.Params = Json{{"template", true}};
    // Values is empty until this call, and the assignments below dereference it.
    state.Values.emplace();
    (*state.Values)["work_dir"] = work_.string();
    (*state.Values)["result_dir"] = (work_ / "result").string();
    ::testing::internal::CaptureStderr();
    auto ran = stepAssembleTemplateJSON(ctx::Context::Background(), state);
    // Fetched before either return, because the capture has to be ended before the next run() can
    // start one.
    std::string err = ::testing::internal::GetCapturedStderr();
    if (stderrText) *stderrText = err;
    if (!ran) {
      // EXPECT rather than ASSERT: a fatal assertion needs a function returning void, and this one
      // returns Json.
      EXPECT_TRUE(IsFlowHalted(ran.error())) << ran.error().Text();
      return std::any_cast<Json>(state.Values->at("_output"));
    }
    std::ifstream in(work_ / "result" / "template.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Checked on the raw text, since parsing would ignore the final line break.
    EXPECT_EQ(text.back(), '\n');
    return Json::parse(text);
  }
  // Declared before work_, whose initializer reads it; members are initialized in declaration
  // order.
  strutil::ScopedTempDir tmp_{"template_assembly"};
  fs::path work_ = tmp_.path();
};

TEST_F(TemplateAssemblyTest, ImagesGoToTheirTemplates) {
  // A ".JSON" template claims its own links; the one document template gets
  // the rest of the pool in order; blank entries take no place.
  write("template/spec.JSON", R"({"image_list": ["https://cdn/own.jpg", "local.jpg"]})");
  // Of these four, pdf_pages/x.jpg is dropped as not remote and own.jpg as already claimed, which
  // leaves 1.jpg and 2.jpg.
  write("template/result/image_list.json",
        R"(["https://cdn/1.jpg", "https://cdn/own.jpg", "pdf_pages/x.jpg", "https://cdn/2.jpg"])");
  texts(Json::array({{{"filename", "spec.JSON"}, {"content", "S"}},
                     {{"filename", "blank.docx"}, {"content", "  \n"}},
                     {{"filename", "dir.v2/page.docx"}, {"content", "D"}}}));
  Json out = run();
  EXPECT_EQ(out.dump(), R"([{"image_list":["https://cdn/own.jpg"],"text":"S"},)"
                        R"({"image_list":["https://cdn/1.jpg","https://cdn/2.jpg"],"text":"D"}])");
}

TEST_F(TemplateAssemblyTest, SeveralDocumentTemplatesLeaveImagesUnassigned) {
  // The object form of the list, so this test also goes through the reader's image_list fallback.
  write("template/result/image_list.json", R"({"image_list": ["https://a/1", "https://a/2", "https://a/3"]})");
  // An unreadable ".json" template keeps [] and is no document template.
  texts(Json::array({{{"filename", "a.docx"}, {"content", "A"}},
                     {{"filename", "b.pdf"}, {"content", "B"}},
                     {{"filename", "gone.json"}, {"content", "G"}}}));
  std::string err;
  Json out = run(&err);
  EXPECT_EQ(out.dump(), R"([{"image_list":[],"text":"A"},{"image_list":[],"text":"B"},{"image_list":[],"text":"G"}])");
  // Three links but two templates: gone.json is not counted.
  EXPECT_EQ(err,
            "WARN: 模版目录提取到 3 张内嵌图片, 但存在 2 个模版文件无法逐一归属, image_list 留空; "
            "如需按模版携带图片请让模版图片以 URL 形式写在文本内\n");
}

// The cases follow the step's checks: no file, an object in place of the list, a content of the
// wrong kind, then a well-formed entry whose text is blank, which passes decoding and halts later.
TEST_F(TemplateAssemblyTest, HaltsUntilTheTemplateOutputsAreReady) {
  struct Case {
    std::string texts;  // "" = no file
    std::string status, message;
  } cases[] = {
      {"", "pending_dependency", "模版提取产物尚未就绪: template/result/extracted_texts.json"},
      {R"({"filename":"a"})", "pending_fix", "模版 extracted_texts.json 格式非法"},
      {R"([{"filename":"a","content":3}])", "pending_fix", "模版 extracted_texts.json 格式非法"},
      {R"([{"filename":"a","content":" "}])", "pending_dependency", "模版目录未提取到任何文本内容"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file; removing an absent one is no error.
    fs::remove(work_ / "template/result/extracted_texts.json");
    if (!c.texts.empty()) write("template/result/extracted_texts.json", c.texts);
    Json out = run();
    EXPECT_EQ(out.at("status"), c.status) << c.texts;
    EXPECT_EQ(out.at("message"), c.message) << c.texts;
  }
  EXPECT_FALSE(fs::exists(work_ / "result" / "template.json"));
  // Comes last because the cases above write into this directory.
  fs::remove_all(work_ / "template");
  Json out = run();
  EXPECT_EQ(out.at("message"), "模版目录尚未就绪: " + (work_ / "template").string());
  EXPECT_EQ(out.at("missing"), Json::array({"template/"}));
}

TEST(TemplateCDNImages, ReadsListsAndObjectsOnly) {
  const strutil::ScopedTempDir tmp("template_cdn_images");
  const fs::path f = tmp.path() / "cdn_images.json";
  struct Case {
    const char* text;
    std::vector<std::string> links;
  } cases[] = {
      {R"(["https://a", "http://b", "HTTPS://c", "", "https://a"])", {"https://a", "http://b", "https://a"}},
      {R"({"image_list": ["x.jpg", "https://d"]})", {"https://d"}},
      {R"({"image_list": "https://e"})", {}},
      {R"([1, "https://f"])", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) {
    std::ofstream(f) << c.text;
    EXPECT_EQ(readTemplateCDNImages(f.string()), c.links) << c.text;
  }
  EXPECT_TRUE(readTemplateCDNImages((f.parent_path() / "absent.json").string()).empty());
}

}  // namespace
}  // namespace sellbox::execpipeline
