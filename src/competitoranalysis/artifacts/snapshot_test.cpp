// Tests of collect snapshots: a synthetic result published into a fresh per-test directory with report hooks
// standing in for the report code (one fact table, one fragment). They pin that loaders refuse any snapshot not
// as its manifest lists it, and that a cancelled or killed publisher never leaves a half snapshot current.
#include "competitoranalysis/artifacts/snapshot.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/test_files.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Builds the same small result on each call, so a test can publish one copy and compare it with
// another. It sets no run ID, fingerprint or report facts: the publisher has to supply the first
// two, and the facts come from the builder hook unless a test fills them in.
AnalysisResult syntheticResult() {
  AnalysisResult r;
  r.Metadata.Mode = "store";
  r.Metadata.Keyword = "蓝牙耳机";
  r.Metadata.CreatedAt = "2026-12-17T00:00:00Z";
  StoreBenchmark s;
  s.Profile.SupplierName = "深圳某电子";
  s.Profile.StoreURL = "https://acme.example.test";
  s.BenchmarkScore.Score = 72.5;
  s.Status.Status = "ok";
  r.Stores.push_back(s);
  Product p;
  p.Title = "=cmd";
  p.ProductURL = "https://acme.example.test/p/1.html";
  r.Products.push_back(p);
  r.Recommendations.push_back({"P1", "主图", "证据", "行动"});
  r.Coverage.Status = "complete";
  return r;
}

// Report hooks standing in for the report code: facts with one fact table
// and one fragment.
ArtifactReportHooks testHooks() {
  ArtifactReportHooks h;
  // The one table has one row and one note, so 买家画像 is the fact sheet these hooks produce: title,
  // header, row and note make its four rows.
  h.buildReportFacts = [](const AnalysisResult&) -> std::expected<AnyValue, errors::Error> {
    return std::make_shared<const nlohmann::json>(nlohmann::json::parse(R"({
      "schema_version": "competitor_analysis_report_facts/v7",
      "tables": {"customer_profile": {"headers": ["店铺", "买家数"], "rows": [["A", 3]], "notes": ["按店铺统计"]}}})"));
  };
  h.fragmentPaths = [](const std::string& dir, const AnyValue&) {
    return std::map<std::string, std::string>{{"follow_up", dir + "/report_fragments/follow_up.md"}};
  };
  h.writeFragments = [](const ctx::Context& c, const std::string& staging, const AnalysisResult&) {
    // Writes below staging because the snapshot is still being assembled. The part below the
    // directory must equal the one in fragmentPaths, or no descriptor is found. Mode 0600 is what
    // the permission check over the manifest files expects.
    return writeFileAtomicContext(c, staging + "/report_fragments/follow_up.md", "# 跟进\n", 0600);
  };
  h.fragmentDescriptors = [](const std::string& dir, const std::map<std::string, std::string>& map,
                             const std::vector<ArtifactManifestFile>& files)
      -> std::expected<std::vector<ReportFragmentDescriptor>, errors::Error> {
    std::vector<ReportFragmentDescriptor> out;
    // Joins each fragment path with the manifest entry of the same file to take over its size and
    // hash. With dir "/s", the entry "report_fragments/follow_up.md" becomes
    // "/s/report_fragments/follow_up.md" and matches. A fragment without an entry yields no
    // descriptor instead of an error, which is why the first test checks the index size.
    for (const auto& [id, path] : map) {
      for (const auto& f : files) {
        if (dir + "/" + f.Path == path) out.push_back({id, path, {"follow up"}, f.Size, f.SHA256});
      }
    }
    return out;
  };
  return h;
}

// The output directory is left for the publication to make.
class ArtifactSnapshotTest : public test::OwnDirTest {
 protected:
  ArtifactSnapshotTest() : OwnDirTest("snap", false) {}
  // Publishes into the test's directory under a context that nothing cancels. The default
  // arguments give the plain run; a test passes a probe to act at a named step of the publication.
  std::expected<CollectSummary, errors::Error> publish(AnalysisResult r = syntheticResult(),
                                                       const ArtifactPublishProbe& probe = {}) {
    return WriteArtifactsContext(ctx::Context(), dir_.string(), std::move(r), testHooks(), probe);
  }
  fs::path ws() const { return dir_ / ".competitor-analysis"; }
};

