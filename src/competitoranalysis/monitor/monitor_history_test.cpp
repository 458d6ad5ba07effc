/*
 * Checks how monitor snapshots are loaded, normalised, compared, summarised, pruned and redacted,
 * with real files in temporary directories where the disk matters. Most tests start from one
 * builder that makes a minimal valid store snapshot and then spoil or change a single part of it,
 * so a failure points at the rule that part stands for. A fixed capture instant and a fixed store
 * target keep the expected ids, times and warnings constant. The disk tests run in steps that
 * build on the files left by the step before, so their order matters.
 */
#include "competitoranalysis/monitor/monitor_history.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/monitor/monitor_test_fixture.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace history_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// This instant is 02:05:02 UTC, which is 10:05:02 at +08:00; the normalising test expects its
// captured_at and snapshot_id to be derived from it.
const auto kCaptured = std::chrono::system_clock::time_point(std::chrono::seconds(1789351502));

MonitorTarget storeTarget() { return monitortest::StoreTarget("shop1"); }

// An empty business or product date leaves that key out of data_dates, so two empty strings give
// an empty object. The capture text is also copied into the two observed_at fields, and no
// snapshot_id is set.
json storeSnapshot(std::string_view captured_at, std::string_view business, std::string_view product,
                   std::string domain = "shop1.en.veltrix.com") {
  json s{{"schema_version", "store-snapshot/v4"},
         {"captured_at", captured_at},
         {"source_origin", "live"},
         {"domain", domain},
         {"grains", {{"business", "1d"}, {"product", "day"}}},
         {"data_dates", json::object()},
         {"business_index", {{"uv_detail", {{"daily_value", 10}}}}},
         {"products", {{"new5_observed_at", captured_at}}},
         {"buyer_profile", {{"observed_at", captured_at}}}};
  if (!business.empty()) s["data_dates"]["business"] = business;
  if (!product.empty()) s["data_dates"]["product"] = product;
  return s;
}

void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a loader opens it.
  std::ofstream(p) << text;
}

// Keeps the order of the input, so comparing the result also checks how the loader sorted.
std::vector<std::string> names(const std::vector<MonitorSnapshotFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(fs::path(f.Path).filename().string());
  return out;
}

TEST(MonitorHistoryLoad, CurrentLegacyAndDamagedFiles) {
  strutil::ScopedTempDir dir("monitor-history");
  const fs::path snaps = dir.path() / "snapshots";
  const auto ctx = ctx::Context::Background();
  EXPECT_TRUE(loadMonitorSnapshots(ctx, snaps.string(), storeTarget()).warnings.empty());  // no directory yet

  // Only legacy files, one of another store: reported, kept, nothing deleted.
  json legacy = storeSnapshot("2026-09-10T10:00:00+08:00", "", "");
  // The older schema version is the sole change that makes this valid snapshot a legacy one.
  legacy["schema_version"] = "store-snapshot/v2";
  json foreign = legacy;
  foreign["domain"] = "other.en.veltrix.com";
  writeFile(snaps / "a.json", legacy.dump());
  writeFile(snaps / "b.json", foreign.dump());
  auto only = loadMonitorSnapshots(ctx, snaps.string(), storeTarget());
  EXPECT_TRUE(only.legacy_present);
  EXPECT_EQ(names(only.legacy), std::vector<std::string>{"a.json"});
  // The foreign legacy file gets two warnings, one for its schema and one for its identity, and is
  // absent from the legacy list above.
  EXPECT_EQ(only.warnings, (std::vector<std::string>{"snapshot_invalid:a.json", "snapshot_invalid:b.json",
                                                     "legacy_snapshot_identity_invalid:b.json"}));

  // Beside a current snapshot the legacy files no longer count, but a read
  // never destroys them.
  writeFile(snaps / "20260914T100502.JSON", storeSnapshot("2026-09-14T10:05:02+08:00", "", "").dump());
  // Two snapshots with the same capture time must both survive the load, one with an upper-case
  // extension and one with a "_2" suffix, in this order.
  writeFile(snaps / "20260914T100502_2.json", storeSnapshot("2026-09-14T10:05:02+08:00", "", "").dump());
  // A leftover temporary file yields neither a snapshot nor a warning; the directory named
  // dir.json below is passed over in the same way.
  writeFile(snaps / ".20260914T110000.json.tmp-123", "{");
  writeFile(snaps / "c.json", "{not json");
  // This one parses and has the current schema, so it gets the time warning and not the general
  // invalid one.
  writeFile(snaps / "d.json", storeSnapshot("yesterday", "", "").dump());
  // Current schema but another store's domain: the identity warning has no "legacy_" prefix,
  // unlike the one for b.json.
  writeFile(snaps / "e.json", storeSnapshot("2026-09-14T10:05:02+08:00", "", "", "other.en.veltrix.com").dump());
  fs::create_directories(snaps / "dir.json");
  // The second pass must repeat the first result exactly, which would fail if loading moved,
  // renamed or removed a file.
  for (int pass = 0; pass < 2; ++pass) {
    auto loaded = loadMonitorSnapshots(ctx, snaps.string(), storeTarget());
    EXPECT_FALSE(loaded.legacy_present);
    EXPECT_TRUE(loaded.legacy.empty());
    EXPECT_EQ(names(loaded.current), (std::vector<std::string>{"20260914T100502.JSON", "20260914T100502_2.json"}));
    EXPECT_EQ(loaded.warnings,
              (std::vector<std::string>{"snapshot_invalid:a.json", "snapshot_invalid:b.json",
                                        "legacy_snapshot_identity_invalid:b.json", "snapshot_invalid:c.json",
                                        "snapshot_time_invalid:d.json", "snapshot_identity_invalid:e.json"}));
  }
  EXPECT_TRUE(fs::exists(snaps / "a.json"));
  EXPECT_TRUE(fs::exists(snaps / "b.json"));
}

