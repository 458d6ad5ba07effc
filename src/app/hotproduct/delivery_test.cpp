#include "app/hotproduct/delivery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::hotproduct {
namespace {

namespace fs = std::filesystem;

TEST(HotProductNormalize, PlatformsSkillsKindsAndStatuses) {
  const std::vector<std::pair<std::string, std::string>> platforms = {
      {"platform:Amazon", "amazon"}, {"亚马逊", "amazon"},        {" AMAZON ", "amazon"},
      {"platform: amazon", " amazon"}, {"抖音小店", "tiktok"},    {"TikTok Shop", "tiktok"},
      {"ZEL", "veltrix"},            {"veltrix store", "veltrix"}, {"veltrix.com", "veltrix"},
      {"mercado", "mercado"},        {"卓运通", "droply"},          {"我的抖音号", "tiktok"},
      {"", ""},
  };
  for (const auto& [in, key] : platforms) EXPECT_EQ(normalizeHotProductPlatform(in), key) << in;
  EXPECT_TRUE(isSupportedHotProductPlatform("lazora"));
  EXPECT_FALSE(isSupportedHotProductPlatform(" amazon"));
  EXPECT_EQ(platformDisplayName("Veltrix"), "博易站");
  EXPECT_EQ(platformDisplayName(" mercado "), "mercado");

  EXPECT_EQ(normalizeSelectedHotProductSkill("agent:veltrix-hot-product-insight"), "veltrix-hot-product-insight");
  EXPECT_EQ(normalizeSelectedHotProductSkill("a:b: c"), " c");
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"Tool", "native"}, {"", "native"}, {"Search", "web_search"}, {"WebSearch", "web_search"}, {"RPA", "rpa"}}) {
    EXPECT_EQ(normalizeHotProductSourceKind(in), out) << in;
  }
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {" Success ", "completed"}, {"OK", "completed"}, {"Error", "failed"}, {"Cancelled", "cancelled"}, {"", ""}}) {
    EXPECT_EQ(normalizeHotProductRunStatus(in), out) << in;
  }
  DeliveryPlan plan;
  plan.RequestedPlatforms = {"Amazon", "亚马逊", "", "抖音", "mercado"};
  EXPECT_EQ(requestedHotProductPlatforms(plan), (std::vector<std::string>{"amazon", "tiktok", "mercado"}));
}