TEST_F(ArtifactSnapshotTest, PublishesAVerifiedSnapshotWithItsWorkbook) {
  auto summary = publish();
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_THAT(summary->RunID, MatchesRegex("run_[0-9a-f]{32}"));
  EXPECT_THAT(summary->InputFingerprint, MatchesRegex("[0-9a-f]{64}"));
  // Cuts off the four characters of "run_". The directory name is a slug of the run ID followed by
  // the token, so a generated ID shows its token twice: "run_T" leads to "run-T-T".
  const std::string token = summary->RunID.substr(4);
  EXPECT_EQ(summary->SnapshotPath, (ws() / "runs" / ("run-" + token + "-" + token)).string());
  EXPECT_EQ(summary->CurrentManifestPath, (ws() / "current.json").string());
  EXPECT_EQ(summary->ExcelPath, summary->SnapshotPath + "/data.xlsx");
  EXPECT_TRUE(summary->ExcelStatus.OK);
  ASSERT_EQ(summary->ReportFragmentIndex.size(), 1u);
  EXPECT_EQ(summary->ReportFragmentIndex[0].ID, "follow_up");
  EXPECT_TRUE(summary->CollectionWarnings.empty());
  EXPECT_TRUE(fs::is_empty(ws() / "staging"));
  EXPECT_FALSE(fs::exists(ws() / "write.lock"));

  // The data file carries the identity; the manifest is current.json's copy.
  const auto data = nlohmann::json::parse(strutil::ReadTestFile(summary->DataPath));
  EXPECT_EQ(data["metadata"]["run_id"], summary->RunID);
  EXPECT_EQ(data["metadata"]["input_fingerprint"], summary->InputFingerprint);
  EXPECT_FALSE(data.contains("report_facts"));
  EXPECT_EQ(strutil::ReadTestFile(ws() / "current.json"), strutil::ReadTestFile(fs::path(summary->SnapshotPath) / "manifest.json"));
  // The fingerprint is that of the compact result without identity.
  AnalysisResult plain = syntheticResult();
  jsonstrict::EncodeOptions compact;
  compact.escape_html = true;
  // The expected hash is recomputed from a fresh result, so the publisher must take the
  // fingerprint before it fills in the generated run ID; otherwise equal inputs would get a
  // different value on each run.
  EXPECT_EQ(summary->InputFingerprint, strutil::SHA256Hex(jsonstrict::Encode(nlohmann::ordered_json(plain), compact)));

  auto snap = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), testHooks());
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->SnapshotPath, summary->SnapshotPath);
  EXPECT_EQ(snap->Manifest.Artifacts.Excel, "data.xlsx");
  std::vector<std::string> paths;
  for (const auto& f : snap->Manifest.Files) paths.push_back(f.Path);
  // ElementsAre fixes the order as well as the names: the list is sorted, a rule that manifest
  // validation enforces. The manifest does not list itself.
  EXPECT_THAT(paths, ElementsAre("artifacts_status.json", "data.xlsx", "report_facts.json",
                                 "report_fragments/follow_up.md", "veltrix_competitor_analysis_data.json",
                                 "veltrix_product_details.csv", "veltrix_store_benchmarks.csv"));
  EXPECT_EQ(snap->ReportFragments.at("follow_up"), summary->SnapshotPath + "/report_fragments/follow_up.md");
  EXPECT_EQ(snap->Statuses.Excel.Path, summary->ExcelPath);
  for (const auto& f : snap->Manifest.Files) {
    // The mask drops bits outside the owner, group and other permissions; what remains must be
    // exactly owner read and write.
    EXPECT_EQ(fs::status(fs::path(summary->SnapshotPath) / f.Path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << f.Path;
  }
  auto at = LoadArtifactSnapshotAtContext(ctx::Context(), dir_.string(), summary->SnapshotPath, testHooks());
  ASSERT_TRUE(at) << at.error().Text();

  auto sheets = xlsx::ReadWorkbook(strutil::ReadTestFile(snap->ExcelPath));
  ASSERT_TRUE(sheets) << sheets.error().Text();
  std::vector<std::string> names;
  for (const auto& s : *sheets) names.push_back(s.name);
  // The order of the sheets is fixed. 关键经营指标 and 商品丰富度 are absent because the facts hold no table
  // for them.
  EXPECT_THAT(names, ElementsAre("摘要", "标杆店铺清单", "买家画像", "店铺首页装修深拆", "代表商品Listing深拆", "行动建议"));
  EXPECT_THAT((*sheets)[2].rows, ElementsAre(ElementsAre("买家画像对标"), ElementsAre("店铺", "买家数"),
                                             ElementsAre("A", "3"), ElementsAre("口径说明", "按店铺统计")));
  EXPECT_EQ((*sheets)[1].rows.at(1).at(0), "深圳某电子");
  // Row 0 is the header and column 11, counted from zero, is 采集状态; the status "ok" shows there as
  // its Chinese label.
  EXPECT_EQ((*sheets)[1].rows.at(1).at(11), "已采集");
}

TEST_F(ArtifactSnapshotTest, ASecondRunKeepsTheFirstAndBecomesCurrent) {
  AnalysisResult named = syntheticResult();
  named.Metadata.RunID = "Run 2026/12";
  named.Metadata.InputFingerprint = std::string(64, 'a');
  auto first = publish(named);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->RunID, "Run 2026/12");
  // The summary keeps the given ID verbatim, but the directory name uses a slug: lower case, with
  // the space and the slash turned into hyphens, so the slash does not add a path level. The token
  // of 32 hex digits follows.
  EXPECT_THAT(first->SnapshotPath, MatchesRegex(".*/runs/run-2026-12-[0-9a-f]{32}"));
  AnalysisResult partial = syntheticResult();
  // One complete, one partial, one failed and none missing add up to the three required. Partial
  // coverage gives a warning with these counts, and the run is still published.
  partial.Coverage = {3, 3, 1, 1, 1, 0, "partial"};
  auto second = publish(partial);
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::exists(first->SnapshotPath));
  EXPECT_THAT(second->CollectionWarnings,
              ElementsAre("collection_coverage_partial: complete=1 partial=1 failed=1 missing=0 required=3"));
  auto current = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), testHooks());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->SnapshotPath, second->SnapshotPath);
  EXPECT_TRUE(LoadArtifactSnapshotAtContext(ctx::Context(), dir_.string(), first->SnapshotPath, testHooks()));
}

