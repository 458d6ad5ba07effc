// Pins export-query-results: dataset selection, decoding of canonical rows, a repeatable export with evidence
// and no staging left behind, and refusals that leave the output directory as it was. SaexportQuery lays out a
// workspace with a bundle of two datasets the profile names and one it does not, each rows file written as given.
#include "app/storeanalytics/prepare/export_query_cmd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/frame/contracts/contract_test_support.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "storeengine/bundle/bundle.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "output/files.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeanalytics {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Written in ascending order, since that is how the ids come back, and not in the order of the
// list in the command's source.
const Strings kSaexportProfileSet = {"ad_performance",      "buyer_distribution", "product_health_layers",
                                     "product_performance", "store_overview",     "store_period_summary",
                                     "trade_orders",        "traffic_channels",   "visitor_detail"};

class SaexportQuery : public ::testing::Test {
  // A fresh fixture is made for each test, so no files pass from one test to another. Within a
  // test the directory is shared, which the refusal cases have to allow for.
  strutil::ScopedTempDir tempDir_{"saexport"};

 public:  // the refusal cases change the fixture's files
  void SetUp() override {
    root_ = tempDir_.path();
  }

  std::string read(const std::string& rel) const {
    return strutil::ReadTestFile(root_ / rel);
  }
  void write(const std::string& rel, const std::string& text) const {
    strutil::WriteTestFile(root_ / rel, text);
  }
  // Names in the directory (hidden ones too); empty when it does not exist.
  Strings list(const std::string& rel) const {
    Strings names;
    std::error_code ec;
    // With the error_code form a missing directory gives an empty range and no exception, so a
    // test can list an output directory that was never created.
    for (const auto& entry : fs::directory_iterator(root_ / rel, ec)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets the tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A dataset entry whose rows file holds `rows` (written as given) and
  // whose one segment counts `rowCount`.
  storeengine::LocalStoreAnalyticsBundleDataset dataset(const std::string& id, const std::string& rows, std::int64_t rowCount) {
    // Row text and row count are separate arguments, so a caller can make them disagree or pass
    // text that is not a valid row list.
    storeengine::LocalStoreAnalyticsBundleDataset d;
    d.ID = id;
    d.View = "local_" + id;
    d.SchemaVersion = "1";
    d.ImporterVersion = std::string(storeengine::kLocalStoreAnalyticsBundleImporterVersion);
    // The hash has the length of a hex SHA-256 but is not computed from anything: the exporter
    // copies it and only refuses a blank one.
    d.Source = {
        {"type", "sellbox:" + id}, {"schema", "local-store-analytics-manifest/v3"}, {"hash", std::string(64, 'c')}};
    d.ApplyMode = "replace_range";
    d.BusinessKeys = {"metric_date"};
    d.PartitionField = "metric_date";
    d.Coverage = storeengine::localStoreAnalyticsBundleCoverageForGrain("day");
    storeengine::LocalStoreAnalyticsBundleCoverageSegment seg;
    seg.Start = "2026-05-01";
    seg.EndExclusive = "2026-05-03";
    seg.FetchedAt = "2026-05-03T00:00:00Z";
    seg.SourceHash = std::string(64, 'c');
    seg.RowCount = rowCount;
    d.Coverage.Segments = {seg};
    // The two columns differ on purpose in their semantic fields, one with a boolean beside a
    // string, and carry non-ASCII descriptions, so the export test can compare the exact JSON text
    // of the first.
    d.Columns = {{"metric_date", "text", "统计日期", {{"aggregation", std::string("dimension")}, {"nullable", false}}},
                 {"uv", "integer", "访客数", {{"aggregation", std::string("sum")}}}};
    d.RowsPath = storeengine::localStoreAnalyticsBundleRowsPath("prep", id);
    // The rows file is written as soon as the entry is built. A case that needs it missing or
    // different must change it after this call.
    write(d.RowsPath, rows);
    return d;
  }

  // Returns void because ASSERT macros need that. A failed assertion ends this helper but not the
  // test that called it.
  void writeBundle(const storeengine::LocalStoreAnalyticsBundle& b) {
    auto done =
        storeengine::writeLocalStoreAnalyticsJSONAtomic((root_ / "prep/bundle.json").string(), storeengine::localStoreAnalyticsBundleJSON(b));
    ASSERT_TRUE(done.has_value()) << done.error().Text();
  }

  // A bundle of two datasets the profile names and one it does not.
  storeengine::LocalStoreAnalyticsBundle standard() {
    storeengine::LocalStoreAnalyticsBundle b;
    b.Namespace = "veltrix_store";
    b.ProviderVersion = "test";
    // Positions matter: the refusal cases change index 1 (store_overview) and index 2
    // (trade_orders). The literal 4.50 shows how decimals are written back, and null with a count
    // of 0 covers a dataset without rows.
    b.Datasets = {
        dataset("account_performance", R"([{"metric_date":"2026-05-01","uv":1}])", 1),
        dataset("store_overview", R"([{"metric_date":"2026-05-01","uv":3},{"metric_date":"2026-05-02","uv":4.50}])", 2),
        dataset("trade_orders", "null", 0),
    };
    return b;
  }

  std::expected<LocalStoreAnalyticsExportQueryResultsReceipt, errors::Error> run(
      const Strings& datasets = {}, const std::string& profile = "analysis-brief") {
    // Passes the fixture's root explicitly as the workspace, so the two other paths can be given
    // relative to it.
    return exportLocalStoreAnalyticsQueryResults("prep/bundle.json", root_.string(), "query_results", profile,
                                                 datasets);
  }

  // Public, like the helpers, because the lambdas in the refusal table reach it from outside the
  // class.
  fs::path root_;
};

TEST_F(SaexportQuery, DatasetIDs) {
  // The table covers defaulting, merging and refusal. Blank pieces such as " , " count as no
  // selection; "trade_orders,store_overview" plus "trade_orders" gives two sorted ids; ids outside
  // the profile's set pass if the catalog has them; and Store_Overview fails because of its
  // capitals.
  struct Case {
    std::string profile;
    Strings given;
    Strings want;
    std::string error;  // message when refused
  } cases[] = {
      {"analysis-brief", {}, kSaexportProfileSet, ""},
      {"", {" , ", ""}, kSaexportProfileSet, ""},
      {" analysis-brief\t", {"trade_orders,store_overview", "trade_orders"}, {"store_overview", "trade_orders"}, ""},
      {"analysis-brief",
       {"trade_order_history_items", "buyer_region_comp_clk_cnt"},
       {"buyer_region_comp_clk_cnt", "trade_order_history_items"},
       ""},
      {"analysis-brief", {"store_overview,Store_Overview"}, {}, "unknown export dataset Store_Overview"},
      {" Daily ", {"store_overview"}, {}, "unsupported export-query-results profile  Daily "},
  };
  for (const Case& c : cases) {
    // Names the failing row by its profile and given values, since all rows share the same
    // assertions.
    SCOPED_TRACE(c.profile + "|" + strutil::Join(c.given, "|"));
    auto got = localStoreAnalyticsExportDatasetIDs(c.profile, c.given);
    // An empty error text marks a row that must succeed; a row with a text must be refused with
    // exactly that message.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Find()->Message, c.error);
    // The table holds just two kinds of refusal, told apart by the first word of the message, so
    // the expected subreason is derived from it and needs no column of its own.
    EXPECT_EQ(got.error().Find()->Subreason, c.error.starts_with("unknown") ? "export_query_results_dataset_invalid"
                                                                            : "export_query_results_profile_invalid");
  }
}

TEST_F(SaexportQuery, DecodeRows) {
  // Null counts as no rows only when it is the whole document; inside an array it is refused. A
  // lone object is valid JSON but not a list, and "[" is not valid JSON at all.
  struct Case {
    const char* bytes;
    int rows;  // -1: refused
  } cases[] = {
      {"null", 0}, {"[]\n", 0}, {R"([{"a":1},{}])", 2}, {"{}", -1}, {"[1]", -1}, {"[{}, null]", -1}, {"[", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto got = decodeLocalStoreAnalyticsCanonicalRows("store_overview", c.bytes);
    // Zero is a real expectation here (null and [] succeed with no rows), so refusal is marked by
    // -1 and the test is for non-negative.
    if (c.rows >= 0) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(static_cast<int>(got->size()), c.rows);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The same message is expected for broken JSON and for a wrong shape, which pins that the
    // decoder's own error text is not passed on.
    EXPECT_EQ(got.error().Find()->Message, "canonical rows for store_overview must be an array of objects");
    EXPECT_EQ(got.error().Find()->Subreason, "export_query_results_rows_invalid");
  }
  // Decimals come back as doubles and are written in their shortest form.
  auto decimal = decodeLocalStoreAnalyticsCanonicalRows("x", R"([{"v":4.50}])");
  ASSERT_TRUE(decimal.has_value());
  // Fails if the decoder keeps 4.50 as its original text instead of a native number; the export
  // would then not write it as 4.5.
  EXPECT_TRUE((*decimal)[0]["v"].is_number_float());
}

TEST_F(SaexportQuery, ExportsTheProfileSetWithEvidenceAndIsRepeatable) {
  writeBundle(standard());
  auto receipt = run();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Text();
  // The profile names nine datasets and the bundle holds two of them, so seven warnings remain and
  // the status is partial. account_performance is in the bundle but not in the profile: it is
  // neither exported nor warned about.
  EXPECT_EQ(receipt->Status, "partial");
  EXPECT_EQ(receipt->Datasets, (Strings{"store_overview", "trade_orders"}));
  // The order is part of the expectation: warnings follow the sorted ids, not the order of the
  // profile's own list.
  EXPECT_EQ(receipt->Warnings, (Strings{"export_query_results_dataset_missing:ad_performance",
                                        "export_query_results_dataset_missing:buyer_distribution",
                                        "export_query_results_dataset_missing:product_health_layers",
                                        "export_query_results_dataset_missing:product_performance",
                                        "export_query_results_dataset_missing:store_period_summary",
                                        "export_query_results_dataset_missing:traffic_channels",
                                        "export_query_results_dataset_missing:visitor_detail"}));
  EXPECT_EQ(receipt->BundlePath, "prep/bundle.json");
  EXPECT_EQ(receipt->OutputDir, "query_results");
  EXPECT_EQ(receipt->Profile, "analysis-brief");
  EXPECT_EQ(receipt->Files.at("store_overview"), "query_results/store_overview.json");
  EXPECT_EQ(receipt->Rows.at("store_overview"), 2);
  // The rows file for this dataset holds null, which still counts as exported, with an entry of 0
  // rows and a file of its own.
  EXPECT_EQ(receipt->Rows.at("trade_orders"), 0);
  // Only the two files: nothing of the staging is left behind.
  EXPECT_EQ(list("query_results"), (Strings{"store_overview.json", "trade_orders.json"}));

  // Expected hashes are computed from files read back from disk, so they do not depend on what the
  // exporter says about itself.
  const std::string bundleSHA = strutil::SHA256Hex(read("prep/bundle.json"));
  const std::string file = read("query_results/store_overview.json");
  // A reference into the receipt, which therefore has to stay unchanged for the rest of the test.
  const LocalStoreAnalyticsExportedHashes& h = receipt->Hashes.at("store_overview");
  EXPECT_EQ(h.BundleSHA256, bundleSHA);
  EXPECT_EQ(h.FileSHA256, strutil::SHA256Hex(file));
  EXPECT_EQ(h.RowsSHA256, strutil::SHA256Hex(read("prep/canonical/store_overview.rows.json")));
  EXPECT_EQ(h.SourceHash, std::string(64, 'c'));

  // ordered_json keeps the keys as they stand in the file. Plain nlohmann::json would sort them
  // while parsing, and the check below would pass whatever order was written.
  const auto doc = nlohmann::ordered_json::parse(file);
  Strings keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"columns", "dataset", "evidence", "rowCount", "rows", "status", "truncated"}));
  EXPECT_EQ(doc["dataset"], "store_overview");
  EXPECT_EQ(doc["status"], "covered");
  EXPECT_EQ(doc["rowCount"], 2);
  EXPECT_EQ(doc["truncated"], false);
  // The second row was given as 4.50 and comes back as 4.5, while the integer 3 does not turn into
  // 3.0.
  EXPECT_EQ(doc["rows"].dump(), R"([{"metric_date":"2026-05-01","uv":3},{"metric_date":"2026-05-02","uv":4.5}])");
  // Comparing the dumped text also pins the order of nested keys and shows that the Chinese
  // description survives unchanged.
  EXPECT_EQ(doc["columns"][0].dump(),
            R"({"description":"统计日期","name":"metric_date","semantic":{"aggregation":"dimension","nullable":false},)"
            R"("type":"text"})");
  const auto& evidence = doc["evidence"];
  EXPECT_EQ(evidence["producer"], "sellbox workflow local-store-analytics export-query-results");
  EXPECT_EQ(evidence["bundle_path"], "prep/bundle.json");
  EXPECT_EQ(evidence["bundle_sha256"], bundleSHA);
  EXPECT_EQ(evidence["rows_path"], "prep/canonical/store_overview.rows.json");
  EXPECT_EQ(evidence["rows_sha256"], h.RowsSHA256);
  EXPECT_EQ(evidence["source_hash"], h.SourceHash);
  EXPECT_EQ(evidence["coverage"]["segments"][0]["rowCount"], 2);
  // A source file holding null must appear as an empty array in the result, so a reader of rows
  // always finds a list here.
  EXPECT_EQ(nlohmann::ordered_json::parse(read("query_results/trade_orders.json"))["rows"].dump(), "[]");