TEST(HotProductNormalize, CountsReasonsFactsAndLists) {
  using J = JSON;
  EXPECT_EQ(intFromAny(J(" 12 ")), 12);
  EXPECT_EQ(intFromAny(J(12.9)), 12);
  EXPECT_EQ(intFromAny(J(-3.9)), -3);
  EXPECT_EQ(intFromAny(J("-7")), -7);
  EXPECT_FALSE(intFromAny(J("twelve")).has_value());
  EXPECT_FALSE(intFromAny(J("1.5")).has_value());
  EXPECT_FALSE(intFromAny(J(true)).has_value());

  EXPECT_EQ(appendMissingReason("  ", "r"), "r");
  EXPECT_EQ(appendMissingReason(" a; r ", "r"), "a; r");
  EXPECT_EQ(appendMissingReason(" a ", "r"), "a; r");
  EXPECT_EQ(extractHotProductFact({"x: 1", "  category:  灯具 ", "category: later"}, "category"), "灯具");
  EXPECT_EQ(extractHotProductFact({"categoryx: 1"}, "category"), "");
  EXPECT_EQ(uniqueStrings({" a", "b", "a ", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(filterEmptyStrings({" a", "", "a"}), (std::vector<std::string>{"a", "a"}));
}

TEST(HotProductPaths, AbsoluteFileURLsAndLinks) {
  EXPECT_EQ(absPath(" rel/./x.html ", "/base"), "/base/rel/x.html");
  EXPECT_EQ(absPath("/abs/../y", "/base"), "/y");
  EXPECT_EQ(absPath("file:///srv/r.html", "/base"), "/srv/r.html");
  EXPECT_EQ(absPath("HTTPS://x/y", "/base"), "HTTPS://x/y");
  EXPECT_EQ(absPath("  ", "/base"), "");
  EXPECT_EQ(fileURL("C:\\r\\a.html"), "file://C:/r/a.html");
  EXPECT_EQ(fileURL("https://x"), "https://x");
  EXPECT_TRUE(sameHotProductPath("/a/b/../c", "/a/c/"));
}

TEST(HotProductPaths, OutputsStayInsideTheDeliveryDirectory) {
  strutil::ScopedTempDir tmp;
  const std::string dir = tmp.str() + "/out";
  fs::create_directories(dir);
  fs::create_directories(tmp.str() + "/elsewhere");
  fs::create_directory_symlink(tmp.str() + "/elsewhere", dir + "/escape");
  fs::create_symlink(dir + "/loop", dir + "/loop");

  auto inside = resolveHotProductOutputPath("sub/new/m.json", dir);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, dir + "/sub/new/m.json");
  EXPECT_EQ(*resolveHotProductOutputPath(" ", dir), "");

  struct Case {
    std::string path;
    bool defaultHint;
  };
  for (const Case& c : {Case{"../manifest.json", true}, Case{tmp.str() + "/elsewhere/m.json", true},
                        Case{"escape/m.json", true}, Case{"loop", false}}) {
    auto r = resolveHotProductOutputPath(c.path, dir);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(errors::ReasonOf(r.error()), "path_invalid");
    EXPECT_EQ(errors::ExitCode(r.error()), 30);
    const bool isDefault =
        errors::HintOf(r.error()) == "Use a path without .. or symlinks that resolve outside --delivery-dir.";
    EXPECT_EQ(isDefault, c.defaultHint) << c.path << ": " << errors::HintOf(r.error());
  }
  auto loop = canonicalPath(dir + "/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "too many symlinks resolving \"" + dir + "/loop\"");
  EXPECT_EQ(errors::MessageOf(outputEscapeError("a\"b")),
            "hot-product output path \"a\\\"b\" escapes the delivery directory");
}

TEST(HotProductPaths, OptionResolution) {
  strutil::ScopedTempDir tmp;
  const std::string dir = tmp.str() + "/out";
  DeliveryOptions given = defaultHotProductDeliveryOptions();
  given.DeliveryDir = dir;
  given.PlanPath = "plan.json";
  auto missing = resolveHotProductDeliveryOptions(given, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Find()->Subreason, "input_file_unreadable");
  EXPECT_EQ(errors::HintOf(missing.error()),
            "write " + dir +
                "/plan.json first (hot-product workflow Step 1: create hot_product_plan.json "
                "before finalize/verify)");
  EXPECT_TRUE(fs::is_directory(dir));  // finalize creates the delivery directory

  strutil::WriteTestFile(dir + "/plan.json", "{}");
  given.SummaryPath = "r.html";
  auto ok = resolveHotProductDeliveryOptions(given, true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->PlanPath, dir + "/plan.json");
  EXPECT_EQ(ok->ManifestPath, dir + "/manifest.json");
  EXPECT_EQ(ok->DirectAnswerPath, dir + "/direct_answer.md");
  EXPECT_EQ(ok->SummaryPath, dir + "/r.html");

  given.PlanPath = "  ";
  auto blank = resolveHotProductDeliveryOptions(given, false);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(errors::ReasonOf(blank.error()), "missing_required_parameter");
  EXPECT_EQ(errors::ExitCode(blank.error()), 33);

  given.PlanPath = "plan.json";
  given.DeliveryDir = tmp.str() + "/absent";
  EXPECT_FALSE(resolveHotProductDeliveryOptions(given, false).has_value());
  EXPECT_FALSE(fs::exists(tmp.str() + "/absent"));  // verify creates nothing
}

TEST(HotProductFiles, ReadersAndWriters) {
  strutil::ScopedTempDir tmp;
  const std::string d = tmp.str();
  strutil::WriteTestFile(d + "/p1.json", R"({"schema_version":"hot-product-plan/v2"})");
  auto v2 = readHotProductPlanFile(d + "/p1.json");
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(errors::MessageOf(v2.error()), "unsupported hot-product plan schema");
  EXPECT_EQ(errors::HintOf(v2.error()), "hot-product-plan/v2");

  strutil::WriteTestFile(d + "/p2.json", R"({"Selected_Skill":"x:veltrix-hot-product-insight","platform_runs":[
      {"platform":"amazon","requested":false,"product_count":3}],"requested_platforms":"amazon"})");
  auto wrongKind = readHotProductPlanFile(d + "/p2.json");
  ASSERT_FALSE(wrongKind.has_value());
  EXPECT_EQ(errors::ReasonOf(wrongKind.error()), "invalid_data");
  EXPECT_EQ(errors::MessageOf(wrongKind.error()), "invalid JSON: " + d + "/p2.json");

  strutil::WriteTestFile(d + "/p3.json", "\xEF\xBB\xBF{\"platform_runs\":[{\"requested\":false,\"product_count\":3}]}");
  auto plan = readHotProductPlanFile(d + "/p3.json");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->SelectedSkill, "veltrix-hot-product-insight");
  ASSERT_EQ(plan->PlatformRuns.size(), 1u);
  EXPECT_EQ(plan->PlatformRuns[0].Requested, false);
  EXPECT_EQ(plan->PlatformRuns[0].ProductCount->get<double>(), 3.0);

  strutil::WriteTestFile(d + "/body.md", " \n\n  ");
  auto body = readHotProductSummaryBody(d + "/body.md");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->body, "");
  EXPECT_EQ(body->warnings, (std::vector<std::string>{"summary body is empty; using safe fallback direct answer"}));
  const auto none = readHotProductSummaryBody(d + "/none.md");
  EXPECT_EQ(none.error().Find()->Subreason, "input_file_unreadable");

  ASSERT_TRUE(writeHotProductTextAtomic(d + "/new/a.md", "").has_value());
  EXPECT_EQ(strutil::ReadTestFile(d + "/new/a.md"), "\n");
  ASSERT_TRUE(writeHotProductTextAtomic(d + "/new/a.md", "x\n").has_value());
  EXPECT_EQ(strutil::ReadTestFile(d + "/new/a.md"), "x\n");
  ASSERT_TRUE(writeHotProductJSONAtomic(d + "/j/m.json", JSON{{"k", "<&>"}}).has_value());
  EXPECT_EQ(strutil::ReadTestFile(d + "/j/m.json"), "{\n  \"k\": \"\\u003c\\u0026\\u003e\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat((d + "/j/m.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d + "/j")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
}

TEST(HotProductFiles, ManifestRoundTripKeepsFieldOrder) {
  Manifest m;
  m.SchemaVersion = "skill-delivery-manifest/v1";
  m.Status = "partial";
  m.PlatformRuns.push_back({});
  m.PlatformRuns[0].Platform = "amazon";
  m.PlatformRuns[0].ProductCount = std::make_shared<const JSON>(5);
  m.Coverage.Sources.push_back({"platform:amazon", "partial", nullptr, ""});
  const JSON j = encodeHotProductManifest(m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "status", "subagent_id", "selected_skill",
                                            "delivery_dir", "summary_path", "artifacts", "facts", "coverage",
                                            "evidence_refs", "hot_product_plan", "normalized_products",
                                            "platform_runs"}));
  EXPECT_TRUE(j["coverage"]["sources"][0]["records"].is_null());
  EXPECT_TRUE(j["evidence_refs"].is_array());
  EXPECT_FALSE(j["platform_runs"][0].contains("route"));
  auto back = decodeHotProductManifest(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->PlatformRuns[0].Platform, "amazon");
  EXPECT_EQ(encodeHotProductManifest(*back), j);
}

}  // namespace
}  // namespace sellbox::app::hotproduct