// Damages the published snapshot in one way at a time, checks the exact refusal and restores it.
// The restores matter: a leftover fault could answer for the next case.
TEST_F(ArtifactSnapshotTest, LoadersRefuseAnySnapshotThatIsNotAsListed) {
  auto summary = publish();
  ASSERT_TRUE(summary);
  const fs::path snap = summary->SnapshotPath;
  const fs::path csv = snap / "veltrix_product_details.csv";
  const std::string original = strutil::ReadTestFile(csv);
  // Loads by way of current.json and by explicit path and expects the same outcome from both, so
  // each fault checked through it is put to the two loaders at once. Returns "loaded" or the
  // shared error text.
  auto loadErr = [&] {
    auto a = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), testHooks());
    auto b = LoadArtifactSnapshotAtContext(ctx::Context(), dir_.string(), snap.string(), testHooks());
    EXPECT_EQ(a.has_value(), b.has_value());
    if (a || b) return std::string("loaded");
    EXPECT_EQ(a.error().Text(), b.error().Text());
    return a.error().Text();
  };
  fs::permissions(csv, fs::perms::owner_write, fs::perm_options::add);
  std::string changed = original;
  // Keeps the length, so the size check passes and the hash has to catch the change.
  changed.back() = 'X';
  strutil::WriteTestFile(csv, changed);
  EXPECT_EQ(loadErr(), "artifact file SHA-256 mismatch for veltrix_product_details.csv");
  // One byte less changes the hash too; the expected text shows that the size is the fault
  // reported.
  strutil::WriteTestFile(csv, original.substr(0, original.size() - 1));
  EXPECT_EQ(loadErr(), fmt::format("artifact file size mismatch for veltrix_product_details.csv: got {}, want {}",
                                   original.size() - 1, original.size()));
  strutil::WriteTestFile(csv, original);
  EXPECT_EQ(loadErr(), "loaded");
  strutil::WriteTestFile(snap / "extra.txt", "x");
  EXPECT_EQ(loadErr(), "unlisted artifact snapshot file extra.txt");
  fs::remove(snap / "extra.txt");
  fs::rename(csv, snap / "moved.csv");
  // The link leads to a file with the right bytes, so size and hash would match if it were
  // followed; the refusal rests on the kind of file. moved.csv is unlisted as well, but the link
  // is the fault reported.
  fs::create_symlink(snap / "moved.csv", csv);
  EXPECT_EQ(loadErr(), "artifact file is not regular: veltrix_product_details.csv");
  fs::remove(csv);
  fs::rename(snap / "moved.csv", csv);
  EXPECT_EQ(loadErr(), "loaded");

  auto current = nlohmann::ordered_json::parse(strutil::ReadTestFile(ws() / "current.json"));
  // Alters the workspace copy of the manifest while the copy inside the snapshot keeps its date.
  // The loader that starts from current.json compares the two, so it refuses although no listed
  // file has changed.
  current["created_at"] = "2000-01-01T00:00:00Z";
  strutil::WriteTestFile(ws() / "current.json", current.dump());
  auto selected = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), testHooks());
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().Text(), "selected and snapshot artifact manifests do not match");

  // A snapshot of another output directory.
  const fs::path other = dir_ / "other";
  AnalysisResult r = syntheticResult();
  ASSERT_TRUE(WriteArtifactsContext(ctx::Context(), other.string(), r, testHooks()));
  auto foreign = LoadArtifactSnapshotAtContext(ctx::Context(), other.string(), snap.string(), testHooks());
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().Text(), HasSubstr("does not match manifest path"));
}