  // The second run finds the target files already in place, so it shows both that existing files
  // are replaced and that the result does not vary.
  auto again = run();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Receipt equality includes the hash maps, so this also compares the bytes of both result files;
  // the next line checks one of them directly.
  EXPECT_EQ(*again, *receipt);
  EXPECT_EQ(read("query_results/store_overview.json"), file);

  const jsonstrict::Value json = localStoreAnalyticsExportQueryResultsReceiptJSON(*receipt);
  keys.clear();
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The receipt keeps the order in which its fields are assigned, unlike the result files, whose
  // keys are sorted.
  EXPECT_EQ(keys, (Strings{"status", "schema", "exporter", "bundle_path", "output_dir", "profile", "datasets", "files",
                           "rows", "hashes", "warnings"}));
  EXPECT_EQ(json["hashes"]["trade_orders"].dump(),
            R"({"file_sha256":")" + receipt->Hashes.at("trade_orders").FileSHA256 + R"(","rows_sha256":")" +
                receipt->Hashes.at("trade_orders").RowsSHA256 + R"(","source_hash":")" + std::string(64, 'c') +
                R"(","bundle_sha256":")" + bundleSHA + R"("})");

  // Named datasets only: no warnings, success, and no "warnings" key.
  auto named = run({"store_overview,account_performance"});
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_EQ(named->Status, "success");
  // account_performance is outside the profile's set yet is exported when named, because the
  // profile supplies only the default. The ids were given in the opposite order and come back
  // sorted.
  EXPECT_EQ(named->Datasets, (Strings{"account_performance", "store_overview"}));
  EXPECT_FALSE(localStoreAnalyticsExportQueryResultsReceiptJSON(*named).contains("warnings"));
}

