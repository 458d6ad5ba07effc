// Runs for the report-side tests: a run made by the initialisation, with a
// collect snapshot of chosen facts and fragments published into it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/report/report_fragments.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/test_files.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/state/workflow_state_init.hpp"

namespace sellbox::competitoranalysis::wrtest {

namespace fs = std::filesystem;

// Yields an empty string for a file that can't be opened as well as for an empty one, so tests
// check with fs::exists when the difference matters. Binary mode keeps the bytes comparable.
inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent directories and replaces earlier content. The temporary stream is closed at
// the end of the statement, so the text can be read back right after the call.
inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A valid full-report benchmark plan with one Wexo reference.
inline WorkflowPlan fullPlan() {
  WorkflowPlan p;
  p.SchemaVersion = "competitor_workflow_plan/v1";
  p.RunID = "run_20261217_000000_a1b2c3";
  p.Mode = "benchmark";
  p.OutputLevel = "full_report";
  // The quotes inside the category are deliberate: the value passes through the JSON scope and
  // would have to be escaped in the Wexo task.
  p.CategoryDescription = "蓝牙\"耳机\"";
  p.ReportTitle = "蓝牙耳机竞品分析";
  p.ReportStem = "bluetooth_report";
  p.Parameters.Count = 2;
  p.Parameters.PlatformScope = "default_cross_platform";
  // The wexo count of 1 is what makes cross_platform a required slot; tests set it to 0 to switch
  // the step off.
  p.Parameters.PlatformTargets = {{"veltrix", 2}, {"wexo", 1}};
  p.Focus.Topics = {"首页"};
  p.Focus.UserText = "看看首页\n和价格";
  p.Modules.Include = {"default"};
  p.Renderers = {"md", "html", "xlsx"};
  // Selects the second wording of the browser task, and with it the limit of one product per
  // reference when a reference is validated for its run.
  p.BrowserTaskVersion = 2;
  p.CreatedAt = "2026-12-17T00:00:00Z";
  return p;
}

// A valid product-mode plan without the Wexo step.
inline WorkflowPlan productPlan() {
  // Run id, title, stem, focus and renderers are inherited from the full plan, so a change there
  // reaches the product tests too.
  WorkflowPlan p = fullPlan();
  p.Mode = "product";
  p.CategoryDescription.clear();
  p.Parameters.Count = 1;
  p.Parameters.ProductURL = "https://shop.example.test/p/1.html";
  p.Parameters.PlatformScope = "veltrix_only";
  p.Parameters.RequestedPlatforms = {"veltrix"};
  p.Parameters.ExcludedPlatforms = {"wexo"};
  // The map is replaced as a whole, which leaves no wexo entry rather than one with the value 0.
  p.Parameters.PlatformTargets = {{"veltrix", 1}};
  return p;
}

// Makes a competitor; a caller that wants another role overwrites it. Two stores from here differ
// in name, domain and URL only, which is why report cells repeat values such as "耳机、耳机".
inline ReportStoreFacts store(const std::string& name, const std::string& domain) {
  ReportStoreFacts s;
  s.Role = "competitor";
  s.SupplierName = name;
  s.Domain = domain;
  s.StoreURL = "https://" + domain;
  s.MainProducts = "耳机";
  s.SelectionReason = "订单指数第 1";
  s.HomepageQuality = "完整";
  s.Homepage.FloorCount = 3;
  s.Homepage.TrustLayers = {"工厂认证"};
  return s;
}

// The own store comes last. Tests rely on this order: they take Stores[0] and Stores[1] as the
// competitors and erase the first two to get a run without any.
inline ReportFacts twoStoreFacts() {
  ReportFacts f;
  f.SchemaVersion = std::string(kReportFactsSchema);
  f.Stores = {store("甲电子", "a.example.test"), store("乙电子", "b.example.test")};
  ReportStoreFacts own = store("本店", "own.example.test");
  own.Role = "own";
  f.Stores.push_back(own);
  return f;
}

// The key metrics are split into a raw and a derived table, which the report side joins again.
// Tests erase or blank single entries to provoke refusals.
inline std::map<std::string, std::string> allFragments() {
  return {{"follow_up", "## 后续可选分析\n\n- 是否开启监控？\n"},
          {"key_metrics_raw", "| 店铺 | 指数 |\n|---|---|\n| 甲 | 1 |\n"},
          {"key_metrics_derived", "| 店铺 | 趋势 |\n|---|---|\n| 甲 | 升 |\n"},
          {"customer_profile", "| 画像 |\n|---|\n| 美国 |\n"},
          {"product_richness", "| 品类 |\n|---|\n| 耳机 |\n"},
          {"top_products", "| 商品 |\n|---|\n| T1 |\n"}};
}

class RunFixture : public test::OwnDirTest {
 protected:
  RunFixture() : OwnDirTest("wr") {}
  void SetUp() override {
    OwnDirTest::SetUp();
    // The canonical form needs an existing directory, so it comes after the base SetUp. It lets
    // tests compare returned paths with strings built from run_, even if the temporary directory
    // is reached through a symbolic link.
    base_ = fs::canonical(dir_);
    // Only names the directory. init() sets up the run; a test that skips it creates the directory
    // itself.
    run_ = base_ / "run";
  }

