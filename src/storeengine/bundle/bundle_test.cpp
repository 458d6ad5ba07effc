// Pins the LocalDataBundle v2 format: bundle.json sorted with empty optionals left out and read back, record bytes
// and fault words that must not drift, the rows writer's hard limits, and rows files whose exact bytes (written whole
// or in pieces) are the canonical encoding the host imports and bundles bind by SHA-256. SabundleFormat resolves a
// workspace on a temporary root and writes and reads its files directly.
#include "storeengine/bundle/bundle.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "storeengine/workspace.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<jsonstrict::Value>;

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by another. The members at the bottom must keep their order, because root_ is initialized from
// dir_.
class SabundleFormat : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, and GoogleTest then skips the test body, so no test runs
  // with an unresolved ws_.
  void SetUp() override {
    auto ws = resolveLocalStoreAnalyticsWorkspace(root_.string());
    ASSERT_TRUE(ws.has_value());
    ws_ = *ws;
  }

  std::string read(const fs::path& p) const { return strutil::ReadTestFile(p); }
  // The parent directories come first because an ofstream does not create them. Binary mode keeps
  // newlines as given, and the temporary stream closes at the end of its statement, so the file is
  // complete on return.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }

  // One dataset with every optional text empty.
  static LocalStoreAnalyticsBundle sample() {
    // Version, the segment's Complete and its RowCount are left alone in this record. The encoded
    // text further down shows what a freshly built record holds for them: 2, true and 0.
    LocalStoreAnalyticsBundle b;
    b.Namespace = "veltrix_store";
    b.ProviderVersion = "test/1";
    // In byte order, as the file holds it (the collection compares in order).
    b.Collection["activation"] = "patch";
    b.Collection["workflowVersion"] = "local-store-analytics-manifest/v3";
    LocalStoreAnalyticsBundleDataset d;
    d.ID = "trade_orders";
    d.View = "local_trade_orders";
    d.SchemaVersion = "1";
    d.ImporterVersion = std::string(kLocalStoreAnalyticsBundleImporterVersion);
    // The keys are given out of order on purpose of nothing but the map: Source compares equal to
    // a std::map, so it is written as hash, schema, type. The hash has 64 characters, the length
    // of a SHA-256 in hex.
    d.Source = {{"type", "sellbox:trade_orders"}, {"schema", "s"}, {"hash", std::string(64, 'a')}};
    d.ApplyMode = "replace_snapshot";
    d.BusinessKeys = {"order_id"};
    // The point grain maps to the records kind, so this dataset carries no requested dates. Tests
    // that need a time series replace the whole Coverage.
    d.Coverage = localStoreAnalyticsBundleCoverageForGrain("point");
    LocalStoreAnalyticsBundleCoverageSegment seg;
    seg.Start = "2026-05-07";
    // The end is exclusive, so this segment covers the single day 2026-05-07.
    seg.EndExclusive = "2026-05-08";
    seg.FetchedAt = "2026-05-08T01:02:03.5Z";
    seg.SourceHash = std::string(64, 'a');
    d.Coverage.Segments.push_back(seg);
    // The semantic map mixes a text and a boolean, the two kinds of value the reader accepts
    // there.
    d.Columns = {{"order_id", "text", "订单号", {{"aggregation", std::string("dimension")}, {"nullable", false}}}};
    // The trailing slash in "out/" is not doubled: the result is
    // out/canonical/trade_orders.rows.json.
    d.RowsPath = localStoreAnalyticsBundleRowsPath("out/", "trade_orders");
    b.Datasets.push_back(d);
    return b;
  }

  // Must stay above root_, since members are initialized in the order they are declared and root_
  // takes its path from here.
  strutil::ScopedTempDir dir_{"sabundle"};
  fs::path root_ = dir_.path();
  LocalStoreAnalyticsWorkspace ws_;
};