TEST_F(ArtifactSnapshotTest, ManifestValidationRules) {
  auto summary = publish();
  ASSERT_TRUE(summary);
  auto base = decodeArtifactManifest(strutil::ReadTestFile(ws() / "current.json"));
  ASSERT_TRUE(base);
  ASSERT_FALSE(validateArtifactManifest(*base));
  // The texts also pin which check answers when two could. The inserted manifest.json lands after
  // report_facts.json and so is out of order too, yet the ownership message is expected; a copied
  // neighbour is reported as a duplicate, not as bad sorting. In the hash case a single upper-case
  // digit is enough to be refused.
  struct Case {
    std::function<void(ArtifactManifest&)> edit;
    std::string text;
  } cases[] = {
      {[](ArtifactManifest& m) { m.SchemaVersion = 2; }, "unsupported schema_version 2"},
      {[](ArtifactManifest& m) { m.Owner = "x"; }, "unexpected owner \"x\""},
      {[](ArtifactManifest& m) { m.RunID.clear(); }, "run_id and input_fingerprint are required"},
      {[](ArtifactManifest& m) { m.Snapshot = "runs/a/b"; }, "invalid snapshot path \"runs/a/b\""},
      {[](ArtifactManifest& m) { m.Snapshot = "runs/.."; },
       "invalid snapshot path: path must be a clean relative slash-separated path"},
      {[](ArtifactManifest& m) { m.Artifacts.Excel = "x.xlsx"; }, "manifest Excel alias does not match schema"},
      {[](ArtifactManifest& m) { m.Files[0].SHA256[0] = 'A'; },
       "artifact file \"artifacts_status.json\" has invalid SHA-256"},
      {[](ArtifactManifest& m) { m.Files.insert(m.Files.begin() + 3, {"manifest.json", 1, std::string(64, '0')}); },
       "internal ownership file cannot appear in artifact file list: manifest.json"},
      {[](ArtifactManifest& m) { m.Files.insert(m.Files.begin() + 1, m.Files[0]); },
       "duplicate artifact file \"artifacts_status.json\""},
      {[](ArtifactManifest& m) { std::swap(m.Files[0], m.Files[1]); }, "artifact file list is not strictly sorted"},
      {[](ArtifactManifest& m) { m.Files[0].Path = "a/../b"; },
       "invalid manifest file path \"a/../b\": path must be a clean relative slash-separated path"},
      {[](ArtifactManifest& m) {
         // Takes out the entry while the alias stays, so the alias names a file that is absent
         // from the list.
         std::erase_if(m.Files, [](const auto& f) { return f.Path == "veltrix_competitor_analysis_data.json"; });
       },
       "artifact alias \"veltrix_competitor_analysis_data.json\" is missing from file list"},
  };
  for (const auto& c : cases) {
    ArtifactManifest m = *base;
    c.edit(m);
    EXPECT_EQ(validateArtifactManifest(m).Text(), c.text);
  }
}

