#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/hotproduct/delivery.hpp"

namespace sellbox::app::hotproduct {
namespace {

AnyValue dgAny(JSON v) { return std::make_shared<const JSON>(std::move(v)); }

Manifest dgFullManifest() {
  Manifest m;
  m.SchemaVersion = "skill-delivery-manifest/v1";
  m.Status = "blocked";
  m.BlockedReason = "no data";
  m.SubagentID = "skill-executor";
  m.SelectedSkill = "s";
  m.DeliveryDir = "/d";
  m.SummaryPath = "/d/s.md";
  m.Artifacts = {{"/d/a.xlsx", "xlsx", "user", "sum"}, {"/d/b.html", "html", "internal", ""}};
  m.Facts = {"f1", "f2"};
  m.Coverage.Status = "partial";
  m.Coverage.Sources = {{"platform:a", "ok", dgAny(3), ""}, {"platform:b", "missing", nullptr, "all"}};
  m.EvidenceRefs = {{"f1", "src", "r1", "fld"}};
  m.HotProductPlan = "/d/plan.json";
  m.NormalizedProducts = "/d/p.json";
  ManifestRun run;
  run.Platform = "a";
  run.Route = "r";
  run.SourceKind = "k";
  run.Status = "ok";
  run.TimeWindowRequested = "7d";
  run.TimeWindowSupported = true;
  run.ProductCount = dgAny(2.5);
  run.SourcePath = "sp";
  run.ExtractPath = "ep";
  run.ReportPath = "rp";
  run.HTMLPath = "hp";
  run.XLSXPath = "xp";
  run.CoverageMissing = "cm";
  m.PlatformRuns = {run, ManifestRun{}};
  m.GeneratedAt = "2024-05-01T00:00:00Z";
  return m;
}

TEST(HotProductGoldenTest, ManifestBytesFullAndMinimal) {
  EXPECT_EQ(encodeHotProductManifest(dgFullManifest()).dump(),
            R"({"schema_version":"skill-delivery-manifest/v1","status":"blocked","blocked_reason":"no data",)"
            R"("subagent_id":"skill-executor","selected_skill":"s","delivery_dir":"/d","summary_path":"/d/s.md",)"
            R"("artifacts":[{"path":"/d/a.xlsx","type":"xlsx","visibility":"user","summary":"sum"},)"
            R"({"path":"/d/b.html","type":"html","visibility":"internal"}],"facts":["f1","f2"],)"
            R"("coverage":{"status":"partial","sources":[{"name":"platform:a","status":"ok","records":3,"missing":""},)"
            R"({"name":"platform:b","status":"missing","records":null,"missing":"all"}]},)"
            R"("evidence_refs":[{"fact":"f1","source":"src","ref":"r1","field":"fld"}],)"
            R"("hot_product_plan":"/d/plan.json","normalized_products":"/d/p.json",)"
            R"("platform_runs":[{"platform":"a","route":"r","source_kind":"k","status":"ok",)"
            R"("time_window_requested":"7d","time_window_supported":true,"product_count":2.5,"source_path":"sp",)"
            R"("extract_path":"ep","report_path":"rp","html_path":"hp","xlsx_path":"xp","coverage_missing":"cm"},)"
            R"({"platform":"","source_kind":"","status":"","time_window_requested":"","time_window_supported":false,)"
            R"("product_count":null,"source_path":"","extract_path":"","report_path":"","html_path":"","xlsx_path":"",)"
            R"("coverage_missing":""}],"generated_at":"2024-05-01T00:00:00Z"})");
  EXPECT_EQ(encodeHotProductManifest(Manifest{}).dump(),
            R"({"schema_version":"","status":"","subagent_id":"","selected_skill":"","delivery_dir":"",)"
            R"("summary_path":"","artifacts":[],"facts":[],"coverage":{"status":"","sources":[]},"evidence_refs":[],)"
            R"("hot_product_plan":"","normalized_products":"","platform_runs":[]})");
  // What was written reads back to the same bytes.
  const JSON full = encodeHotProductManifest(dgFullManifest());
  auto back = decodeHotProductManifest(full);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(encodeHotProductManifest(*back), full);
}

TEST(HotProductGoldenTest, PlanReadsAndRefuses) {
  struct Case {
    const char* text;
    std::string want;  // the plan's compact summary, or the refusal
  };
  const auto show = [](const DeliveryPlan& p) {
    std::string out = p.SchemaVersion + "|" + p.SelectedSkill + "|" + p.Category + "|" + p.TimeWindowRequested + "|";
    for (const auto& s : p.RequestedPlatforms) out += s + ",";
    out += "|" + (p.DisplayProductCount ? p.DisplayProductCount->dump() : "-");
    out += "|" + (p.SupplierCount ? p.SupplierCount->dump() : "-") + "|" + p.BlockedReason;
    for (const auto& r : p.PlatformRuns) {
      out += "[" + r.Platform + "|" + r.Route + "|" + r.Reference + "|" +
             (r.Requested ? (*r.Requested ? "T" : "F") : "-") + "|" + r.TimeWindowRequested + "|" +
             (r.TimeWindowSupported ? (*r.TimeWindowSupported ? "T" : "F") : "-") + "|" + r.Status + "|" +
             r.SourceKind + "|" + r.SourcePath + r.ExtractPath + r.ReportPath + r.HTMLPath + r.XLSXPath + "|" +
             r.CoverageMissing + "|" + (r.ProductCount ? r.ProductCount->dump() : "-") +
             (r.OriginalProductCount ? r.OriginalProductCount->dump() : "-") +
             (r.DisplayProductCount ? r.DisplayProductCount->dump() : "-") + "]";
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"null", R"(|||||-|-|)"},
      {"{}", R"(|||||-|-|)"},
      {R"({"Schema_Version":"v","selected_skill":"s","category":"c","time_window_requested":"7d",)"
       R"("requested_platforms":["a",null,"b"],"display_product_count":3,"supplier_count":{"x":1},)"
       R"("blocked_reason":"br","extra":1,"platform_runs":[{"platform":"p","route":"r","reference":"ref",)"
       R"("requested":true,"time_window_requested":"1d","time_window_supported":false,"status":"ok",)"
       R"("source_kind":"k","source_path":"1","extract_path":"2","report_path":"3","html_path":"4","xlsx_path":"5",)"
       R"("coverage_missing":"cm","product_count":1,"original_product_count":"2","display_product_count":null},)"
       R"(null,{}]})",
       R"(v|s|c|7d|a,,b,|3|{"x":1}|br[p|r|ref|T|1d|F|ok|k|12345|cm|1"2"-][|||-||-|||||---][|||-||-|||||---])"},
      {R"({"selected_skill":null,"requested_platforms":null,"platform_runs":null,"supplier_count":null})",
       R"(|||||-|-|)"},
      {R"({"selected_skill":"a","SELECTED_SKILL":"b"})", R"(|b||||-|-|)"},
      {"[]", R"(cannot decode array into plan (want object))"},
      {"5", R"(cannot decode number into plan (want object))"},
      {R"({"category":1})", R"(cannot decode number into field plan.category (want string))"},
      {R"({"requested_platforms":"a"})", R"(cannot decode string into field plan.requested_platforms (want array))"},
      {R"({"requested_platforms":["a",2]})",
       R"(cannot decode number into field plan.requested_platforms[1] (want string))"},
      {R"({"platform_runs":{}})", R"(cannot decode object into field plan.platform_runs (want array))"},
      {R"({"platform_runs":[{},3]})", R"(cannot decode number into plan.platform_runs[1] (want object))"},
      {R"({"platform_runs":[{},{"requested":"yes"}]})",
       R"(cannot decode string into field plan.platform_runs[1].requested (want boolean))"},
      {R"({"platform_runs":[{"status":1}],"category":2})",
       R"(cannot decode number into field plan.category (want string))"},
      {R"({"blocked_reason":1,"platform_runs":[{"status":1}]})",
       R"(cannot decode number into field plan.blocked_reason (want string))"},
      {R"({"platform_runs":[{"time_window_supported":1,"platform":2}]})",
       R"(cannot decode number into field plan.platform_runs[0].platform (want string))"},
  };
  for (const auto& c : cases) {
    auto got = decodeHotProductPlan(JSON::parse(c.text));
    const std::string text = got ? show(*got) : got.error().Text();
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(HotProductGoldenTest, ManifestRefusals) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"[1]", R"(cannot decode array into manifest (want object))"},
      {R"({"status":true})", R"(cannot decode boolean into field manifest.status (want string))"},
      {R"({"artifacts":"x"})", R"(cannot decode string into field manifest.artifacts (want array))"},
      {R"({"artifacts":[null,"x"]})", R"(cannot decode string into manifest.artifacts[1] (want object))"},
      {R"({"artifacts":[{"summary":1}]})",
       R"(cannot decode number into field manifest.artifacts[0].summary (want string))"},
      {R"({"facts":[1]})", R"(cannot decode number into field manifest.facts[0] (want string))"},
      {R"({"coverage":[]})", R"(cannot decode array into field manifest.coverage (want object))"},
      {R"({"coverage":{"status":1}})", R"(cannot decode number into field manifest.coverage.status (want string))"},
      {R"({"coverage":{"sources":[{},{"name":1}]}})",
       R"(cannot decode number into field manifest.coverage.sources[1].name (want string))"},
      {R"({"coverage":{"sources":[7]}})", R"(cannot decode number into manifest.coverage.sources[0] (want object))"},
      {R"({"coverage":{"sources":{}}})", R"(cannot decode object into field manifest.coverage.sources (want array))"},
      {R"({"evidence_refs":[{"ref":[]}]})",
       R"(cannot decode array into field manifest.evidence_refs[0].ref (want string))"},
      {R"({"platform_runs":[{"time_window_supported":"no"}]})",
       R"(cannot decode string into field manifest.platform_runs[0].time_window_supported (want boolean))"},
      {R"({"generated_at":1,"status":2})", R"(cannot decode number into field manifest.status (want string))"},
      {R"({"coverage":{"sources":[{"name":1}]},"artifacts":[{"path":2}]})",
       R"(cannot decode number into field manifest.artifacts[0].path (want string))"},
      {R"({"Coverage":null,"coverage":{"status":"s","sources":null},"facts":null})",
       R"({"schema_version":"","status":"","subagent_id":"","selected_skill":"","delivery_dir":"","summary_path":"","artifacts":[],"facts":[],"coverage":{"status":"s","sources":[]},"evidence_refs":[],"hot_product_plan":"","normalized_products":"","platform_runs":[]})"},
  };
  for (const auto& [text, want] : cases) {
    auto got = decodeHotProductManifest(JSON::parse(text));
    const std::string out = got ? encodeHotProductManifest(*got).dump() : got.error().Text();
    EXPECT_EQ(out, want) << text;
  }
}

}  // namespace
}  // namespace sellbox::app::hotproduct
