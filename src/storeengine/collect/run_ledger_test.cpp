// Pins the run ledger: one line per page instead of a manifest rewrite, a fold that gives the state a whole save
// would write, a torn last line dropped while every other damage is refused, and golden lines and faults that later
// builds must still resume. SaledgerTest is a WorkspaceTest whose page steps mimic the page loop: a raw page written
// and referenced, business keys seen, the next page's parameters.
#include "storeengine/collect/run_ledger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include "storeengine/collect/collect_run.hpp"
#include "storeengine/collect/run_preparation.hpp"
#include "output/files.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream closes when the function returns, so a read that follows sees the whole file. Binary
// mode keeps the bytes as given, which the sizes and SHA-256 sums taken from the same string
// depend on.
void saledgerTestWrite(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Two states stand side by side: run_ in memory, moved on by page(), and the manifest with its
// ledger on disk, read back by fold(). The tests compare the two as encoded text. Dataset 0 is
// product_performance, and rawPage() takes it unless told otherwise.
class SaledgerTest : public storetest::WorkspaceTest {
 protected:
  // Ends with a whole save, so that a manifest file exists for the ledger's header to name by its
  // SHA-256 before the first page is appended.
  void SetUp() override {
    WorkspaceTest::SetUp();
    LocalStoreAnalyticsPlannerDeps deps;
    // The clock is fixed at 2026-05-28T20:26:40Z, because the golden line spells out updated_at:
    // three pages of one second each make it 20:26:43.
    deps.Now = [] { return std::chrono::system_clock::time_point(1'780'000'000s); };
    auto run = prepareLocalStoreAnalyticsRun(deps, FullCollect({"product_performance", "visitor_detail"}));
    ASSERT_TRUE(run.has_value()) << run.error().Text();
    run_ = std::move(*run);
    run_.Manifest.Status = "pending";
    ASSERT_TRUE(saveLocalStoreAnalyticsRunManifest(run_).has_value());
  }

  // One page step of dataset `d` as the page loop makes it: a raw page
  // written and referenced, keys seen (in the order found, new ones sorting
  // amid the old), the next page's parameters.
  void page(std::size_t d, int n) {
    auto& entry = run_.Manifest.Datasets[d];
    // Made on a dataset's first page only; later pages add to it. PageSequence therefore counts
    // within the dataset and not across n: after page(0, 1), page(1, 2) and page(0, 3), dataset 0
    // stands at 2.
    if (!entry.Checkpoint) entry.Checkpoint = newLocalStoreAnalyticsCheckpoint("shop_product");
    auto& cp = *entry.Checkpoint;
    ++cp.PageSequence;
    // The token is there to be caught: it stays readable in run_, and no text written to disk may
    // contain "secret-".
    cp.NextParams = jsonstrict::Value{{"pageNo", n + 1}, {"access_token", "secret-" + std::to_string(n)}};
    LocalStoreAnalyticsFileReference ref;
    ref.Path = "raw/" + entry.Dataset + "/" + std::to_string(n) + ".json";
    const std::string bytes = "{\"page\":" + std::to_string(n) + "}";
    fs::create_directories((fs::path(run_.Workspace.Root) / ref.Path).parent_path());
    saledgerTestWrite(fs::path(run_.Workspace.Root) / ref.Path, bytes);
    // Size and sum are taken from the very bytes written above, since the fold holds the last
    // line's page against them. {"page":3} gives 10 bytes.
    ref.Bytes = static_cast<std::int64_t>(bytes.size());
    ref.SHA256 = strutil::SHA256Hex(bytes);
    ref.AdapterName = "shop_product";
    // Only even pages are importable and add a source path, so both kinds of line occur: the line
    // of page 3 adds none, the line of page 2 adds one.
    ref.Importable = n % 2 == 0;
    ref.Lineage = jsonstrict::Value{{"pageSequence", n}, {"params", {{"pageNo", n}}}};
    entry.Files.push_back(ref);
    if (ref.Importable) entry.SourcePaths.push_back(ref.Path);
    // Page 1 gives a1001, m1001, z1001 and page 3 gives a1003, m1003, z1003. In sorted order the
    // new keys would fall between the old ones, so a line that took the tail of a sorted list
    // would carry the wrong keys.
    for (const char* prefix : {"a", "m", "z"}) cp.SeenBusinessKeys.push_back(prefix + std::to_string(1000 + n));
    cp.SeenContinuations.push_back("cursor-" + std::to_string(n));
    cp.ItemsSeen += 3;
    cp.UniqueItems = static_cast<std::int64_t>(cp.SeenBusinessKeys.size());
    entry.Status = "pending";
    // Moves the time on with each page, so a fold that missed the last line's updated_at would
    // differ from run_.
    run_.Manifest.UpdatedAt += 1s;
    // A failed ASSERT leaves page() but not the test that called it, which goes on and fails at
    // its own checks.
    ASSERT_TRUE(saveLocalStoreAnalyticsRunPageState(run_, entry).has_value());
  }

  // Starts from the files alone, as a resume does, and takes nothing from the manifest in run_.
  // The bytes handed over are the ones that were decoded, because the ledger's header is matched
  // against their SHA-256.
  std::expected<LocalStoreAnalyticsManifest, errors::Error> fold() {
    const std::string bytes = strutil::ReadTestFile(run_.ManifestPath);
    auto manifest = decodeLocalStoreAnalyticsManifest(bytes);
    EXPECT_TRUE(manifest.has_value());
    return foldLocalStoreAnalyticsRunLedger(run_.Workspace, run_.ManifestPath, bytes, std::move(*manifest));
  }

  fs::path rawPage(int n, std::size_t d = 0) const {
    return fs::path(run_.Workspace.Root) / ("raw/" + run_.Manifest.Datasets[d].Dataset + "/" + std::to_string(n) + ".json");
  }

  // The manifest as a save would write it (secrets blanked).
  static std::string encoded(const LocalStoreAnalyticsManifest& m) {
    // States can only be compared in this form: run_ still holds the tokens in the clear while a
    // folded manifest has them blanked, so comparing the values themselves would find a difference
    // after every page.
    return *encodeLocalStoreAnalyticsJSON(localStoreAnalyticsManifestJSON(m));
  }

  fs::path ledger() const { return localStoreAnalyticsRunLedgerPath(run_.ManifestPath); }

  // Three page steps over two datasets: the manifest as it stood before the
  // last one, and the ledger's bytes after it.
  struct ThreePages {
    std::string beforeLast;
    std::string ledger;
  };
  // Gives a ledger of four lines: the header, dataset 0, dataset 1, dataset 0 again. The state
  // before the last page is kept as text because page(0, 3) then changes run_.Manifest, which
  // afterwards stands for the complete ledger.
  ThreePages threePages() {
    page(0, 1);
    page(1, 2);
    ThreePages out{encoded(run_.Manifest), ""};
    page(0, 3);
    out.ledger = strutil::ReadTestFile(ledger());
    return out;
  }

  LocalStoreAnalyticsCollectRun run_;
};

TEST_F(SaledgerTest, PagesAppendLinesAndTheFoldIsTheStateAWholeSaveWouldWrite) {
  const std::string manifestBefore = strutil::ReadTestFile(run_.ManifestPath);
  // Pages 1 and 3 go to dataset 1, pages 2 and 4 to dataset 0, so neighbouring lines belong to
  // different datasets and each must hold only what its own dataset gained.
  for (int n = 1; n <= 4; ++n) page(n % 2, n);
  // The manifest file is not rewritten per page; one line per page is added.
  EXPECT_EQ(strutil::ReadTestFile(run_.ManifestPath), manifestBefore);
  const std::string lines = strutil::ReadTestFile(ledger());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);  // header + 4 pages
  EXPECT_EQ(lines.find("secret-"), std::string::npos);

  auto folded = fold();
  ASSERT_TRUE(folded.has_value()) << folded.error().Text();
  EXPECT_EQ(encoded(*folded), encoded(run_.Manifest));

  // A whole save retires the ledger; the manifest alone holds the state.
  ASSERT_TRUE(saveLocalStoreAnalyticsRunManifest(run_).has_value());
  EXPECT_FALSE(fs::exists(ledger()));
  // With the ledger gone the fold returns the decoded manifest unchanged, so this shows that the
  // save itself took in all four pages.
  folded = fold();
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(encoded(*folded), encoded(run_.Manifest));
}

// The writer puts the manifest's lists out separately from the rest, yet its bytes must equal
// those of the plain encoding. Each check therefore sets the file against encoded() or the
// whole-JSON writer.
TEST_F(SaledgerTest, AManifestWrittenAroundItsListsHasTheBytesOfItsWholeJSON) {
  for (int n = 1; n <= 5; ++n) page(n % 2, n);
  auto& files = run_.Manifest.Datasets[1].Files;
  // Secrets and escapes deep in an element, and keys out of order.
  files.edit(0, [](LocalStoreAnalyticsFileReference& f) {
    // "auth" is added after "pageSequence" and "params" but sorts before them, and the note needs
    // a tab, quotes and a non-ASCII letter encoded. The token "t" must be blanked even at this
    // depth.
    f.Lineage["auth"] = {{"access_token", "t"}, {"note", "tab\t\"quote\" \u00e9"}};
  });
  // Found last but sorting first, so a writer that ordered the keys differently from the plain
  // encoding would give other bytes.
  run_.Manifest.Datasets[0].Checkpoint->SeenBusinessKeys.push_back("a0");
  const fs::path path = fs::path(run_.Workspace.Root) / "written.json";
  // Taken before the write, so that the comparison after it also shows whether the writer left the
  // manifest as it found it.
  const std::string before = encoded(run_.Manifest);

  auto written = writeLocalStoreAnalyticsManifestAtomic(path.string(), run_.Manifest);
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(strutil::ReadTestFile(path), before);
  // A ledger names its manifest by this sum. Were it not the sum of the bytes on disk, a fold
  // would take the ledger for another manifest's and pass over its pages.
  EXPECT_EQ(written->SHA256, strutil::SHA256Hex(before));
  EXPECT_EQ(encoded(run_.Manifest), before);  // the lists are back in place
  // The search includes both quotes, so it matches the token's value alone and not the start of
  // the note, "tab.
  EXPECT_EQ(strutil::ReadTestFile(path).find("\"t\""), std::string::npos);

  // A manifest without lists, and one holding what cannot be written.
  LocalStoreAnalyticsManifest bare = run_.Manifest;
  // Works on a copy, with every list emptied and no checkpoint, the case in which the writer has
  // nothing to put between the parts. run_.Manifest keeps its lists for the refusal below.
  for (auto& entry : bare.Datasets) {
    entry.Files.clear();
    entry.SourcePaths.clear();
    entry.Checkpoint.reset();
  }
  ASSERT_TRUE(writeLocalStoreAnalyticsManifestAtomic(path.string(), bare).has_value());
  EXPECT_EQ(strutil::ReadTestFile(path), encoded(bare));
  run_.Manifest.Datasets[1].Error = jsonstrict::Value::object();
  // JSON has no form for NaN, so the encoding must fail while the lists around it are sound.
  run_.Manifest.Datasets[1].Error["ratio"] = std::nan("");
  auto refused = writeLocalStoreAnalyticsManifestAtomic(path.string(), run_.Manifest);
  ASSERT_FALSE(refused.has_value());
  // The expected text comes from a second failing write to the same path, so the two writers must
  // refuse in the same words.
  EXPECT_EQ(refused.error().Text(),
            writeLocalStoreAnalyticsJSONAtomic(path.string(), localStoreAnalyticsManifestJSON(run_.Manifest)).error().Text());
  // Looked at after both refused writes: the file still holds the manifest written before them, so
  // a failed write does not cost the last good state.
  EXPECT_EQ(strutil::ReadTestFile(path), encoded(bare));
}

// A line can only add to a list. Page 2 is importable and gave the dataset one source path;
// clearing it takes the list from 1 to 0, which no line can express. Page 1 alone would have left
// the list empty and nothing to shrink.
TEST_F(SaledgerTest, AnEntryThatShrankIsWrittenAsAWholeManifest) {
  page(0, 1);
  page(0, 2);
  run_.Manifest.Datasets[0].SourcePaths.clear();  // a finished dataset narrowing its paths
  ASSERT_TRUE(saveLocalStoreAnalyticsRunPageState(run_, run_.Manifest.Datasets[0]).has_value());
  EXPECT_FALSE(fs::exists(ledger()));
  auto folded = fold();
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(encoded(*folded), encoded(run_.Manifest));
}

TEST_F(SaledgerTest, ATornLastLineIsDroppedAndEveryOtherDamageIsRefused) {
  const auto [beforeLast, whole] = threePages();
  // The search starts before the final line feed, or it would find that one. In "a\nb\nc\nd\n", of
  // 8 bytes, it starts at 6, finds the feed at 5 and gives 6, the start of d; the next statement
  // gives 4, the start of c.
  const std::size_t lastStart = whole.rfind('\n', whole.size() - 2) + 1;
  const std::size_t secondStart = whole.find('\n', whole.find('\n') + 1) + 1;  // line 2

  // The two page fields have three settings: nullopt puts the original page back, an empty string
  // leaves the file missing, and other text is written in its place.
  struct Case {
    const char* name;
    std::string bytes;
    const char* subreason;  // "" = folds to `want`
    std::string want;
    // The last line's raw page as a power loss can leave it: missing, or
    // other bytes; nullopt keeps it.
    std::optional<std::string> lastPage = std::nullopt;
    std::optional<std::string> middlePage = std::nullopt;
  };
  // Read before the first case, because the cases remove and overwrite these files and each one
  // has to start from the true bytes.
  const std::string lastPageBytes = strutil::ReadTestFile(rawPage(3));
  const std::string middlePageBytes = strutil::ReadTestFile(rawPage(1));
  std::string edited = whole;
  edited[whole.find("pageNo", secondStart)] = 'P';
  std::string flippedSum = whole;
  // Picks a digit that surely differs from the one there. The line keeps its line feed, so it
  // counts as complete and its wrong checksum is damage, not a torn append.
  flippedSum[lastStart] = flippedSum[lastStart] == '0' ? '1' : '0';
  // The line feed decides what is torn: a last line lacking just that byte is dropped, though its
  // JSON is whole. For the last page, a missing, shortened or zero-filled file drops the line, the
  // last at full length, so size alone does not settle it. {"page":4} in place of {"page":3} has
  // the same 10 bytes in length and keeps the line.
  const std::vector<Case> cases = {
      {"torn last line", whole.substr(0, whole.size() - 7), "", beforeLast},
      {"last line without its line feed", whole.substr(0, whole.size() - 1), "", beforeLast},
      {"complete ledger", whole, "", encoded(run_.Manifest)},
      {"edited line", edited, "resume_ledger_damaged", ""},
      {"checksum of the last line edited", flippedSum, "resume_ledger_damaged", ""},
      {"middle line removed", whole.substr(0, secondStart) + whole.substr(whole.find('\n', secondStart) + 1),
       "resume_ledger_damaged", ""},
      {"last line's page missing", whole, "", beforeLast, ""},
      {"last line's page cut short", whole, "", beforeLast, "{\"pa"},
      {"last line's page never written", whole, "", beforeLast, std::string(lastPageBytes.size(), '\0')},
      // An edit is not a crash: the resume proof refuses it. Nor can an
      // older flush have been cut short.
      {"last line's page edited", whole, "", encoded(run_.Manifest), "{\"page\":4}"},
      {"older line's page missing", whole, "", encoded(run_.Manifest), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saledgerTestWrite(ledger(), c.bytes);
    // Removes first and then writes, so a missing page needs no step of its own. fs::remove just
    // returns false when the case before already left no file.
    const auto place = [](const fs::path& path, const std::optional<std::string>& bytes, const std::string& kept) {
      fs::remove(path);
      if (!bytes) saledgerTestWrite(path, kept);
      else if (!bytes->empty()) saledgerTestWrite(path, *bytes);
    };
    place(rawPage(3), c.lastPage, lastPageBytes);
    place(rawPage(1), c.middlePage, middlePageBytes);
    auto folded = fold();
    if (*c.subreason != '\0') {
      ASSERT_FALSE(folded.has_value());
      EXPECT_EQ(storetest::Why(folded.error()), c.subreason);
      continue;
    }
    ASSERT_TRUE(folded.has_value()) << folded.error().Text();
    EXPECT_EQ(encoded(*folded), c.want);
  }

  // A crash between a manifest rewrite and the ledger's removal leaves the
  // ledger of the manifest before: the rewritten one already holds it all.
  saledgerTestWrite(ledger(), whole);
  const std::string old = strutil::ReadTestFile(ledger());
  // One more page makes the new manifest differ from all that the old ledger describes. Its header
  // names the earlier manifest's sum, so the fold has to leave its lines out; applying them would
  // add pages 1 to 3 a second time.
  page(1, 4);
  ASSERT_TRUE(saveLocalStoreAnalyticsRunManifest(run_).has_value());
  saledgerTestWrite(ledger(), old);
  auto folded = fold();
  ASSERT_TRUE(folded.has_value()) << folded.error().Text();
  EXPECT_EQ(encoded(*folded), encoded(run_.Manifest));
}

// The ledger's lines as they are written, and the faults named for lines
// that were edited but carry valid checksums: later builds resume runs
// whose ledgers this one wrote.
struct SaledgerGoldenLines {
  // Both vectors are indexed by line number, the header being 0.
  std::vector<std::string> json;  // each line without its checksum
  std::vector<std::string> sha;
};

// A line is 64 hex digits, one space, then the JSON up to the line feed. With 2 bytes of JSON at
// offset 0 the feed is at 67, the JSON is substr(65, 2) and the next line starts at 68. The text
// must end in a line feed, because the loop moves on from there.
SaledgerGoldenLines saledgerGoldenSplit(const std::string& text) {
  SaledgerGoldenLines out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.sha.push_back(text.substr(at, 64));
    out.json.push_back(text.substr(at + 65, end - at - 65));
    at = end + 1;
  }
  return out;
}

// The lines again with line `index` changed by `edit` after its "prev" was
// set to the line before's checksum; every checksum made anew.
std::string saledgerGoldenRechain(const SaledgerGoldenLines& lines, std::size_t index,
                                  const std::function<void(jsonstrict::Value&)>& edit) {
  std::string text, prev;
  for (std::size_t i = 0; i < lines.json.size(); ++i) {
    std::string json = lines.json[i];
    // The header has no "prev", so unless it is the line to edit its bytes are kept as they were
    // written.
    if (i > 0 || i == index) {
      jsonstrict::Value record = *jsonstrict::Decode(json);
      // Set before the edit runs, so that an edit can still erase or spoil it. It also has to come
      // while the record is an object, since one edit replaces the record with an array.
      if (i > 0) record["prev"] = prev;
      if (i == index) edit(record);
      jsonstrict::EncodeOptions options;
      // The ledger's lines are written with sorted keys, as the golden text shows, and the remade
      // ones keep to that.
      options.sort_keys = true;
      json = jsonstrict::Encode(record, options);
    }
    // Summed after the edit and handed to the next line, so the chain holds all the way down and a
    // refusal must come from the record's content, not from a checksum.
    prev = strutil::SHA256Hex(json);
    text += prev + " " + json + "\n";
  }
  return text;
}

TEST_F(SaledgerTest, GoldenLinesAndFaults) {
  const auto [beforeLast, whole] = threePages();
  const SaledgerGoldenLines lines = saledgerGoldenSplit(whole);
  ASSERT_EQ(lines.json.size(), 4u);
  for (std::size_t i = 0; i < lines.json.size(); ++i) {
    EXPECT_EQ(lines.sha[i], strutil::SHA256Hex(lines.json[i]));
    if (i > 0) {
      EXPECT_NE(lines.json[i].find("\"prev\":\"" + lines.sha[i - 1] + "\""), std::string::npos);
    }
  }
  // Pages do not touch the manifest file, so its sum now is still the one the header was written
  // with.
  const std::string manifestSHA = strutil::SHA256Hex(strutil::ReadTestFile(run_.ManifestPath));
  EXPECT_EQ(lines.json[0], R"({"ledger":"local-store-analytics-manifest-ledger/v1","line":0,"manifest_sha256":")" +
                               manifestSHA + "\"}");
  std::string third = lines.json[3];
  third.replace(third.find(lines.sha[2]), 64, "<PREV>");
  // Page 3 is odd, so neither "importable" nor "source_paths" appears. The checkpoint counts
  // dataset 0 only: two pages, 2 x 3 = 6 items, six keys. Its growing lists are absent from
  // "entry" and show up in "added" with page 3's share alone.
  EXPECT_EQ(third,
            R"({"added":{"files":[{"adapter_name":"shop_product","bytes":10,"lineage":{"pageSequence":3,)"
            R"("params":{"pageNo":3}},"path":"raw/product_performance/3.json",)"
            R"("sha256":"dc8efec71241ad626cc65885c1b99fdd6c23c8420f8bc184e8e8b65e2ef7716a"}],)"
            R"("seen_business_keys":["a1003","m1003","z1003"],"seen_continuations":["cursor-3"]},)"
            R"("dataset_index":0,"entry":{"apply_mode":"replace_snapshot","business_keys":["product_key"],)"
            R"("checkpoint":{"adapter_index":0,"adapter_name":"shop_product","items_seen":6,)"
            R"("next_params":{"access_token":"[REDACTED]","pageNo":4},"page_sequence":2,"unique_items":6,)"
            R"("variant_index":0},"data_shape":"snapshot","dataset":"product_performance","duplicate_items":0,)"
            R"("effective_fetch_window":{"end_date":"2026-06-07","start_date":"2026-06-01"},"error":null,)"
            R"("fetch_mode":"snapshot_refresh","items_seen":0,"overlap_days":0,)"
            R"("requested_window":{"end_date":"2026-06-07","start_date":"2026-06-01"},"source_complete":false,)"
            R"("status":"pending","stop_reason":"collection_not_started","task_complete":false,)"
            R"("unchanged":false,"unique_items":0},"line":3,"prev":"<PREV>","status":"pending",)"
            R"("updated_at":"2026-05-28T20:26:43Z"})");

  // Decoded and encoded again like a folded manifest, so the two texts can be compared when the
  // ledger is passed over.
  const std::string onDisk = encoded(*decodeLocalStoreAnalyticsManifest(strutil::ReadTestFile(run_.ManifestPath)));
  using Edit = std::function<void(jsonstrict::Value&)>;
  // An empty error means the fold succeeds, and want then says which state it gives; "ok" asks
  // only that it succeeds.
  struct Case {
    const char* name;
    std::size_t line;
    Edit edit;
    std::string error;  // "" = folds to `want`
    std::string want = "";
  };
  const std::vector<Case> cases = {
      {"header line numbered 1", 0, [](auto& r) { r["line"] = 1; }, "resume ledger line 0 cannot be trusted: line out of order"},
      {"header of another ledger", 0, [](auto& r) { r["ledger"] = "other/v1"; }, "resume ledger line 0 cannot be trusted: not a ledger header"},
      {"header without its manifest", 0, [](auto& r) { r.erase("manifest_sha256"); }, "resume ledger line 0 cannot be trusted: not a ledger header"},
      {"header naming another manifest", 0, [](auto& r) { r["manifest_sha256"] = std::string(64, '0'); }, "",
       "manifest"},
      {"line number a text", 1, [](auto& r) { r["line"] = "1"; }, "resume ledger line 1 cannot be trusted: line out of order"},
      {"line number far out of range", 1, [](auto& r) { r["line"] = jsonstrict::Value(18446744073709551615ull); },
       "resume ledger line 1 cannot be trusted: line out of order"},
      {"prev missing", 2, [](auto& r) { r.erase("prev"); }, "resume ledger line 2 cannot be trusted: chain broken"},
      {"prev null", 2, [](auto& r) { r["prev"] = nullptr; }, "resume ledger line 2 cannot be trusted: chain broken"},
      {"not an object", 2, [](auto& r) { r = jsonstrict::Value::array(); }, "resume ledger line 2 cannot be trusted: not a JSON object"},
      {"dataset index negative", 1, [](auto& r) { r["dataset_index"] = -1; }, "resume ledger line 1 cannot be trusted: incomplete record"},
      {"dataset index past the datasets", 1, [](auto& r) { r["dataset_index"] = 2; }, "resume ledger line 1 cannot be trusted: incomplete record"},
      {"dataset index a text", 1, [](auto& r) { r["dataset_index"] = "0"; }, "resume ledger line 1 cannot be trusted: incomplete record"},
      {"dataset index huge", 1, [](auto& r) { r["dataset_index"] = jsonstrict::Value(18446744073709551615ull); }, "resume ledger line 1 cannot be trusted: incomplete record"},
      {"status missing", 2, [](auto& r) { r.erase("status"); }, "resume ledger line 2 cannot be trusted: incomplete record"},
      {"updated_at a number", 2, [](auto& r) { r["updated_at"] = 5; }, "resume ledger line 2 cannot be trusted: incomplete record"},
      {"entry a list", 1, [](auto& r) { r["entry"] = jsonstrict::Value::array(); }, "resume ledger line 1 cannot be trusted: incomplete record"},
      {"added null", 1, [](auto& r) { r["added"] = nullptr; }, "resume ledger line 1 cannot be trusted: incomplete record"},
      {"entry of another dataset", 1, [](auto& r) { r["entry"]["dataset"] = "other"; }, "resume ledger line 1 cannot be trusted: dataset does not match the manifest"},
      {"added files no list", 1, [](auto& r) { r["added"]["files"] = 5; }, "resume ledger line 1 cannot be trusted: malformed additions"},
      {"added source paths null", 1, [](auto& r) { r["added"]["source_paths"] = nullptr; }, "resume ledger line 1 cannot be trusted: malformed additions"},
      {"added keys no list", 2, [](auto& r) { r["added"]["seen_business_keys"] = "k"; }, "resume ledger line 2 cannot be trusted: malformed additions"},
      {"added key a number", 2, [](auto& r) { r["added"]["seen_business_keys"] = {1}; }, "resume ledger line 3 cannot be trusted: malformed additions"},
      {"added cursors no list", 2, [](auto& r) { r["added"]["seen_continuations"] = {{"a", 1}}; }, "resume ledger line 2 cannot be trusted: malformed additions"},
      {"added cursors no list without a checkpoint", 2,
       [](auto& r) {
         r["added"]["seen_continuations"] = 5;
         // With no checkpoint there is no cursor list to add to, so the malformed value does no
         // harm. Dataset 1 loses its checkpoint in the result, which then equals neither reference
         // state; hence "ok".
         r["entry"].erase("checkpoint");
       },
       "", "ok"},
      {"last line's added files malformed", 3, [](auto& r) { r["added"]["files"] = {{{"path", 1}}}; }, "resume ledger line 3 cannot be trusted: malformed additions"},
      {"last line's added files no list", 3, [](auto& r) { r["added"]["files"] = "x"; }, "resume ledger line 3 cannot be trusted: malformed additions"},
      {"last line's status missing", 3, [](auto& r) { r.erase("status"); }, "resume ledger line 3 cannot be trusted: incomplete record"},
      {"last line's added unknown keys", 3, [](auto& r) { r["added"]["zz"] = 1; }, "", "all"},
      {"unknown keys", 1, [](auto& r) { r["zz"] = 1; }, "", "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from the untouched lines each time, so edits do not pile up. All raw pages are in
    // place here, so a fault in the last line is refused and not dropped with a lost page.
    saledgerTestWrite(ledger(), saledgerGoldenRechain(lines, c.line, c.edit));
    auto folded = fold();
    if (!c.error.empty()) {
      ASSERT_FALSE(folded.has_value());
      EXPECT_EQ(folded.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(folded.has_value()) << folded.error().Text();
    // "all": every line folded; "manifest": the manifest file as it is.
    if (c.want == "ok") continue;
    EXPECT_EQ(encoded(*folded), c.want == "all" ? encoded(run_.Manifest) : onDisk);
  }
  // A last line whose page was lost is dropped even when it is incomplete.
  saledgerTestWrite(ledger(), saledgerGoldenRechain(lines, 3, [](auto& r) { r.erase("status"); }));
  // The table refuses this same line while its page exists. With the page gone the line is dropped
  // instead, so the check for lost pages has to come before the one for a complete record, and the
  // state after page 2 is what remains.
  fs::remove(rawPage(3));
  auto folded = fold();
  ASSERT_TRUE(folded.has_value()) << folded.error().Text();
  EXPECT_EQ(encoded(*folded), beforeLast);
}

}  // namespace
}  // namespace sellbox::storeengine