TEST_F(ArtifactSnapshotTest, ReportFactsComeFromTheResultOrTheHooks) {
  // Facts the result carries are used as they stand; the encoder keeps the
  // record's own member order.
  AnalysisResult r = syntheticResult();
  r.ReportFacts = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"schema_version", "competitor_analysis_report_facts/v7"}, {"run_id", "carried"}});
  ArtifactReportHooks hooks = testHooks();
  hooks.buildReportFacts = nullptr;
  // The default nlohmann::json object sorts its keys, so a plain dump would put run_id before
  // schema_version. This encoder writes schema_version first, and the exact comparison below shows
  // that its bytes reach the file unchanged.
  hooks.encodeReportFacts = [](const AnyValue& facts) -> std::expected<std::string, errors::Error> {
    return "{\n  \"schema_version\": \"" + (*facts)["schema_version"].get<std::string>() + "\",\n  \"run_id\": \"" +
           (*facts)["run_id"].get<std::string>() + "\"\n}\n";
  };
  auto summary = WriteArtifactsContext(ctx::Context(), dir_.string(), r, hooks);
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(strutil::ReadTestFile(summary->ReportFactsPath),
            "{\n  \"schema_version\": \"competitor_analysis_report_facts/v7\",\n  \"run_id\": \"carried\"\n}\n");
  // Without facts and without a builder nothing is published.
  auto none = WriteArtifactsContext(ctx::Context(), dir_.string(), syntheticResult(), hooks);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "competitor-analysis report facts builder is not configured");
  EXPECT_TRUE(fs::is_empty(ws() / "staging"));
  auto current = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), hooks);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->SnapshotPath, summary->SnapshotPath);
}

TEST_F(ArtifactSnapshotTest, AFailedLockReleaseStillHandsBackTheSummary) {
  // Someone takes the lock file over once current.json is written: the
  // publication stands, the release fails, and the summary travels with it.
  auto run = publish(syntheticResult(), [&](std::string_view step) {
    // The new content is well-formed JSON with another token, so the release has to notice that
    // the lock is no longer its own and must not delete it.
    if (step == "current_written") strutil::WriteTestFile(ws() / "write.lock", "{\"owner\":\"tarvo-cli/competitor-analysis\",\"token\":\"x\"}\n");
  });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "release artifact output lock: artifact output lock ownership changed");
  // The error has to carry the summary as a typed value: the snapshot is already current, and the
  // caller would otherwise not learn from this call where it is.
  const ArtifactReleaseFailure* failure = errors::As<ArtifactReleaseFailure>(run.error());
  ASSERT_NE(failure, nullptr);
  auto current = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), testHooks());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->SnapshotPath, failure->Summary.SnapshotPath);
  EXPECT_TRUE(fs::exists(ws() / "write.lock"));  // not ours: left in place
}