// Each case holds just the fields it is about. A wrong value is refused with its own message,
// while an absent schema_version or source_origin is filled in, as the last case shows.
TEST(MonitorHistoryNormalize, AcceptsOnlyTheTargetsOwnSnapshot) {
  struct Case {
    json snapshot;
    const char* error;  // "" when accepted
  } cases[] = {
      {json(), "monitor collector returned no snapshot"},
      {{{"schema_version", "store-snapshot/v3"}}, "monitor collector returned schema_version store-snapshot/v3, want store-snapshot/v4"},
      {{{"source_origin", "fixture"}}, "monitor collector returned source_origin fixture, want live"},
      {{{"domain", "https://other.en.veltrix.com/"}}, "monitor collector returned a different store identity"},
      {{{"domain", "https://SHOP1.en.veltrix.com/x"}, {"snapshot_id", "x"}}, ""},
  };
  // Taken by mutable reference because normalising edits the snapshot in place, and the checks
  // below read the edited fields.
  for (Case& c : cases) {
    auto ok = normalizeMonitorSnapshot(c.snapshot.is_null() ? nullptr : &c.snapshot, storeTarget(), kCaptured);
    EXPECT_EQ(ok ? std::string() : ok.error().Text(), c.error);
    if (ok) {
      EXPECT_EQ(c.snapshot["domain"], "shop1.en.veltrix.com");
      EXPECT_EQ(c.snapshot["snapshot_id"], "20260914T1005");
      EXPECT_EQ(c.snapshot["captured_at"], "2026-09-14T10:05:02+08:00");
      EXPECT_EQ(c.snapshot["source_origin"], "live");
      EXPECT_EQ(c.snapshot["schema_version"], "store-snapshot/v4");
    }
  }
  MonitorTarget product;
  product.Type = "product";
  product.ProductID = "77";
  product.OwnerDomainID = "seller";
  // The id is a number here and must match the target's text "77", then be stored as text.
  json p{{"product_id", 77}};
  ASSERT_TRUE(normalizeMonitorSnapshot(&p, product, kCaptured).has_value());
  EXPECT_EQ(p["product_id"], "77");
  EXPECT_EQ(p["owner_domain"], "seller.en.veltrix.com");
  json q{{"product_id", "78"}};
  EXPECT_EQ(normalizeMonitorSnapshot(&q, product, kCaptured).error().Text(),
            "monitor collector returned a different product identity");
}

