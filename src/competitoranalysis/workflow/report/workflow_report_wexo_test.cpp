/*
 * Checks how a Wexo browser task is tied to one run and which reference files are accepted as its
 * result. The fixture computes a binding from the plan and scope files on disk. The tests build a
 * matching reference from that binding, write it into the run, and then spoil one thing at a time.
 * The run check looks at the plan, the task file and the reference together, while the file check
 * gets no binding and so applies just the reference's own rules. Many errors are compared as whole
 * strings, so rewording a message means changing these tests too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace wt = wrtest;
namespace fs = std::filesystem;

// A product the validator accepts as it stands, so a null sold_count and an empty image_url are
// both legal. Tests vary the URL alone, through the parameter.
nlohmann::json wexoProduct(const std::string& url = "https://detail.wexo.com/offer/1.html") {
  return {{"product_name", "TWS 耳机"}, {"image_url", ""},       {"price", "¥12.5"},
          {"moq", 2},                  {"sold_count", nullptr}, {"service_signals", nlohmann::json::array({"48小时发货"})},
          {"selling_points", nlohmann::json::array({"降噪"})}, {"detail_url", url}};
}

// Copies the four binding values into the reference, so the binding passed in decides which task
// the result claims to belong to. The rest is a valid success with one product and an empty error.
nlohmann::json wexoReference(const CompetitorWorkflowWexoTaskBinding& b) {
  return {{"platform", "wexo"},       {"run_id", b.RunID},           {"task_id", b.TaskID},
          {"plan_sha256", b.PlanSHA256}, {"scope_sha256", b.ScopeSHA256}, {"query", "蓝牙耳机"},
          {"status", "success"},       {"supplier_name", "某工厂"},    {"selection_basis", "主营相关"},
          {"products", nlohmann::json::array({wexoProduct()})}, {"borrowable_actions", nlohmann::json::array()}, {"error", ""}};
}

class WexoRunTest : public wt::RunFixture {
 protected:
  // Computed from the two files at the time of the call, so init() has to run first and a later
  // edit of either file gives another binding.
  CompetitorWorkflowWexoTaskBinding binding() {
    auto b = competitorWorkflowWexoBinding(plan_.RunID, (run_ / "workflow_plan.json").string(),
                                           (run_ / "analysis_scope.json").string());
    EXPECT_TRUE(b) << b.error().Text();
    // EXPECT_TRUE does not stop the test, so a failed binding falls back to an empty one instead
    // of throwing from value().
    return b.value_or(CompetitorWorkflowWexoTaskBinding{});
  }
  // The plan comes from memory but the reference and the run's files from disk, so a test can edit
  // a file and simply call this again.
  std::expected<void, errors::Error> validate() {
    return ValidateCompetitorWorkflowWexoReferenceForRun(ctx::Context(), reference().string(), run_.string(), plan_);
  }
};

TEST_F(WexoRunTest, TheTaskIsBoundToThePlanAndScopeAndRendersTheSameBytes) {
  init(wt::fullPlan());
  const CompetitorWorkflowWexoTaskBinding b = binding();
  // The id is the prefix plus the first 32 hex digits of the hash over run id, plan hash and scope
  // hash, 37 characters in all. A change in one of the three gives a different id.
  EXPECT_EQ(b.TaskID, "wexo_" + strutil::SHA256Hex(b.RunID + "\n" + b.PlanSHA256 + "\n" + b.ScopeSHA256).substr(0, 32));
  const std::string scope = (run_ / "analysis_scope.json").string(), ref = reference().string();
  const std::string task = competitorWorkflowWexoBrowserTask(scope, ref, b, plan_);
  // The file init() left must equal a fresh rendering byte for byte, and rendering twice must
  // agree. The run check refuses a task file that differs, so text that varied between calls would
  // make valid runs fail.
  EXPECT_EQ(wt::read(internal("wexo_browser_task.md")), task);
  EXPECT_EQ(task, competitorWorkflowWexoBrowserTask(scope, ref, b, plan_));
  // Values are quoted literals: the quote of the category and the line break
  // of the focus text are escaped, the Chinese stays.
  EXPECT_THAT(task, HasSubstr("目标品类=\"蓝牙\\\"耳机\\\"\"\n"));
  EXPECT_THAT(task, HasSubstr("用户原始关注点=\"看看首页\\n和价格\"\n"));
  EXPECT_THAT(task, HasSubstr("\"task_id\": \"" + b.TaskID + "\",\n"));
  EXPECT_TRUE(task.starts_with("采集 Wexo 跨平台代表供应商，只能使用真实 Chrome browser，禁止 web_fetch。\n\n"));

  struct Case {
    std::int64_t version;
    bool v2;
  };
  // Versions 0 and 1 must lack the version line, the one-product limit and step 6, and version 2
  // must have all three. Plans carrying the lower versions therefore keep their wording.
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
    WorkflowPlan p = plan_;
    p.BrowserTaskVersion = c.version;
    const std::string t = competitorWorkflowWexoBrowserTask(scope, ref, b, p);
    EXPECT_EQ(t.find("browser_task_version=\"2\"\n") != std::string::npos, c.v2) << c.version;
    EXPECT_EQ(t.find("products 最多一条。") != std::string::npos, c.v2) << c.version;
    EXPECT_EQ(t.find("\n6. ") != std::string::npos, c.v2) << c.version;
  }
  // An unknown version yields an empty task, not the text of the nearest known one.
  WorkflowPlan unknown = plan_;
  unknown.BrowserTaskVersion = 3;
  EXPECT_EQ(competitorWorkflowWexoBrowserTask(scope, ref, b, unknown), "");
}

TEST_F(WexoRunTest, AReferenceIsValidOnlyForTheCurrentTask) {
  init(wt::fullPlan());
  const CompetitorWorkflowWexoTaskBinding b = binding();
  wt::write(reference(), wexoReference(b).dump());
  ASSERT_TRUE(validate()) << validate().error().Text();

  // The run check refuses a second product here, although the file check below allows two unless
  // it is strict.
  nlohmann::json two = wexoReference(b);
  two["products"].push_back(wexoProduct());
  wt::write(reference(), two.dump());
  EXPECT_EQ(validate().error().Text(), "Wexo reference must contain at most one representative product");

  // The hashes and run id still match, so a wrong task_id alone is enough for refusal.
  nlohmann::json other = wexoReference(b);
  other["task_id"] = "wexo_00000000000000000000000000000000";
  wt::write(reference(), other.dump());
  EXPECT_EQ(validate().error().Text(), "Wexo reference does not belong to the current Workflow task");

  // The good reference goes back first, so the next error can come from the task file alone. One
  // trailing space is enough to trigger it.
  wt::write(reference(), wexoReference(b).dump());
  const std::string task = wt::read(internal("wexo_browser_task.md"));
  wt::write(internal("wexo_browser_task.md"), task + " ");
  EXPECT_EQ(validate().error().Text(), "Wexo browser task is not the current Workflow task");
  wt::write(internal("wexo_browser_task.md"), task);
  ASSERT_TRUE(validate());

  // One byte more in the plan changes its checksum and so the task id.
  wt::write(run_ / "workflow_plan.json", wt::read(run_ / "workflow_plan.json") + " ");
  // The task file still holds the text for the old id, while the binding is computed again from
  // the changed plan file.
  EXPECT_EQ(validate().error().Text(), "Wexo browser task is not the current Workflow task");

  fs::remove(internal("wexo_browser_task.md"));
  EXPECT_THAT(validate().error().Text(), HasSubstr("bind Wexo task: "));
  // The task file is already gone here, yet the plan error is the one reported: the plan is
  // validated before the task is bound. A run id of one space counts as invalid.
  WorkflowPlan invalid = plan_;
  invalid.RunID = " ";
  EXPECT_THAT(ValidateCompetitorWorkflowWexoReferenceForRun(ctx::Context(), reference().string(), run_.string(), invalid)
                  .error()
                  .Text(),
              HasSubstr("validate competitor workflow plan: "));
}

// Runs without init(), so it makes the run directory itself and no plan or scope takes part.
TEST_F(WexoRunTest, FileRulesWithoutABinding) {
  fs::create_directories(run_);
  const std::string path = reference().string();
  // Returns an empty string for an accepted file and the error text otherwise, so one comparison
  // serves both outcomes. Each call overwrites the same path.
  auto check = [&](const nlohmann::json& ref, bool strict = false) {
    wt::write(path, ref.dump());
    auto r = validateCompetitorWorkflowWexoReference(ctx::Context(), path, std::nullopt, strict);
    return r ? std::string() : r.error().Text();
  };
  // Another run's reference is still a valid file.
  const nlohmann::json ok = wexoReference({"other_run", "wexo_x", "a", "b"});
  // Changes a copy, so `ok` stays valid and each case differs from it just in the listed keys.
  auto with = [&](std::initializer_list<std::pair<const char*, nlohmann::json>> changes) {
    nlohmann::json r = ok;
    for (const auto& [k, v] : changes) r[k] = v;
    return r;
  };
  const nlohmann::json none = nlohmann::json::array();
  struct Case {
    nlohmann::json ref;
    bool strict;
    std::string error;
  };
  // Platform and status are matched by exact case. In a detail_url, outer blanks, upper-case
  // scheme and host and a port such as 8443 pass, but the path is case-sensitive: /offer/ is
  // accepted and /Offer/ is not. Plain http and a foreign host are refused.
  const std::vector<Case> cases = {
      {ok, false, ""},
      {with({{"platform", "Wexo"}}), false, "Wexo reference platform must equal wexo"},
      {with({{"supplier_name", " "}}), false, "successful Wexo reference requires supplier_name and products"},
      {with({{"products", nlohmann::json::array({wexoProduct(), wexoProduct()})}}), false, ""},
      {with({{"products", nlohmann::json::array({wexoProduct(), wexoProduct()})}}), true,
       "Wexo reference must contain at most one representative product"},
      {with({{"status", "success_empty"}}), false, "success_empty Wexo reference must not contain products"},
      {with({{"status", "partial"}, {"products", none}, {"error", "页面超时"}}), false, ""},
      {with({{"status", "partial"}, {"products", none}}), false,
       "partial Wexo reference without products requires a non-empty error"},
      {with({{"status", "partial"}, {"supplier_name", ""}}), false,
       "partial Wexo reference with products requires supplier_name"},
      {with({{"status", "failed"}, {"products", none}, {"error", " "}}), false,
       "failed Wexo reference requires products=[] and a non-empty error"},
      {with({{"status", "Failed"}, {"products", none}, {"error", "x"}}), false,
       "Wexo reference status must be success, success_empty, partial, or failed"},
      {with({{"products", nlohmann::json::array({wexoProduct(" HTTPS://DETAIL.WEXO.COM:8443/offer/9.html ")})}}), false, ""},
      {with({{"products", nlohmann::json::array({wexoProduct("https://detail.wexo.com/Offer/9.html")})}}), false,
       "Wexo reference contains an invalid product detail_url"},
      {with({{"products", nlohmann::json::array({wexoProduct("http://detail.wexo.com/offer/9.html")})}}), false,
       "Wexo reference contains an invalid product detail_url"},
      {with({{"products", nlohmann::json::array({wexoProduct("https://other.example.test/offer/9.html")})}}), false,
       "Wexo reference contains an invalid product detail_url"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.ref, c.strict), c.error) << c.ref.dump();

  // A status of the wrong JSON type fails while decoding, before the rule on allowed status words
  // is reached.
  EXPECT_THAT(check(with({{"status", 3}})), HasSubstr("decode Wexo reference: "));
  wt::write(path, "");
  EXPECT_EQ(validateCompetitorWorkflowWexoReference(ctx::Context(), path, std::nullopt, false).error().Text(),
            "Wexo reference must be a non-empty regular file, not a symbolic link");
  // The link points at a valid reference, so it is refused for being a link and not for its
  // content. The old file is removed first because create_symlink fails on an existing path.
  wt::write(run_ / "real.json", ok.dump());
  fs::remove(path);
  fs::create_symlink(run_ / "real.json", path);
  EXPECT_EQ(validateCompetitorWorkflowWexoReference(ctx::Context(), path, std::nullopt, false).error().Text(),
            "Wexo reference must be a non-empty regular file, not a symbolic link");
  EXPECT_THAT(validateCompetitorWorkflowWexoReference(ctx::Context(), (run_ / "none.json").string(), std::nullopt, false)
                  .error()
                  .Text(),
              HasSubstr("read Wexo reference: "));

  // The status reader trims the value and needs no other field. A missing file gives an empty
  // status, not an error.
  wt::write(run_ / "status.json", R"({"status": " partial "})");
  EXPECT_EQ(competitorWorkflowWexoReferenceStatus((run_ / "status.json").string()), "partial");
  EXPECT_EQ(competitorWorkflowWexoReferenceStatus((run_ / "none.json").string()), "");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