TEST_F(ArtifactSnapshotTest, AFailedWorkbookStillPublishesTheDataFiles) {
  ArtifactReportHooks hooks = testHooks();
  hooks.buildReportFacts = [](const AnalysisResult&) -> std::expected<AnyValue, errors::Error> {
    nlohmann::json facts = {{"schema_version", "competitor_analysis_report_facts/v7"}};
    // One header more than the 16384 columns of the xlsx format. writeExcelRowsContext refuses
    // such a row before it stores a cell, while the same facts are still valid as JSON, so the
    // workbook alone fails.
    facts["tables"]["product_richness"]["headers"] = std::vector<std::string>(16385, "h");
    return std::make_shared<const nlohmann::json>(facts);
  };
  auto summary = WriteArtifactsContext(ctx::Context(), dir_.string(), syntheticResult(), hooks);
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->ExcelPath, "");
  EXPECT_FALSE(summary->ExcelStatus.OK);
  EXPECT_THAT(summary->ExcelStatus.Message, HasSubstr("Excel 文件未生成："));
  EXPECT_THAT(summary->ExcelStatus.Message, HasSubstr("。已保留 JSON/CSV 数据文件用于报告生成。"));
  const auto manifest = nlohmann::json::parse(strutil::ReadTestFile(ws() / "current.json"));
  // The key is absent, not empty, and the file list has no workbook either, so the manifest still
  // passes validation when loaded.
  EXPECT_FALSE(manifest["artifacts"].contains("excel"));
  auto snap = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), hooks);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->ExcelPath, "");
  EXPECT_FALSE(snap->Statuses.Excel.OK);
  EXPECT_FALSE(fs::exists(fs::path(summary->SnapshotPath) / "data.xlsx"));
}

TEST_F(ArtifactSnapshotTest, BenchmarkModeWritesOneDirectoryPerStore) {
  AnalysisResult r = syntheticResult();
  r.Metadata.Mode = "benchmark";
  r.OwnStore = std::make_shared<StoreBenchmark>(r.Stores[0]);
  // With neither a name nor a URL the directory takes its name from the position: 002_store-2.
  StoreBenchmark blank;
  StoreBenchmark byURL;
  // Without a supplier name the host is used, in lower case and with hyphens for dots: as the
  // third store, Shop.Example.TEST becomes 003_shop-example-test.
  byURL.Profile.StoreURL = "https://Shop.Example.TEST";
  r.Stores.push_back(blank);
  r.Stores.push_back(byURL);
  auto summary = publish(r);
  ASSERT_TRUE(summary) << summary.error().Text();
  const fs::path snap = summary->SnapshotPath;
  EXPECT_TRUE(fs::exists(snap / "own_store/own_store_profile.json"));
  EXPECT_TRUE(fs::exists(snap / "competitors/001_深圳某电子/store_profile.json"));
  EXPECT_TRUE(fs::exists(snap / "competitors/002_store-2/status.json"));
  EXPECT_TRUE(fs::exists(snap / "competitors/003_shop-example-test/store_profile.json"));
  EXPECT_TRUE(fs::exists(snap / "aggregate/benchmark_matrix.json"));
  EXPECT_TRUE(LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), testHooks()));
}

TEST_F(ArtifactSnapshotTest, CancelledRunLeavesNoStagingAndTheOldSnapshotCurrent) {
  auto first = publish();
  ASSERT_TRUE(first);
  std::stop_source stop;
  auto run = WriteArtifactsContext(ctx::Context().WithStopToken(stop.get_token()), dir_.string(), syntheticResult(),
                                   testHooks(), [&](std::string_view step) {
                                     // The stop is requested from inside the run, once the files
                                     // are staged, so the publisher has to notice it before it
                                     // rewrites current.json and then clear its own staging and
                                     // lock.
                                     if (step == "staged") stop.request_stop();
                                   });
  ASSERT_FALSE(run);
  EXPECT_TRUE(fs::is_empty(ws() / "staging"));
  EXPECT_FALSE(fs::exists(ws() / "write.lock"));
  auto current = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), testHooks());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->SnapshotPath, first->SnapshotPath);
}