TEST(MonitorHistoryCompare, BusinessDateAndContent) {
  const MonitorTarget t = storeTarget();
  // The product date is written without dashes, while the revised snapshot below uses dashes; the
  // two spellings must not make the days differ.
  const json a = storeSnapshot("2026-09-14T10:05:02+08:00", "2026-09-12", "20260912");
  json revised = storeSnapshot("2026-09-14T11:00:00+08:00", "2026-09-12", "2026-09-12");
  revised["business_index"]["uv_detail"]["daily_value"] = 11;
  json later = a;
  // These edits, with the observed times and the date_resolution below, touch only fields that do
  // not count as content, so the later snapshot must still equal the first.
  for (auto [k, v] : {std::pair{"captured_at", "2026-09-14T12:00:00+08:00"}, std::pair{"snapshot_id", "z"}}) later[k] = v;
  later["products"]["new5_observed_at"] = "later";
  later["buyer_profile"]["observed_at"] = "later";
  later["date_resolution"] = {{"product", {{"status", "exact"}}}};
  json noBusiness = storeSnapshot("2026-09-14T10:05:02+08:00", "", "2026-09-12");
  json notLive = a;
  notLive["source_origin"] = "fixture";
  json otherGrain = a;
  otherGrain["grains"]["business"] = "7d";
  struct Case {
    const char* name;
    // The references point at the locals above, which therefore have to stay alive and unchanged
    // while the cases run.
    const json &older, &newer;
    bool same_day, same_content;
  } cases[] = {
      {"revised", a, revised, true, false},
      {"only_times_differ", a, later, true, true},
      {"one_business_date_missing", a, noBusiness, false, false},
      {"not_live", notLive, a, false, true},  // the origin is no content
      {"other_grain", a, otherGrain, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monitorSameBusinessDate(c.older, c.newer, t), c.same_day);
    EXPECT_EQ(monitorSameSnapshotContent(c.older, c.newer), c.same_content);
  }
  const json none = storeSnapshot("2026-09-14T10:05:02+08:00", "", "");
  // Dates count as unavailable when both snapshots lack them; a product date on one side is enough
  // to make this false.
  EXPECT_TRUE(monitorBusinessDatesUnavailable(none, none, t));
  EXPECT_FALSE(monitorBusinessDatesUnavailable(none, noBusiness, t));
  // Two missing dates are not equal dates, even when a snapshot is compared with itself.
  EXPECT_FALSE(monitorSameBusinessDate(none, none, t));
}

TEST(MonitorHistoryFreshness, LatestDatesAndWarnings) {
  // The hour offset sets the capture order, so "b" is one hour newer than "a"; the captured_at
  // inside the snapshots is left empty.
  auto file = [](std::string path, int hour, json value) {
    const auto at = kCaptured + std::chrono::hours(hour);
    return MonitorSnapshotFile{std::move(path), at, std::make_shared<json>(std::move(value))};
  };
  json older = storeSnapshot("", "2026-09-12", "2026-09-11");
  older["date_resolution"] = {{"business", {{"status", "fallback"}, {"expected_date", "20260913"},
                                            {"actual_date", "2026-09-12"}}}};
  json newer = storeSnapshot("", "2026-09-12", "bad");
  newer["date_resolution"] = {{"product", {{"status", "unavailable"}, {"expected_date", "2026-09-13"}}}};
  const std::vector<MonitorSnapshotFile> history = {file("a", 0, older), file("b", 1, newer)};
  const json fresh = monitorLatestSnapshotFreshness(history, storeTarget());
  // The newer file's product date "bad" is not a date, so the older file's 2026-09-11 is the
  // latest usable one.
  EXPECT_EQ(fresh["data_dates"], json({{"business", "2026-09-12"}, {"product", "2026-09-11"}}));
  // The latest capture of the newest business date has no business record:
  // an exact one is made; the product record comes from the older file.
  EXPECT_EQ(fresh["date_resolution"]["business"]["status"], "exact");
  EXPECT_EQ(fresh["date_resolution"]["product"],
            json({{"expected_date", "2026-09-11"}, {"actual_date", "2026-09-11"}, {"status", "exact"}}));
  // The expected date is stored as 20260913 and must appear with dashes in the warning.
  EXPECT_EQ(monitorSnapshotDateWarnings(older), std::vector<std::string>{"business_date_fallback:2026-09-13->2026-09-12"});
  EXPECT_EQ(monitorSnapshotDateWarnings(newer), std::vector<std::string>{"product_date_unavailable:2026-09-13"});
}

