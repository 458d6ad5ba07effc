/*
 * Checks the collector's small helpers by their results alone: picking a failure reason out of a
 * message, laying out target folders, serialising receipts, turning loosely typed JSON values into
 * strings, formatting times and writing files. The first tests compare fixed inputs with expected
 * text. The writer test works on disk inside a scoped temporary folder, and its steps must stay in
 * order, because the later ones rely on the file that the first write made.
 */
#include "competitoranalysis/monitor/monitor_collector.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "competitoranalysis/monitor/monitor_test_fixture.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

TEST(MonitorCollectorHelpers, FailureReason) {
  // The marker may stand anywhere in the text and is matched without regard to case, while the
  // reason comes back in lower case. A reason outside the accepted ones (timeout), a missing
  // closing bracket and a bare reason without the marker all give an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"collect failed [monitor-freshness-failure:live_data_unavailable] retry later", "live_data_unavailable"},
      {"  [MONITOR-FRESHNESS-FAILURE:LIVE_DATA_UNAVAILABLE]", "live_data_unavailable"},
      {"blocked [monitor-freshness-failure:network_region_blocked]", "network_region_blocked"},
      {"[monitor-freshness-failure:timeout]", ""},
      {"[monitor-freshness-failure:live_data_unavailable", ""},
      {"live_data_unavailable", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(monitorCollectionFailureReason(text), want) << text;
}

TEST(MonitorCollectorHelpers, TargetDirAndReceipt) {
  const auto store = monitortest::StoreTarget("acme");
  const auto product = monitortest::ProductTarget("1600123456789");
  EXPECT_EQ(monitorTargetDir("/m", store), "/m/stores/acme");
  EXPECT_EQ(monitorTargetDir("/m", product), "/m/products/1600123456789");

  auto receipt = newMonitorTargetReceipt(store);
  EXPECT_EQ(receipt.Identity, "acme.en.veltrix.com");
  // Whole dumps are compared, so key order counts. A new receipt already reads failed and not
  // collected, and the warnings and migration keys stay out of the JSON until they are filled.
  EXPECT_EQ(MonitorTargetReceiptJSON(receipt).dump(),
            R"({"type":"store","identity":"acme.en.veltrix.com","decision":"","collected":false,"status":"failed"})");
  receipt = newMonitorTargetReceipt(product);
  receipt.Warnings = {"w"};
  receipt.Migration = MonitorMigrationReceipt{"complete", 7, 6, 1, 0, "success"};
  EXPECT_EQ(MonitorTargetReceiptJSON(receipt).dump(),
            R"({"type":"product","identity":"1600123456789","decision":"","collected":false,"status":"failed",)"
            R"("warnings":["w"],"migration":{"status":"complete","candidate_date_count":7,"recovered_date_count":6,)"
            R"("partial_date_count":1,"unrecoverable_date_count":0,"current_baseline":"success"}})");
}

TEST(MonitorCollectorHelpers, StringValue) {
  // The 30-digit number fits no 64-bit integer and has to survive digit for digit. It is therefore
  // read only by the strict decoder, as nlohmann's own parser would fall back to a double.
  auto exact = jsonstrict::Decode(R"({"n": 1600123456789, "big": 123456789012345678901234567890, "d": 2.5,
                                     "s": "  x ", "b": true, "o": {}, "l": [1], "z": null})");
  ASSERT_TRUE(exact);
  // Through the plain parser 3.4 is a double and is expected as "3", without its fraction.
  const nlohmann::json plain = nlohmann::json::parse(R"({"n": 1600123456789, "d": 2.5, "e": 3.4, "s": " v5 "})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {stringValue((*exact)["n"]), "1600123456789"},
      {stringValue((*exact)["big"]), "123456789012345678901234567890"},
      {stringValue((*exact)["s"]), "x"},
      {stringValue((*exact)["b"]), ""},
      {stringValue((*exact)["o"]), ""},
      {stringValue((*exact)["l"]), ""},
      {stringValue((*exact)["z"]), ""},
      {stringValue(plain["n"]), "1600123456789"},
      {stringValue(plain["e"]), "3"},
      {stringValue(plain["s"]), "v5"},
      {stringValue(static_cast<const nlohmann::json*>(nullptr)), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

TEST(MonitorCollectorHelpers, TimeFormsAreChinaStandardTime) {
  // 2026-09-14T02:05:02.75Z
  const MonitorTime t{std::chrono::milliseconds(1789351502750)};
  EXPECT_EQ(formatMonitorRFC3339(t), "2026-09-14T10:05:02+08:00");
  EXPECT_EQ(formatMonitorSnapshotTime(t), "20260914T100502");
  // Fourteen hours later it is 00:05 on the 15th in China but still 16:05 on the 14th in UTC, so a
  // date taken in UTC would fail here.
  EXPECT_EQ(formatMonitorDate(t + std::chrono::hours(14)), "2026-09-15");
}

TEST(MonitorCollectorHelpers, AtomicBytesWriter) {
  strutil::ScopedTempDir tmp("monitor-bytes");
  const std::string path = tmp.str() + "/stores/acme/dash.html";
  ASSERT_TRUE(writeBytesAtomicContext(ctx::Context::Background(), path, "one", 0644));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((tmp.str() + "/stores").c_str(), &st), 0);
  // Folders created on the way to the target are open to their owner only, even though the file
  // itself gets 0644.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A stopped context writes nothing; a failing write leaves the old content
  // and no temporary beside it.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(writeBytesAtomicContext(ctx::Context::Background().WithStopToken(stop.get_token()), path, "two", 0644));
  const std::string dir = tmp.str() + "/stores/acme";
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");
  // A target that cannot be replaced (a non-empty directory) keeps what it
  // holds, and its folder keeps no temporary.
  const std::string busy = dir + "/busy";
  fs::create_directories(busy + "/inner");
  EXPECT_FALSE(writeBytesAtomicContext(ctx::Context::Background(), busy, "three", 0644));
  EXPECT_TRUE(fs::is_directory(busy + "/inner"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"busy", "dash.html"}));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