TEST_F(SaexportQuery, RefusalsLeaveTheOutputDirectoryAsItWas) {
  using Change = std::function<void(storeengine::LocalStoreAnalyticsBundle&, SaexportQuery&)>;
  // Each case starts from the valid standard bundle and changes one thing, or passes a different
  // profile, so the subreason can be traced to that one cause.
  struct Case {
    const char* name;
    // Gets the bundle before it is written and the fixture whose rows files already exist, so a
    // case can alter either one.
    Change change;
    Strings datasets;
    std::string profile;
    const char* subreason;
    // Left empty for the path refusals, where the subreason alone is compared.
    std::string message;  // empty: not compared
  } cases[] = {
      {"other namespace",
       [](auto& b, auto&) { b.Namespace = "other"; },
       {},
       "analysis-brief",
       "export_query_results_bundle_namespace_invalid",
       "bundle namespace must be veltrix_store"},
      {"version 1",
       [](auto& b, auto&) { b.Version = 1; },
       {},
       "analysis-brief",
       "prepare_part_invalid",
       "prepare part bundle is invalid"},
      {"other profile",
       [](auto&, auto&) {},
       {},
       "daily",
       "export_query_results_profile_invalid",
       "unsupported export-query-results profile daily"},
      {"duplicate dataset",
       [](auto& b, auto&) { b.Datasets.push_back(b.Datasets[1]); },
       {},
       "analysis-brief",
       "export_query_results_bundle_duplicate_dataset",
       "bundle contains duplicate dataset store_overview"},
      {"blank source hash",
       [](auto& b, auto&) { b.Datasets[2].Source["hash"] = "  "; },
       {},
       "analysis-brief",
       "export_query_results_source_hash_missing",
       "bundle dataset trade_orders is missing source hash"},
      {"rows file is an object",
       [](auto& b, auto& t) { t.write(b.Datasets[2].RowsPath, R"({"metric_date":"2026-05-01"})"); },
       {},
       "analysis-brief",
       "export_query_results_rows_invalid",
       "canonical rows for trade_orders must be an array of objects"},
      {"rows file missing",
       [](auto& b, auto& t) { fs::remove(t.root_ / b.Datasets[2].RowsPath); },
       {},
       "analysis-brief",
       "workspace_path_invalid",
       ""},
      {"rows outside the workspace",
       [](auto& b, auto&) { b.Datasets[2].RowsPath = "../x.rows.json"; },
       {},
       "analysis-brief",
       "workspace_path_traversal",
       ""},
      // The third dataset fails after the first two passed: neither appears.
      {"row count mismatch on the third dataset",
       [](auto& b, auto&) { b.Datasets[2].Coverage.Segments[0].RowCount = 5; },
       {"account_performance", "store_overview", "trade_orders"},
       "analysis-brief",
       "export_query_results_row_count_mismatch",
       "dataset \"trade_orders\" rowCount mismatch: coverage=5 rows=0"},
  };
  // In the last row two datasets have passed their checks and been staged when trade_orders fails
  // with coverage=5 and rows=0. It names its datasets because account_performance is not in the
  // profile's set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from a directory holding one known file, so a leftover from one case cannot be
    // mistaken for the work of the next.
    fs::remove_all(root_ / "query_results");
    write("query_results/keep.txt", "earlier");
    // The order matters: standard() rewrites the rows files, undoing what an earlier case did to
    // them; the change is applied next; and the bundle is written last so that it carries the
    // change.
    storeengine::LocalStoreAnalyticsBundle b = standard();
    c.change(b, *this);
    writeBundle(b);
    auto got = run(c.datasets, c.profile);
    ASSERT_FALSE(got.has_value());
    const errors::Structured* s = got.error().Find();
    // Find() yields a pointer that is dereferenced below, so a null has to stop the test here with
    // the error text.
    ASSERT_NE(s, nullptr) << got.error().Text();
    EXPECT_EQ(s->Subreason, c.subreason) << got.error().Text();
    // Path, bundle and dataset refusals all share this reason; the subreason is what separates
    // them.
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    if (!c.message.empty()) {
      EXPECT_EQ(s->Message, c.message);
    }
    // list also returns hidden names, so a staging directory left behind would show up next to
    // keep.txt and fail this.
    EXPECT_EQ(list("query_results"), (Strings{"keep.txt"}));
  }
  // Comes after the loop because each case writes the bundle again. With the file gone, the
  // refusal comes from reading the bundle, before datasets are looked at.
  fs::remove(root_ / "prep/bundle.json");
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Find()->Message,
            "prepare part bundle \"prep/bundle.json\" is missing; stale prepare artifact will be ignored");
}

