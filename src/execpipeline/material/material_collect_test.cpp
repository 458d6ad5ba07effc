#include "execpipeline/material/material_collect.hpp"

#include <gtest/gtest.h>

#include "errors/test_support.hpp"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "docs/package/zip.hpp"
#include "docs/readers/ooxml.hpp"
#include "errors/reasons.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "strutil/concurrency_gauge.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work_ / "result"); }
  // Binary mode keeps byte order marks and zero bytes as given. The stream is a temporary, so the
  // file is closed, and its content flushed, before the next statement reads it.
  void write(const std::string& rel, const std::string& text) { std::ofstream(work_ / rel, std::ios::binary) << text; }
  // Throws when the step stored no output or stored another type, which fails the test instead of
  // comparing a default value.
  Json output(const FlowState& s) { return std::any_cast<Json>(s.Values->at("_output")); }

  testsupport::RestoreOnExit<ProbeURLFunc> savedProbe_{probeURLReachable()};
  testsupport::RestoreOnExit<ProxyCall> savedCall_{CallMCPProxy()};
  testsupport::RestoreOnExit<ProxyWrite> savedWrite_{CallMCPProxyNoRetry()};
  strutil::ScopedTempDir tmp_{"material_collect"};
  // Must stay below tmp_: members are initialised in declaration order, and this one reads
  // tmp_.path().
  fs::path work_ = tmp_.path();
};

