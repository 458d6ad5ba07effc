/*
 * Drives the query flow against a stubbed gateway call, so what each test checks is the step
 * logic, the saved file and the mapping of failures. The stub is installed through CallMCPProxy(),
 * a callable shared by the process, and the fixture puts the previous one back after each test.
 * Some tests call a step or the locator directly; the others run the whole flow on a temporary
 * work_dir. A halt shows up differently in the two: a step returns it as an error, the flow
 * returns it as an ordinary payload with a status.
 */
#include "execpipeline/excel/reference_template_query.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

#include "execpipeline/shared/proxycall.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
using Reply = std::expected<std::string, errors::Error>;
namespace fs = std::filesystem;

// Find() can be null for an error that carries no structured detail; the placeholder turns that
// into a readable mismatch instead of a null dereference.
std::string rtqReasonOf(const errors::Error& err) { return err.Find() ? err.Find()->Reason : "<plain>"; }

class QueryTemplateTest : public ::testing::Test {
 protected:
  // Saved before any stub is set. The restore matters because stubs capture test locals by
  // reference and must not be called once the test body has ended.
  void SetUp() override { saved_ = CallMCPProxy(); }
  void TearDown() override { CallMCPProxy() = saved_; }

  // Runs the whole flow; the output payload, or the error text.
  std::expected<Json, errors::Error> run(const std::string& id) {
    FlowState state;
    state.Params = Json{{"product_id", id}, {"work_dir", dir_.str()}};
    auto ran = newQueryTemplateInfoFlow().ExecuteWithStderr(ctx::Context::Background(), state);
    if (!ran) return std::unexpected(ran.error());
    // The cast throws std::bad_any_cast if the flow ever ends with a payload of another type. Both
    // finished and halted runs come through here, so callers must look at status to tell them
    // apart.
    return std::any_cast<Json>(ran->Payload);
  }

  ProxyCall saved_;
  strutil::ScopedTempDir dir_{"query-template"};
};

TEST_F(QueryTemplateTest, InputChecks) {
  CallMCPProxy() = [](const ctx::Context&, std::string_view, const Json&) -> Reply { return std::string("{}"); };
  struct Case {
    std::string id;
    const char* message;  // "" when the input passes
  };
  // A sign, a point, an inner space and the full-width digits １２ are all refused, so only ASCII
  // digits count. Twenty nines pass the digit test but overflow; 9223372036854775807 is the
  // largest signed 64-bit value and still passes once its spaces are trimmed.
  const Case cases[] = {
      {"", "缺少 --productId 参数"},
      {"1 2", "productId 非法: 1 2"},
      {"+12", "productId 非法: +12"},
      {"1.5", "productId 非法: 1.5"},
      {"\xEF\xBC\x91\xEF\xBC\x92", "productId 非法: \xEF\xBC\x91\xEF\xBC\x92"},
      {"99999999999999999999", "productId 非法: 99999999999999999999"},
      {" 9223372036854775807 ", ""},
  };
  for (const Case& c : cases) {
    FlowState state;
    state.Params = Json{{"product_id", c.id}, {"work_dir", dir_.str()}};
    // No flow prepares the state here, so the test creates the value map that it reads afterwards.
    state.Values.emplace();
    auto got = stepValidateTemplateQueryInput(ctx::Context::Background(), state);
    if (*c.message == '\0') {
      EXPECT_TRUE(got.has_value()) << c.id;
      EXPECT_EQ(state.GetString("product_id"), "9223372036854775807");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.id;
    // At step level the halt is an error, and the payload meant for the user waits under _output.
    EXPECT_TRUE(IsFlowHalted(got.error()));
    const Json out = std::any_cast<Json>(state.Values->at("_output"));
    EXPECT_EQ(out["status"], "pending_fix");
    EXPECT_EQ(out["message"], c.message);
    // Halts raised by this step carry no workDir, unlike the later ones checked in
    // FailuresAndHalts.
    EXPECT_FALSE(out.contains("workDir"));
  }

  FlowState missing;
  // The directory is never created, so the id passes and the halt comes from work_dir alone; the
  // payload names the path.
  missing.Params = Json{{"product_id", "1"}, {"work_dir", (dir_.path() / "nope").string()}};
  missing.Values.emplace();
  ASSERT_FALSE(stepValidateTemplateQueryInput(ctx::Context::Background(), missing).has_value());
  const Json out = std::any_cast<Json>(missing.Values->at("_output"));
  EXPECT_EQ(out["status"], "pending_dependency");
  EXPECT_EQ(out["missing"], Json::array({(dir_.path() / "nope").string()}));
}

TEST_F(QueryTemplateTest, LocatesTheProductInEveryReplyShape) {
  struct Case {
    const char* reply;
    const char* title;  // nullptr: not found
  };
  // Only a boolean false in success rejects the reply: the text "false" is ignored and the search
  // goes on. The "Nested" case needs two decodings, as data is JSON text that holds
  // productQueryResult as JSON text again. In a list the first product wins, a category id is
  // enough when the title is empty, and a null data falls back to the top level.
  const Case cases[] = {
      {R"({"title": "Top", "categoryId": 1})", "Top"},
      {R"({"success": false, "data": {"title": "No"}})", nullptr},
      {R"({"success": "false", "data": {"title": "Searched"}})", "Searched"},
      {R"({"data": "{\"model\": {\"productQueryResult\": \"{\\\"title\\\": \\\"Nested\\\", \\\"categoryId\\\": 5}\"}}"})",
       "Nested"},
      {R"({"data": {"data": [{"title": "First"}, {"title": "Second"}]}})", "First"},
      {R"({"data": {"result": {"model": {"title": "Deep model"}}}})", "Deep model"},
      {R"({"data": {"categoryId": 9, "title": ""}})", ""},
      {R"({"data": {"title": "", "productQueryResult": {}}})", nullptr},
      {R"({"data": null, "title": "From top"})", "From top"},
      {"[1, 2]", nullptr},
  };
  for (const Case& c : cases) {
    auto got = locateProductQueryResult(c.reply);
    if (c.title == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.reply;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.reply;
    EXPECT_EQ((*got->Product).value("title", ""), c.title) << c.reply;
  }
  // The description sits beside the product in the model and arrives as text, so it must be
  // decoded too.
  auto withDesc = locateProductQueryResult(
      R"({"model": {"productQueryResult": {"title": "T"}, "descComponentData": "{\"bodyLayout\": []}"}})");
  ASSERT_TRUE(withDesc.has_value());
  ASSERT_NE(withDesc->Description, nullptr);
  EXPECT_TRUE(withDesc->Description->contains("bodyLayout"));
}