  void init(const WorkflowPlan& plan) {
    // Kept for the helpers of derived fixtures, which take their slot list and report plan from
    // here.
    plan_ = plan;
    const nlohmann::json scope = {{"category", plan.CategoryDescription}, {"count", plan.Parameters.Count}};
    auto state = InitializeCompetitorWorkflowRunContext(ctx::Context(), run_.string(), "分析蓝牙耳机竞品", scope,
                                                        nullptr, nullptr, plan);
    ASSERT_TRUE(state) << state.error().Text();
  }

  // Publishes a collect snapshot into the run holding `facts` and the
  // fragments given (a blank text is written as an empty file).
  void publish(const ReportFacts& facts, const std::map<std::string, std::string>& fragments = allFragments()) {
    AnalysisResult r;
    // The snapshot says benchmark whatever plan the run has, product plans included.
    r.Metadata.Mode = "benchmark";
    r.Metadata.CreatedAt = "2026-12-17T00:00:00Z";
    r.Coverage.Status = "complete";
    ArtifactReportHooks h;
    // The hooks capture facts and fragments by value, so they don't depend on the caller's
    // arguments staying alive.
    h.buildReportFacts = [facts](const AnalysisResult&) -> std::expected<AnyValue, errors::Error> {
      return reportFactsValue(facts);
    };
    h.fragmentPaths = [fragments](const std::string& dir, const AnyValue&) {
      std::map<std::string, std::string> out;
      // Must name the same relative layout as writeFragments below, which puts the files under the
      // staging directory.
      for (const auto& [id, text] : fragments) out[id] = dir + "/report_fragments/" + id + ".md";
      return out;
    };
    h.writeFragments = [fragments](const ctx::Context& c, const std::string& staging,
                                   const AnalysisResult&) -> std::expected<void, errors::Error> {
      for (const auto& [id, text] : fragments) {
        // Stops at the first failed write and hands its error on. Mode 0600 leaves the file to its
        // owner.
        if (auto w = writeFileAtomicContext(c, staging + "/report_fragments/" + id + ".md", text, 0600); !w) return w;
      }
      return {};
    };
    h.fragmentDescriptors = [](const std::string& dir, const std::map<std::string, std::string>& map,
                               const std::vector<ArtifactManifestFile>& files) {
      // Copies path, size and checksum into the entry type that reportFragmentDescriptors expects.
      std::vector<ReportFragmentManifestEntry> manifest;
      for (const ArtifactManifestFile& f : files) manifest.push_back({f.Path, f.Size, f.SHA256});
      return reportFragmentDescriptors(dir, map, manifest);
    };
    auto published = WriteArtifactsContext(ctx::Context(), run_.string(), std::move(r), h);
    ASSERT_TRUE(published) << published.error().Text();
  }

  fs::path internal(const std::string& name) const { return run_ / ".competitor-workflow" / name; }
  // The reference sits at the top of the run, while templates and notes live in the internal
  // directory.
  fs::path reference() const { return run_ / "wexo_reference_supplier.json"; }

  fs::path base_;
  fs::path run_;
  WorkflowPlan plan_;
};

}  // namespace sellbox::competitoranalysis::wrtest