TEST_F(SaexportQuery, CommandShapeAndContract) {
  auto cmd = newLocalStoreAnalyticsExportQueryResultsCommand();
  EXPECT_EQ(cmd->Use, "export-query-results");
  EXPECT_EQ(cmd->Short, "Export deterministic analysis query_results from a LocalDataBundle v2");
  // The last two rows are the shared output flags, which the command registers with json as the
  // default format. "[]" is the printed form of an empty list default.
  const std::vector<contracttest::FlagRow> cases = {
      {"bundle", "", "", "Workspace-relative LocalDataBundle v2 bundle.json path"},
      {"workspace-root", "", "", "Absolute Tarvo workspace root (overrides TARVO_WORKSPACE_ROOT)"},
      {"output-dir", "", "query_results", "Workspace-relative query_results output directory"},
      {"profile", "", "analysis-brief", "Export profile: analysis-brief"},
      {"datasets", "", "[]", "Optional comma-separated or repeated dataset IDs; defaults to the profile dataset set"},
      {"format", "f", "json", "Output format: json/table/raw/markdown"},
      {"output", "o", "", "Write output to file"},
  };
  contracttest::ExpectFlags(*cmd, cases);
  const ContractLookup found = staticCommandContractFor(cmd.get());
  // Stops here if no contract was attached, since the checks below would then describe an empty
  // one.
  ASSERT_TRUE(found.found);
  const StaticCommandContract& k = found.contract;
  EXPECT_TRUE(k.Mutating && k.Idempotent);
  EXPECT_FALSE(k.RequiresYes || k.SupportsStdin || k.SupportsDryRun || k.Paginated);
  // RequiredFlags is empty, so the contract does not mark --bundle as required.
  EXPECT_TRUE(k.Positionals.empty() && k.Constraints.empty() && k.RequiredFlags.empty() && k.ExitCodes.empty());
  EXPECT_EQ(contracttest::OutputFieldSignatures(k), (Strings{"status:string", "schema:string", "exporter:string", "bundle_path:string",
                             "output_dir:string", "profile:string", "datasets:array", "files:object", "rows:object",
                             "hashes:object", "warnings:array"}));
  // Index 9 is "hashes", counting from status at 0, so inserting a field before it shifts this
  // check as well as the list above.
  EXPECT_EQ(k.OutputFields[9].Description,
            "Dataset id to file/source/canonical row hash ledger used by the default report pipeline");
}

}  // namespace
}  // namespace sellbox::app::storeanalytics