TEST_F(QueryTemplateTest, SendsTheIntegerIdAndSavesTheTemplate) {
  Json sent;
  std::string tool;
  CallMCPProxy() = [&](const ctx::Context&, std::string_view t, const Json& args) -> Reply {
    tool = std::string(t);
    sent = args;
    return std::string(R"({"success": true, "data": {"model": {"productQueryResult": {
      "categoryId": 201, "title": "Cup & <Mug>", "productId": 123,
      "structuredDescDTO": {"productFaq": [{"question": "Q", "answer": "A"}]}}}}})");
  };
  // The id has two forms: the request carries the number 123, while the file name keeps the
  // trimmed text with its leading zeros, ref_00123.json.
  auto out = run(" 00123 ");
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(tool, "query_product_by_id");
  EXPECT_EQ(sent.dump(), R"({"productId":123})");
  const fs::path file = dir_.path() / "template" / "ref_00123.json";
  EXPECT_EQ((*out)["savedPath"], file.string());
  EXPECT_EQ((*out)["status"], "done");
  EXPECT_EQ((*out)["categoryId"], "201");
  // The three texts are the title, the product id and one FAQ line.
  EXPECT_EQ((*out)["textCount"], 3);
  // Compared byte for byte: sorted keys, two-space indent, the category id turned into a string,
  // &, < and > escaped, and a final newline.
  EXPECT_EQ(strutil::ReadTestFile(file),
            "{\n"
            "  \"categoryId\": \"201\",\n"
            "  \"texts\": [\n"
            "    \"Cup \\u0026 \\u003cMug\\u003e\",\n"
            "    \"Product Id: 123\",\n"
            "    \"FAQ [1]: \\u003cquestion\\u003e Q \\u003canswer\\u003e A\"\n"
            "  ],\n"
            "  \"title\": \"Cup \\u0026 \\u003cMug\\u003e\"\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(QueryTemplateTest, FailuresAndHalts) {
  struct Case {
    Reply reply;
    const char* reason;  // error reason, or the halt status
    const char* message;
  };
  // A plain "not found" text counts as a missing tool, even when it speaks of a product. An error
  // that already has a reason, such as gateway_timeout, keeps it; one without gets gateway_error.
  // An empty message here means the text is not checked.
  const Case cases[] = {
      {std::unexpected(errors::New("mcp tool error: Unknown tool: query_product_by_id")), "mcp_tool_not_found",
       "query_product_by_id tool not registered on gateway"},
      {std::unexpected(errors::New("product not found")), "mcp_tool_not_found", ""},
      {std::unexpected(errors::New("connection refused")), "gateway_error", "query product by id failed"},
      {std::unexpected(errors::NewAPI("MCP tool call timed out", {errors::WithReason("gateway_timeout")})),
       "gateway_timeout", "query product by id failed"},
      {std::unexpected(errors::NewAPI("upstream timeout", {errors::WithReason("upstream_timeout")})), "upstream_timeout",
       ""},
      {std::string(" \n "), "gateway_error", ""},
      {std::string(R"({"success": false, "errorMsg": "no"})"), "pending_fix", "参考品查询未返回商品信息"},
      {std::string(R"({"data": {"categoryId": 3}})"), "pending_fix", "参考品信息不完整, 缺少: title"},
  };
  for (const Case& c : cases) {
    // The stub gives the same reply on every call, so retries cannot change the outcome.
    CallMCPProxy() = [&](const ctx::Context&, std::string_view, const Json&) -> Reply { return c.reply; };
    auto out = run("42");
    if (std::string_view(c.reason) == "pending_fix") {
      ASSERT_TRUE(out.has_value()) << c.message;
      EXPECT_EQ((*out)["status"], "pending_fix");
      EXPECT_EQ((*out)["message"], c.message);
      EXPECT_EQ((*out)["workDir"], dir_.str());
      continue;
    }
    ASSERT_FALSE(out.has_value()) << c.reason;
    EXPECT_EQ(rtqReasonOf(out.error()), c.reason);
    if (*c.message != '\0') {
      EXPECT_EQ(out.error().Find()->Message, c.message);
    }
  }
  CallMCPProxy() = [](const ctx::Context&, std::string_view, const Json&) -> Reply {
    return std::string(R"({"data": {"categoryId": 3}})");
  };
  auto incomplete = run("42");
  ASSERT_TRUE(incomplete.has_value());
  EXPECT_EQ((*incomplete)["details"], Json::parse(R"({"missing": ["title"]})"));
  // The completeness check comes before any write, so a halted run does not even create the
  // template directory.
  EXPECT_FALSE(fs::exists(dir_.path() / "template"));
}

}  // namespace
}  // namespace sellbox::execpipeline