TEST_F(SabundleFormat, BundleFileIsSortedLeavesOutEmptyOptionalsAndReadsBack) {
  const LocalStoreAnalyticsBundle b = sample();
  // The record's JSON puts version first. Sorting happens in the file writer, so the key order has
  // to be checked on the file's text and not on the JSON value.
  auto written =
      writeLocalStoreAnalyticsJSONAtomic((root_ / "out/bundle.json").string(), localStoreAnalyticsBundleJSON(b));
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  const std::string text = read(root_ / "out/bundle.json");
  // Top-level keys in byte order, whatever order the record declares.
  std::vector<std::size_t> at;
  // The space in "version": 2 also pins the spaced layout of the file, which differs from the
  // compact text that jsonstrict::Encode gives.
  for (const char* key : {"\"collection\"", "\"datasets\"", "\"namespace\"", "\"providerVersion\"", "\"version\": 2"}) {
    at.push_back(text.find(key));
    // This has to stop the test. A missing key yields npos, the largest size_t, and if that key
    // came last the positions would still look sorted.
    ASSERT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // The names are searched without quotes, so an occurrence inside a longer key or a value would
  // fail the check too.
  for (const char* absent : {"partitionField", "watermark", "sourceRunId", "requestedStartDate", "requestedEndDate"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(text.find("\"rowsPath\": \"out/canonical/trade_orders.rows.json\""), std::string::npos);
  EXPECT_NE(text.find("\"kind\": \"records\""), std::string::npos);

  // The path is relative to the workspace root. The reader hands back the parsed record together
  // with the raw file text and both forms of the path.
  auto part = readLocalStoreAnalyticsPreparePartBundle(ws_, "out/bundle.json");
  ASSERT_TRUE(part.has_value()) << part.error().Text();
  EXPECT_EQ(part->Bundle, b);
  EXPECT_EQ(part->Bytes, text);
  EXPECT_EQ(part->RelativePath, "out/bundle.json");
  EXPECT_EQ(part->AbsolutePath, (root_ / "out/bundle.json").string());

  // Every optional key set is written and read back as well.
  LocalStoreAnalyticsBundle full = b;
  full.Datasets[0].PartitionField = "metric_date";
  // Replacing Coverage drops the segment that came with the sample, which is why the segments are
  // copied back from the first record below.
  full.Datasets[0].Coverage = localStoreAnalyticsBundleCoverageForGrain("day");
  full.Datasets[0].Coverage.RequestedStartDate = "2026-05-01";
  full.Datasets[0].Coverage.RequestedEndDate = "2026-05-07";
  full.Datasets[0].Coverage.Segments = b.Datasets[0].Coverage.Segments;
  full.Datasets[0].Coverage.Segments[0].Watermark = "2026-05-07";
  full.Datasets[0].Coverage.Segments[0].SourceRunID = "lsa_1";
  full.Datasets[0].Coverage.Segments[0].RowCount = 3;
  EXPECT_EQ(full.Datasets[0].Coverage.Kind, "time_series");
  // This round trip stays in memory, with no file and no sorting between the two conversions.
  auto back = localStoreAnalyticsBundleFromJSON(localStoreAnalyticsBundleJSON(full));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, full);
}

TEST_F(SabundleFormat, RecordBytesAndFaultWordsStayAsTheyAre) {
  LocalStoreAnalyticsBundle full = sample();
  // The keys are out of order here so that the expected text can show that the encoder keeps z
  // before a inside collection.
  full.Collection = jsonstrict::Value{{"z", 1}, {"a", {{"b", true}}}};
  full.Datasets[0].PartitionField = "metric_date";
  full.Datasets[0].Coverage = localStoreAnalyticsBundleCoverageForGrain("day");
  full.Datasets[0].Coverage.RequestedStartDate = "2026-05-01";
  full.Datasets[0].Coverage.RequestedEndDate = "2026-05-07";
  // The new Coverage starts without the sample's segment, so it is taken from a second sample.
  full.Datasets[0].Coverage.Segments = sample().Datasets[0].Coverage.Segments;
  full.Datasets[0].Coverage.Segments[0].Watermark = "2026-05-07";
  full.Datasets[0].Coverage.Segments[0].SourceRunID = "lsa_1";
  full.Datasets[0].Coverage.Segments[0].RowCount = 3;
  // The keys follow the record's own order, from version to rowsPath, and only source comes out
  // sorted because it is a map. A reordered or renamed key changes these bytes even when reading
  // back would still succeed.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsBundleJSON(full)), R"({"version":2,"namespace":"veltrix_store","providerVersion":"test/1","collection":{"z":1,"a":{"b":true}},"datasets":[{"id":"trade_orders","view":"local_trade_orders","schemaVersion":"1","importerVersion":"sellbox-local-store-analytics/v1","source":{"hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","schema":"s","type":"sellbox:trade_orders"},"applyMode":"replace_snapshot","businessKeys":["order_id"],"partitionField":"metric_date","coverage":{"kind":"time_series","timeGrain":"day","requestedStartDate":"2026-05-01","requestedEndDate":"2026-05-07","segments":[{"start":"2026-05-07","endExclusive":"2026-05-08","complete":true,"fetchedAt":"2026-05-08T01:02:03.5Z","watermark":"2026-05-07","sourceRunId":"lsa_1","sourceHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","rowCount":3}]},"columns":[{"name":"order_id","type":"text","description":"订单号","semantic":{"aggregation":"dimension","nullable":false}}],"rowsPath":"out/canonical/trade_orders.rows.json"}]})");
  // Empty texts vanish together with their keys: partitionField, the requested dates, watermark
  // and sourceRunId. A rowCount of 0 is still written, so zero rows is not confused with an unset
  // optional.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsBundleJSON(sample())), R"({"version":2,"namespace":"veltrix_store","providerVersion":"test/1","collection":{"activation":"patch","workflowVersion":"local-store-analytics-manifest/v3"},"datasets":[{"id":"trade_orders","view":"local_trade_orders","schemaVersion":"1","importerVersion":"sellbox-local-store-analytics/v1","source":{"hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","schema":"s","type":"sellbox:trade_orders"},"applyMode":"replace_snapshot","businessKeys":["order_id"],"coverage":{"kind":"records","timeGrain":"records","segments":[{"start":"2026-05-07","endExclusive":"2026-05-08","complete":true,"fetchedAt":"2026-05-08T01:02:03.5Z","sourceHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","rowCount":0}]},"columns":[{"name":"order_id","type":"text","description":"订单号","semantic":{"aggregation":"dimension","nullable":false}}],"rowsPath":"out/canonical/trade_orders.rows.json"}]})");

  // What the file leaves out reads as absent: no version, an incomplete segment.
  auto bare = localStoreAnalyticsBundleFromJSON(jsonstrict::Decode(R"({"datasets":[{"coverage":{"segments":[{}]}}]})").value());
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  // A record built in code gets version 2, but the reader must not fall back on that value.
  // Reading 0 lets a file without a version be told apart from a v2 file.
  EXPECT_EQ(bare->Version, 0);
  // The same rule holds for segments: built in code they start complete, while one read without
  // the key must not claim to be.
  EXPECT_FALSE(bare->Datasets[0].Coverage.Segments[0].Complete);
  // A null field counts as left out, and the unknown key extra is ignored instead of refused.
  auto nulls = localStoreAnalyticsBundleFromJSON(
      jsonstrict::Decode(R"({"version":null,"collection":null,"datasets":[{"source":{"a":null,"b":"x"},"coverage":null}],"extra":1})").value());
  ASSERT_TRUE(nulls.has_value()) << nulls.error().Text();
  // A null member of source is dropped and not kept as an empty text, so only b remains.
  EXPECT_EQ(nulls->Datasets[0].Source, (std::map<std::string, std::string>{{"b", "x"}}));

  // Each nested fault names its path from the outside in. A rowCount of "3" is reported through
  // datasets, coverage, segments and rowCount in turn. A null list element is refused, as [null]
  // in datasets shows, although a null field is accepted above.
  const std::pair<std::string, std::string> cases[] = {
      {R"([])", "bundle must be a JSON object"},
      {R"({"version":"2"})", "field version: expected an integer"},
      {R"({"version":1.5})", "field version: expected an integer"},
      {R"({"namespace":1})", "field namespace: expected a text"},
      {R"({"collection":[]})", "field collection: expected an object"},
      {R"({"datasets":{}})", "field datasets: expected a list"},
      {R"({"datasets":[null]})", "field datasets: bundle dataset must be a JSON object"},
      {R"({"datasets":[{"businessKeys":[1]}]})", "field datasets: field businessKeys: expected a list of texts"},
      {R"({"datasets":[{"businessKeys":[null]}]})", "field datasets: field businessKeys: expected a list of texts"},
      {R"({"datasets":[{"source":[]}]})", "field datasets: field source: expected an object"},
      {R"({"datasets":[{"source":{"a":1}}]})", "field datasets: field source.a: expected a text"},
      {R"({"datasets":[{"coverage":[]}]})", "field datasets: field coverage: coverage must be a JSON object"},
      {R"({"datasets":[{"coverage":{"segments":1}}]})", "field datasets: field coverage: field segments: expected a list"},
      {R"({"datasets":[{"coverage":{"segments":[1]}}]})", "field datasets: field coverage: field segments: coverage segment must be a JSON object"},
      {R"({"datasets":[{"coverage":{"segments":[{"complete":"yes"}]}}]})", "field datasets: field coverage: field segments: field complete: expected a boolean"},
      {R"({"datasets":[{"coverage":{"segments":[{"rowCount":"3"}]}}]})", "field datasets: field coverage: field segments: field rowCount: expected an integer"},
      {R"({"datasets":[{"columns":[1]}]})", "field datasets: field columns: column must be a JSON object"},
      {R"({"datasets":[{"columns":[{"semantic":[]}]}]})", "field datasets: field columns: field semantic: expected an object"},
      {R"({"datasets":[{"columns":[{"semantic":{"a":1}}]}]})", "field datasets: field columns: field semantic.a: expected a text or a boolean"},
      {R"({"datasets":[{"columns":[{"name":1}]}]})", "field datasets: field columns: field name: expected a text"},
  };
  for (const auto& [input, want] : cases) {
    // The inputs are well-formed JSON, so decoding succeeds and the fault under test comes from
    // the shape of the record.
    auto got = localStoreAnalyticsBundleFromJSON(jsonstrict::Decode(input).value());
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().Text(), want) << input;
  }
}

// The validation record uses snake_case keys such as manifest_path, unlike the camelCase of the
// bundle. The text also holds a schema that the test does not set.
TEST_F(SabundleFormat, ValidationRecordKeys) {
  LocalStoreAnalyticsBundleValidation v;
  v.Status = "partial";
  v.ManifestPath = "run/manifest.json";
  v.BundlePath = "out/bundle.json";
  v.Datasets = {"a", "b"};
  v.Rows = 4;
  // The keys are compared in the order they were written, not sorted. The two raw strings are
  // adjacent literals that join into one text.
  EXPECT_EQ(localStoreAnalyticsBundleValidationJSON(v).dump(),
            R"({"schema":"local-store-analytics-validation/v1","status":"partial","manifest_path":"run/manifest.json",)"
            R"("bundle_path":"out/bundle.json","datasets":["a","b"],"rows":4})");
}

TEST_F(SabundleFormat, RowsWriterLimits) {
  const std::string path = (root_ / "out/canonical/x.rows.json").string();
  Rows two{jsonstrict::Value::parse(R"({"b":1,"a":"x"})"), jsonstrict::Value::parse(R"({"a":"y"})")};
  // The encoder itself supplies the expected bytes, so the limits below are set relative to the
  // true size and not to a number typed by hand.
  auto exact = encodeLocalStoreAnalyticsJSON(jsonstrict::Value(two));
  ASSERT_TRUE(exact.has_value());
  const auto size = static_cast<std::int64_t>(exact->size());

  struct Case {
    const char* name;
    Rows rows;
    // Both limits are inclusive: two rows pass with a limit of 2, and size bytes pass with a limit
    // of size.
    std::int64_t maxRows, maxBytes;
    const char* subreason;  // nullptr: written
    std::string message;
  } cases[] = {
      {"at both limits", two, 2, size, nullptr, ""},
      {"one byte over", two, 2, size - 1, "local_data_bundle_max_bytes",
       "dataset \"x\" canonical rows use " + std::to_string(size) + " bytes, exceeding the Kestrel limit of " +
           std::to_string(size - 1)},
      {"one row over", two, 1, size, "local_data_bundle_max_rows",
       "dataset \"x\" has 2 canonical rows, exceeding the Kestrel limit of 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a file behind. Without this removal the final check that a refused
    // write leaves no file would find the old one.
    fs::remove(path);
    auto ref = writeLocalStoreAnalyticsCanonicalRowsWithLimits(path, "x", c.rows, c.maxRows, c.maxBytes);
    if (c.subreason == nullptr) {
      ASSERT_TRUE(ref.has_value()) << ref.error().Text();
      // The reported size must be the size of the file, which the next check compares byte for
      // byte.
      EXPECT_EQ(ref->Bytes, size);
      EXPECT_EQ(read(path), *exact);
      continue;
    }
    ASSERT_FALSE(ref.has_value());
    // The structured part of the error is reached through a pointer, so it is asserted to be
    // non-null before its fields are read.
    const errors::Structured* s = ref.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "resource_limit_exceeded");
    EXPECT_EQ(s->Subreason, c.subreason);
    EXPECT_EQ(s->Message, c.message);
    // Both limits give the same advice; only the subreason and the message tell which one was
    // exceeded.
    EXPECT_EQ(s->Actions, (std::vector<std::string>{
                              "Shorten the requested date range or reduce the requested data scope, then run prepare "
                              "again."}));
    EXPECT_EQ(errors::ExitCode(ref.error()), 30);
    // The refusal has to happen before a file appears at the target path, including when the
    // excess is one byte.
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(SabundleFormat, RowLimitAtTheRealSizeIsCheckedBeforeEncoding) {
  const std::string path = (root_ / "out/canonical/big.rows.json").string();
  // The parentheses select the count constructor, giving as many empty objects as the row limit
  // allows. Empty rows take few bytes, so the byte limit does not interfere.
  Rows rows(kLocalStoreAnalyticsBundleMaxRows, jsonstrict::Value::object());
  auto atLimit = writeLocalStoreAnalyticsCanonicalRowsWithLimits(path, "big", rows, kLocalStoreAnalyticsBundleMaxRows,
                                                                 kLocalStoreAnalyticsBundleMaxBytes);
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Text();
  // One row more, and that row could not even be encoded: the row limit
  // answers first.
  rows.push_back(jsonstrict::Value::object({{"v", std::numeric_limits<double>::quiet_NaN()}}));
  auto over = writeLocalStoreAnalyticsCanonicalRowsWithLimits(path, "big", rows, kLocalStoreAnalyticsBundleMaxRows,
                                                              kLocalStoreAnalyticsBundleMaxBytes);
  ASSERT_FALSE(over.has_value());
  // The structured part is checked first because the next line dereferences it. An encoding
  // failure on the NaN row would show up here or in the subreason.
  ASSERT_NE(over.error().Find(), nullptr) << over.error().Text();
  EXPECT_EQ(over.error().Find()->Subreason, "local_data_bundle_max_rows");
  // Pins the shipped byte limit at 67,108,864, so changing the constant needs a matching change
  // here.
  EXPECT_EQ(kLocalStoreAnalyticsBundleMaxBytes, 64 * 1024 * 1024);
}

TEST_F(SabundleFormat, EmptyRowsAndRedactedSecretsCountAsWritten) {
  const std::string path = (root_ / "out/canonical/x.rows.json").string();
  // Three bytes is exactly the length of the expected text: two brackets and a newline. An empty
  // list is therefore written as a real file and is measured like any other.
  auto empty = writeLocalStoreAnalyticsCanonicalRowsWithLimits(path, "x", {}, 1, 3);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(read(path), "[]\n");

  // The long secret never reaches the file, and the limit measures what is written.
  Rows secret{jsonstrict::Value::object({{"access_token", std::string(500, 's')}, {"id", 1}})};
  const std::string want = "[\n  {\n    \"access_token\": \"[REDACTED]\",\n    \"id\": 1\n  }\n]\n";
  auto ref =
      writeLocalStoreAnalyticsCanonicalRowsWithLimits(path, "x", secret, 1, static_cast<std::int64_t>(want.size()));
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_EQ(read(path), want);
}

// The exact bytes of a rows file: the host imports them and bundles bind
// them by SHA-256, so a faster writer must not change one of them.
TEST_F(SabundleFormat, RowsFileBytesAreExactlyTheCanonicalEncoding) {
  const std::string path = (root_ / "out/canonical/golden.rows.json").string();
  // The numbers are chosen to break if they pass through a double or a signed integer. The id is
  // above the int64 maximum, 1e400 is beyond the range of a double, and 1.50 and -0.0 must keep
  // their trailing zero and sign.
  Rows rows{
      *jsonstrict::Decode(R"({"z":1.50,"a":"<b>&amp;</b>","m":{"y":[3,{"k":null,"c":true}],"b":"Ünïcode ✓"},)"
                               R"("id":12345678901234567890,"password":{"nested":1},"neg":-0.0,"e":1e400})"),
      *jsonstrict::Decode(R"({})"),
      *jsonstrict::Decode(R"({"list":[],"obj":{},"s":"quote\" and \\ and \n"})"),
  };
  // Keys are sorted at each depth with two spaces of indent, and empty lists and objects stay on
  // one line. Angle brackets, ampersands and non-ASCII text are written as they are. The
  // password's whole nested object becomes one redacted text.
  const std::string want = "[\n"
                           "  {\n"
                           "    \"a\": \"<b>&amp;</b>\",\n"
                           "    \"e\": 1e400,\n"
                           "    \"id\": 12345678901234567890,\n"
                           "    \"m\": {\n"
                           "      \"b\": \"Ünïcode ✓\",\n"
                           "      \"y\": [\n"
                           "        3,\n"
                           "        {\n"
                           "          \"c\": true,\n"
                           "          \"k\": null\n"
                           "        }\n"
                           "      ]\n"
                           "    },\n"
                           "    \"neg\": -0.0,\n"
                           "    \"password\": \"[REDACTED]\",\n"
                           "    \"z\": 1.50\n"
                           "  },\n"
                           "  {},\n"
                           "  {\n"
                           "    \"list\": [],\n"
                           "    \"obj\": {},\n"
                           "    \"s\": \"quote\\\" and \\\\ and \\n\"\n"
                           "  }\n"
                           "]\n";
  // Ten rows and 1 MiB lie well above this data, so neither limit takes part in the result.
  auto ref = writeLocalStoreAnalyticsCanonicalRowsWithLimits(path, "golden", rows, 10, 1 << 20);
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_EQ(read(path), want);
  EXPECT_EQ(ref->Bytes, static_cast<std::int64_t>(want.size()));
}

// A rows file of several megabytes is written in pieces; the pieces must
// join into the bytes of encoding the rows whole, whatever the row shapes.
TEST_F(SabundleFormat, RowsFileInPiecesIsTheWholeEncoding) {
  const std::string path = (root_ / "out/canonical/pieces.rows.json").string();
  Rows rows;
  // The periods 28, 7, 5, 26, 3 and 11 differ, so neighbouring rows vary in keys, length and value
  // type. Joins between pieces then meet many row shapes.
  for (int i = 0; i < 9000; ++i) {
    jsonstrict::Value row = jsonstrict::Value::object();
    row["metric_date"] = "2026-05-" + std::to_string(i % 28 + 1);
    // The length moves between 300 and 304 characters. Each text ends with a letter that takes two
    // bytes in UTF-8 and a quote that needs escaping.
    row[i % 7 == 0 ? "cookie" : "product"] = std::string(300 + i % 5, static_cast<char>('a' + i % 26)) + "\u00fc\"";
    // Every third row holds a plain integer; the others hold the literal 0.10, whose trailing zero
    // must survive.
    row["uv"] = i % 3 == 0 ? jsonstrict::Value(i) : jsonstrict::MakeNumberLiteral("0.10");
    // One row in eleven adds a nested object with its keys out of order, a null and a negative
    // fraction.
    if (i % 11 == 0) row["extra"] = {{"b", nullptr}, {"a", jsonstrict::Value::array({i, -1.5})}};
    rows.push_back(std::move(row));
  }
  auto whole = encodeLocalStoreAnalyticsJSON(jsonstrict::Value(rows));
  ASSERT_TRUE(whole.has_value());
  // Guards the test data itself: the file must exceed 2,097,152 bytes. The 7,714 product rows
  // alone bring at least 300 bytes each, about 2.3 million.
  ASSERT_GT(whole->size(), 2u << 20);
  // Both limits are above what the 9000 rows need, so only the joining of the pieces is under
  // test.
  auto ref = writeLocalStoreAnalyticsCanonicalRowsWithLimits(path, "pieces", rows, 10000, 64 << 20);
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_EQ(ref->Bytes, static_cast<std::int64_t>(whole->size()));
  // The digest must equal that of the whole text, since bundles refer to the rows by this hash.
  EXPECT_EQ(ref->SHA256, strutil::SHA256Hex(*whole));
  // A plain boolean comparison keeps a failure from printing two texts of several megabytes.
  EXPECT_TRUE(read(path) == *whole);
}

TEST_F(SabundleFormat, PartBundleReaderRefusals) {
  write("v1/bundle.json", R"({"version":1,"namespace":"veltrix_store","datasets":[]})");
  // A missing version reads as 0, so this file is refused in the same way as v1.
  write("noversion/bundle.json", R"({"namespace":"veltrix_store","datasets":[]})");
  write("garbled/bundle.json", "{\"version\":2,");
  // The version is right here, and the fault sits deep inside a segment. The refusal still uses
  // the general message and not the field path.
  write("wrongtype/bundle.json", R"({"version":2,"datasets":[{"coverage":{"segments":[{"rowCount":"3"}]}}]})");
  // An unknown key does not make a v2 bundle invalid.
  write("extra/bundle.json", R"({"version":2,"futureKey":true,"datasets":[]})");
  struct Case {
    const char* path;
    const char* subreason;  // nullptr: read
    // For a refused path, nullptr here means that the words are not checked, only the reason and
    // subreason.
    const char* message;
  } cases[] = {
      {"missing/bundle.json", "prepare_part_stale",
       "prepare part bundle \"missing/bundle.json\" is missing; stale prepare artifact will be ignored"},
      {"v1/bundle.json", "prepare_part_invalid", "prepare part bundle is invalid"},
      {"noversion/bundle.json", "prepare_part_invalid", "prepare part bundle is invalid"},
      {"garbled/bundle.json", "prepare_part_invalid", "prepare part bundle is invalid"},
      {"wrongtype/bundle.json", "prepare_part_invalid", "prepare part bundle is invalid"},
      {"../outside.json", "workspace_path_traversal", nullptr},
      {"extra/bundle.json", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A missing file is reported as stale, while a file that exists but cannot be used is invalid.
    // Code that reacts to these refusals can tell them apart by subreason only, because the reason
    // is the same.
    auto part = readLocalStoreAnalyticsPreparePartBundle(ws_, c.path);
    if (c.subreason == nullptr) {
      ASSERT_TRUE(part.has_value()) << part.error().Text();
      continue;
    }
    ASSERT_FALSE(part.has_value());
    const errors::Structured* s = part.error().Find();
    ASSERT_NE(s, nullptr) << part.error().Text();
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    EXPECT_EQ(s->Subreason, c.subreason);
    if (c.message != nullptr) {
      EXPECT_EQ(s->Message, c.message);
    }
  }
}

TEST_F(SabundleFormat, RowsPathAndGrainMapping) {
  // Backslashes become slashes, and the separator before canonical is added when the directory
  // lacks one.
  EXPECT_EQ(localStoreAnalyticsBundleRowsPath("a\\b", "x"), "a/b/canonical/x.rows.json");
  // These three grains collapse into one pair, records/records, so the original grain cannot be
  // recovered from the coverage. The day grain used in the tests above maps to time_series
  // instead.
  for (const char* grain : {"period", "point", "records"}) {
    const auto c = localStoreAnalyticsBundleCoverageForGrain(grain);
    EXPECT_EQ(c.Kind + "/" + c.TimeGrain, "records/records") << grain;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