TEST_F(CollectTest, PruningProbesEightAtATimeAndRewritesTheList) {
  strutil::ConcurrencyGauge gauge(8);
  probeURLReachable() = [&](const ctx::Context&, const std::string& url) -> std::expected<bool, errors::Error> {
    gauge.enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a surplus probe would join meanwhile
    gauge.leave();
    // The two bad answers differ: false means the link was refused and is pruned, while an error
    // means the probe itself failed and the link is kept with a warning.
    if (url.ends_with("/gone")) return false;
    if (url.ends_with("/busy")) return std::unexpected(errors::New("HTTP 503"));
    return true;
  };
  // Thirty entries, with the same refused link at 3 and 9 and a failing probe at 7, so 30 - 2 = 28
  // must remain.
  Json links = Json::array();
  for (int i = 0; i < 30; ++i) links.push_back("https://cdn/" + std::to_string(i));
  links[3] = "https://cdn/gone";
  links[7] = "https://cdn/busy";
  links[9] = "https://cdn/gone";  // every copy of a refused link goes
  write("result/image_list.json", links.dump());

  FlowState state;
  ::testing::internal::CaptureStderr();
  auto ran = validateAndPruneRemoteImageList(ctx::Context::Background(), state,
                                             (work_ / "result/image_list.json").string(), "image_list.json");
  std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(gauge.peak(), 8);
  Json kept = links;
  // The higher index goes first. Erasing 3 first would move the second refused link from 9 to 8,
  // and the wrong entry would be dropped.
  kept.erase(9);
  kept.erase(3);
  EXPECT_EQ(strutil::ReadTestFile(work_ / "result/image_list.json"), kept.dump(2) + "\n");
  struct stat st;
  ASSERT_EQ(::stat((work_ / "result/image_list.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The count is by entry, not by distinct link, so the repeated address is reported twice.
  EXPECT_NE(warnings.find("WARN: image_list.json 删除 2 条不可达 CDN 链接 (保留 28 条): https://cdn/gone, https://cdn/gone\n"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("WARN: image_list.json 中 1 条 URL 探测异常(网络/5xx),按可达处理: https://cdn/busy (HTTP 503)\n"),
            std::string::npos);
}

TEST_F(CollectTest, PruningLeavesFailedProbesAndMissingFilesAlone) {
  probeURLReachable() = [](const ctx::Context&, const std::string&) -> std::expected<bool, errors::Error> {
    return std::unexpected(errors::New("timeout"));
  };
  const std::string list = R"(["https://a","https://b"])";
  write("result/pdf_pages.json", list);
  FlowState state;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(validateAndPruneRemoteImageList(ctx::Context::Background(), state,
                                              (work_ / "result/pdf_pages.json").string(), "pdf_pages.json"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("pdf_pages.json 中 2 条 URL 探测异常"), std::string::npos);
  // The list is compared in its compact form. A rewrite would have indented it, so equality shows
  // that the file was left alone when nothing was pruned.
  EXPECT_EQ(strutil::ReadTestFile(work_ / "result/pdf_pages.json"), list);
  EXPECT_TRUE(validateAndPruneRemoteImageList(ctx::Context::Background(), state,
                                              (work_ / "result/absent.json").string(), "pdf_pages.json"));
}

TEST_F(CollectTest, SeedingWritesTheFileQueryAndThePlan) {
  // The mark, the blank lines and the outer spaces must all go, while the space inside "red pump"
  // stays.
  write("q.txt", "\xEF\xBB\xBF\n  red pump \n\n");
  FlowState state;
  // Both query parameters are given to show that the file wins over the inline text, and the
  // trailing slash must be gone from the stored work_dir.
  state.Params = Json{{"work_dir", work_.string() + "/"},
                      {"user_query", "ignored"},
                      {"user_query_file", (work_ / "q.txt").string()},
                      {"decoration_plan", "minimal"}};
  ASSERT_TRUE(stepSeedResultInputs(ctx::Context::Background(), state));
  EXPECT_EQ(state.GetString("work_dir"), work_.string());
  EXPECT_EQ(strutil::ReadTestFile(work_ / "result/user_query.json"), R"({"user_query":"red pump"})");
  EXPECT_EQ(strutil::ReadTestFile(work_ / "result/decoration_plan.json"), R"({"decorationPlan":"minimal"})");

  struct Case {
    Json params;
    std::string message;
  } halts[] = {
      {{{"work_dir", work_.string()}, {"decoration_plan", "Premium"}}, "decoration-plan 非法: \"Premium\""},
      {{{"decoration_plan", "none"}}, "缺少 work_dir 参数"},
  };
  // A halt fails the step and also leaves its message in the output value, so both are checked.
  for (const Case& c : halts) {
    FlowState s;
    s.Params = c.params;
    auto ran = stepSeedResultInputs(ctx::Context::Background(), s);
    ASSERT_FALSE(ran) << c.message;
    EXPECT_EQ(output(s).at("message"), c.message);
  }
  // A query file that is not there is the caller's missing input, not a halt.
  FlowState absent;
  absent.Params = Json{{"work_dir", work_.string()}, {"user_query_file", "/nonexistent/q.txt"}};
  auto refused = stepSeedResultInputs(ctx::Context::Background(), absent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::ReasonOf(refused.error()), "invalid_parameter_value") << refused.error().Text();
}

TEST_F(CollectTest, ArchivesHoldTheirEntriesInOrderWithoutTimes) {
  // Eight files are written but six are packed: pdf_pages_local.json and other.json must stay out,
  // and the archive order is fixed rather than the order of writing.
  for (const char* name : {"template.json", "user_query.json", "pdf_pages.json", "decoration_plan.json",
                           "image_list.json", "extracted_texts.json", "pdf_pages_local.json", "other.json"}) {
    write(std::string("result/") + name, std::string("{\"f\":\"") + name + "\"}");
  }
  // UTF-16 with a mark is packed as UTF-8.
  write("result/extracted_texts.json", std::string("\xFF\xFE[\0]\0", 6));
  auto bytes = packProductMaterialResult((work_ / "result").string());
  ASSERT_TRUE(bytes) << bytes.error().Text();
  auto zip = docs::ZipArchive::Open(*bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->Names(), (std::vector<std::string>{"extracted_texts.json", "image_list.json", "decoration_plan.json",
                                                     "pdf_pages.json", "user_query.json", "template.json"}));
  // FF FE marks little-endian UTF-16, and 5B 00 5D 00 are the two brackets, so six bytes become
  // the two characters "[]".
  EXPECT_EQ(docs::readZipEntry(*zip, "extracted_texts.json"), "[]");
  // The DOS time and date of the first local header: 1980-01-01 00:00.
  EXPECT_EQ(bytes->substr(10, 4), std::string("\0\0\x21\0", 4));

  fs::remove(work_ / "result/image_list.json");
  auto missing = packProductMaterialResult((work_ / "result").string());
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // One absent member fails the whole archive, and the message names it.
  EXPECT_EQ(missing.error().Text().rfind("add image_list.json: ", 0), 0u) << missing.error().Text();

  write("Xmerge_patch.json", R"({"schema_version":"1"})");
  auto patch = packMergePatch((work_ / "Xmerge_patch.json").string());
  ASSERT_TRUE(patch);
  auto patchZip = docs::ZipArchive::Open(*patch);
  ASSERT_TRUE(patchZip);
  // The entry name is fixed, so the prefix of the source file name does not reach the archive.
  EXPECT_EQ(patchZip->Names(), std::vector<std::string>{"merge_patch/merge_patch.json"});
}

TEST_F(CollectTest, PatchUploadConsumesThePatchOnlyOnSuccess) {
  write("a_merge_patch.json", "{}");
  FlowState state;
  state.Params = Json{{"work_dir", work_.string()}};
  // Has to run before the upload step, since it finds the patch in the work directory and records
  // its path as patch_file.
  ASSERT_TRUE(stepValidatePatchWorkDir(ctx::Context::Background(), state));
  const std::string patch = (work_ / "a_merge_patch.json").string();
  EXPECT_EQ(state.GetString("patch_file"), patch);

  // The upload is a write: it leaves by the claimed single attempt.
  CallMCPProxyNoRetry() = testsupport::WriteTransport(
      [](const ctx::Context&, std::string_view, const Json&) -> std::expected<std::string, errors::Error> {
        return std::unexpected(
            errors::NewAPI("connection refused", {errors::WithReason(errors::reasons::kGatewayUnreachable)}));
      });
  auto failed = stepPackAndUploadPatch(ctx::Context::Background(), state);
  ASSERT_FALSE(failed);
  // The step reports its own reason in place of the gateway reason given by the transport.
  EXPECT_EQ(failed.error().Find()->Reason, "obx_upload_failed");
  EXPECT_TRUE(fs::exists(patch));

  CallMCPProxyNoRetry() = testsupport::WriteTransport(
      [](const ctx::Context&, std::string_view, const Json&) -> std::expected<std::string, errors::Error> {
        return std::string(R"({"url":"https://obx/p.zip"})");
      });
  // The same state is used again after the failure: the patch is still on disk and patch_file
  // still points to it, so a second try needs no new validation.
  ASSERT_TRUE(stepPackAndUploadPatch(ctx::Context::Background(), state));
  EXPECT_FALSE(fs::exists(patch));
  EXPECT_EQ(state.GetString("obx_url"), "https://obx/p.zip");
}

}  // namespace
}  // namespace sellbox::execpipeline