// A publisher killed at any step leaves current.json naming a whole
// snapshot, and the next publication (once the dead lock is stale) recovers.
TEST_F(ArtifactSnapshotTest, KilledPublishersNeverLeaveAHalfSnapshotCurrent) {
  auto first = publish();
  ASSERT_TRUE(first);
  // The first three steps come before current.json is rewritten, the last one after it; the
  // comparison with the earlier content below depends on that split.
  for (const char* step : {"staged", "sealed", "published", "current_written"}) {
    SCOPED_TRACE(step);
    const std::string before = strutil::ReadTestFile(ws() / "current.json");
    // The publisher runs in a child so that SIGKILL ends it without destructors or cleanup, while
    // the test process lives on to inspect the directory.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)WriteArtifactsContext(ctx::Context(), dir_.string(), syntheticResult(), testHooks(),
                                  [&](std::string_view s) {
                                    if (s == step) ::kill(::getpid(), SIGKILL);
                                  });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the step name did not come up, the child would leave through _exit(0) and this assertion
    // would fail, so a renamed step does not pass unnoticed. _exit also keeps the child from
    // running the exit handlers and the fixture teardown it inherited.
    ASSERT_TRUE(WIFSIGNALED(status));
    auto current = LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), testHooks());
    ASSERT_TRUE(current) << current.error().Text();
    // Up to "published" the file must be byte for byte the old one. After "current_written" it may
    // name the new snapshot, which the load above has shown to be whole.
    if (std::string_view(step) != "current_written") {
      EXPECT_EQ(strutil::ReadTestFile(ws() / "current.json"), before);
    }
    // The dead holder's lock goes stale; then the next writer takes over.
    ASSERT_TRUE(fs::exists(ws() / "write.lock"));
    struct timespec old[2];
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    // Backdates the lock by 121 seconds instead of waiting for it to age.
    old[0].tv_sec -= 121;
    // utimensat takes the access time first and the modification time second; both get the old
    // value.
    old[1] = old[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws() / "write.lock").c_str(), old, 0), 0);
    auto next = publish();
    ASSERT_TRUE(next) << next.error().Text();
    // Taking over includes clearing any staging entry the killed run left.
    EXPECT_TRUE(fs::is_empty(ws() / "staging"));
    EXPECT_TRUE(LoadCurrentArtifactSnapshotContext(ctx::Context(), dir_.string(), testHooks()));
  }
}

}  // namespace
}  // namespace sellbox::competitoranalysis

namespace sellbox::competitoranalysis {
namespace {

// The collector's own writer publishes with the report layer: facts built
// for a result that carries none, and every indexed fragment on disk.
TEST(CollectorArtifactWriter, PublishesTheReportFragments) {
  // The process ID keeps test processes that run side by side out of each other's directory; the
  // removal below clears what an earlier process with the same ID left.
  const fs::path dir = fs::path(::testing::TempDir()) / ("snap-collector-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto summary = NewCollector().artifactWriter(ctx::Context(), dir.string(), syntheticResult());
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_FALSE(summary->ReportFragmentIndex.empty());
  for (const ReportFragmentDescriptor& d : summary->ReportFragmentIndex) {
    fs::path p(d.Path);
    // A descriptor may hold a full path or one relative to the snapshot; both are brought to one
    // form before the check.
    if (p.is_relative()) p = fs::path(summary->SnapshotPath) / p;
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_FALSE(d.SHA256.empty()) << d.ID;
  }
  auto facts = jsonstrict::Decode(strutil::ReadTestFile(summary->ReportFactsPath));
  ASSERT_TRUE(facts);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