TEST(MonitorHistoryRetention, KeepsTheNewestAndTheRawTheyUse) {
  strutil::ScopedTempDir dir("monitor-retention");
  const fs::path snaps = dir.path() / "snapshots", raw = dir.path() / "raw";
  std::vector<MonitorSnapshotFile> history;
  const char* products[] = {"2026-09-01", "2026-09-03", "2026-09-03", "2026-09-03", "2026-09-05"};
  for (int i = 0; i < 5; ++i) {
    // Gives the ids 20260910T100000 to 20260914T100000. The capture times are one hour apart and
    // do not match the ids, but both run in the same order.
    const std::string id = "2026091" + std::to_string(i) + "T100000";
    writeFile(snaps / (id + ".json"), "{}");
    json value = storeSnapshot("", "", products[i]);
    history.push_back({(snaps / (id + ".json")).string(), kCaptured + std::chrono::hours(i),
                       std::make_shared<json>(value)});
  }
  // The oldest uses a raw directory of its id; the second-oldest's date
  // names a dated directory that kept snapshots still use.
  fs::create_directories(raw / "20260910T100000");
  fs::create_directories(raw / "20260911T100000");
  // The dropped second entry and the kept third and fourth entries all have this product date, so
  // the directory must outlive the pruning.
  fs::create_directories(raw / "2026-09-03");
  fs::create_directories(raw / "shared");
  // With five entries and a limit of three, the first two are to go, together with the raw
  // directories named after their ids.
  auto pruned = pruneMonitorHistory(dir.str(), history, 3);
  EXPECT_FALSE(pruned.error.has_value());
  EXPECT_TRUE(pruned.warnings.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(snaps)) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"20260912T100000.json", "20260913T100000.json", "20260914T100000.json"}));
  EXPECT_FALSE(fs::exists(raw / "20260910T100000"));
  EXPECT_FALSE(fs::exists(raw / "20260911T100000"));
  EXPECT_TRUE(fs::exists(raw / "2026-09-03"));
  EXPECT_TRUE(fs::exists(raw / "shared"));

  // Without a dated directory in use, "shared" goes as well; a path outside
  // the snapshots directory is never deleted.
  std::vector<MonitorSnapshotFile> rest(history.begin() + 2, history.end());
  // Put in front as a fourth entry, it is the one beyond the limit of three and so the candidate
  // for deletion.
  rest.insert(rest.begin(), {(dir.path() / "elsewhere.json").string(), kCaptured, std::make_shared<json>()});
  writeFile(dir.path() / "elsewhere.json", "{}");
  fs::remove_all(raw / "2026-09-03");
  auto second = pruneMonitorHistory(dir.str(), rest, 3);
  EXPECT_EQ(second.warnings, std::vector<std::string>{"snapshot_retention:unsafe snapshot path skipped"});
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.json"));
  // The entry treated as removed has product date 2026-09-03 and the one kept has 2026-09-05;
  // neither has a dated directory by now, so "shared" has no user left.
  auto cleaned = cleanupRemovedMonitorRaw(dir.str(), history[2].Path, kCaptured, *history[2].Value, {history[4]});
  EXPECT_TRUE(cleaned.empty());
  EXPECT_FALSE(fs::exists(raw / "shared"));
}

// The flag is dropped under both spellings, at each depth, and whether its value is a boolean, a
// text or a number.
TEST(MonitorShowcaseRedaction, DropsFlagsKeepsNumbers) {
  const std::string reply =
      R"({"success": true, "is_showcase": true, "data": {"data": [{"id": 1, "isShowcase": "Y", "price": 1.50,
          "name": "<b>&", "big": 123456789012345678901234}, {"nested": [{"isShowcase": 1, "x": 0.10}]}]}})";
  auto redacted = RedactMonitorShopProductShowcase(reply);
  ASSERT_TRUE(redacted.has_value());
  // Numbers must keep their written form: 1.50 retains its last zero, and the 24-digit integer
  // would lose digits as a double. Keys come out sorted, and the angle brackets and ampersand come
  // out as unicode escapes.
  EXPECT_EQ(*redacted,
            R"({"data":{"data":[{"big":123456789012345678901234,"id":1,"name":"\u003cb\u003e\u0026","price":1.50},)"
            R"({"nested":[{"x":0.10}]}]},"success":true})");
  EXPECT_EQ(RedactMonitorShopProductShowcase("{").error().Text(), "shop-product monitor response is not valid JSON");
}

}  // namespace history_test
}  // namespace sellbox::competitoranalysis
