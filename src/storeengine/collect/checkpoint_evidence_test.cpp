// Pins what a resume may believe only because raw pages prove it: normalised pages rebuilt per adapter, edited or
// unbacked pages refused, dependency and active-task pages never imported, bindings and cursor history derived from
// verified pages, finished variants, and the parameter comparison rules. SaevidenceProofLedger is a WorkspaceTest
// that stores pages as the collector does (two importable product pages and an advertising dependency page).
#include "storeengine/collect/checkpoint_evidence.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storeengine/sources/raw_pages.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
using Value = jsonstrict::Value;

// Schema hash written both into every selection made by scenario() and into the lineage made by
// store(), so the two agree until a case edits one side. It has the 64 characters of a SHA-256 hex
// digest, and "a" is a hex letter with an upper-case form, which lets one test vary only the
// letter case.
const std::string kSaevidHash(64, 'a');

// "reason/subreason: message" of a refusal, "ok" of a success.
template <typename T>
std::string saevidOutcome(const std::expected<T, errors::Error>& result) {
  // The value of a success is dropped here, so a test that cares about the returned pages or count
  // has to look at them separately.
  if (result) return "ok";
  // Find gives null for an error without a structured part. The "plain: " prefix keeps such an
  // error from ever equaling a text built by saevidRefusal, so an unstructured failure shows up as
  // a mismatch with its own text in the log.
  const errors::Structured* s = result.error().Find();
  if (s == nullptr) return "plain: " + result.error().Text();
  return s->Reason + "/" + s->Subreason + ": " + s->Message;
}

// Must produce exactly the format of saevidOutcome, because the tests compare the two strings
// whole. The reason is fixed, so this helper suits only refusals of the manifest; a file integrity
// failure carries another reason and is checked field by field.
std::string saevidRefusal(const std::string& subreason, const std::string& message) {
  return "resume_manifest_invalid/" + subreason + ": " + message;
}

// Builds the plan from the real capability catalogue instead of a hand-written one, so adapter
// names, candidate paths and paging parameters used by the cases below must match the catalogue
// entry. A change there can break these tests without any change to the proofs.
LocalStoreAnalyticsPlanDataset saevidPlan(const std::string& id) {
  auto [capability, ok] = localStoreAnalyticsCapability(id);
  // EXPECT and not ASSERT, because the GoogleTest ASSERT macros return without a value and so
  // cannot be used in a function that returns a plan.
  EXPECT_TRUE(ok) << id;
  LocalStoreAnalyticsPlanDataset dataset;
  dataset.Dataset = id;
  dataset.DataShape = capability.DataShape;
  dataset.ApplyMode = capability.ApplyMode;
  dataset.BusinessKeys = capability.BusinessKeys;
  dataset.SourceAdapters = capability.Adapters;
  return dataset;
}

// Rows are numbered from p0 on every page. With rows 2 and total 3 the result is an object whose
// data.data lists p0 with 0 clicks and p1 with 1 click, and whose data.recordCount is 3. Without a
// total the recordCount key is left out altogether, which is different from a total of zero.
std::string saevidProductPage(int rows, std::optional<int> total) {
  Value list = Value::array();
  for (int i = 0; i < rows; ++i) list.push_back(Value{{"productId", "p" + std::to_string(i)}, {"clicks", i}});
  Value data = Value{{"data", list}};
  if (total) data["recordCount"] = *total;
  return jsonstrict::Encode(Value{{"data", data}});
}

// A page as normalisation leaves it, for the proofs that take verified
// artifacts.
LocalStoreAnalyticsCheckpointArtifact saevidArtifact(Value params, std::string phase, bool importable, int items,
                                                     std::optional<std::int64_t> total = std::nullopt,
                                                     std::optional<bool> hasMore = std::nullopt,
                                                     std::string nextCursor = "") {
  // Only the importable flag of the reference is set, and the sequence stays 0. That is enough for
  // the variant and next-parameter proofs called with these pages, which judge parameters, phase
  // and page content; such an artifact would not stand for a file on disk.
  LocalStoreAnalyticsCheckpointArtifact artifact;
  artifact.ref.Importable = importable;
  artifact.params = std::move(params);
  artifact.phase = std::move(phase);
  // Set even when items is 0, so an empty page means "the list was there and had no rows", which
  // can end a pagination, and not "no list was found".
  artifact.page.ItemsFound = true;
  for (int i = 0; i < items; ++i) artifact.page.Items.push_back(Value{{"id", i}});
  artifact.page.Total = total;
  artifact.page.HasMore = hasMore;
  artifact.page.NextCursor = std::move(nextCursor);
  return artifact;
}

class SaevidenceProofLedger : public storetest::WorkspaceTest {
 protected:
  // The three inputs of the ledger proof, held by value. A case may edit its own copy freely,
  // including the adapters of the plan, without touching the next case. The page files themselves
  // live in the fixture's workspace and are shared by the scenarios of one test.
  struct Scenario {
    LocalStoreAnalyticsPlanDataset plan;
    LocalStoreAnalyticsDatasetManifest entry;
    LocalStoreAnalyticsCheckpoint checkpoint;
  };

  // The reference points into s.plan, so it stays valid only while that scenario lives and its
  // adapter list is not resized.
  static const LocalStoreAnalyticsSourceAdapter& adapterOf(const Scenario& s, const std::string& name) {
    for (const auto& a : s.plan.SourceAdapters) {
      if (a.Name == name) return a;
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a reference still
    // has to be returned; the first adapter stands in for the one not found.
    ADD_FAILURE() << "no adapter " << name;
    return s.plan.SourceAdapters.front();
  }

  Scenario scenario(const std::string& dataset) {
    Scenario s;
    s.plan = saevidPlan(dataset);
    s.entry.Dataset = dataset;
    s.checkpoint = newLocalStoreAnalyticsCheckpoint(s.plan.SourceAdapters.front().Name);
    for (const auto& a : s.plan.SourceAdapters) {
      // Every adapter of the plan gets a selection, not just the first one, since a stored page is
      // refused when its adapter has none. The path must be one of the adapter's candidates and
      // the hash must be valid hex, or the proof refuses it as well.
      s.checkpoint.Selections[a.Name] = {.CommandPath = a.CandidatePaths.front(), .SchemaHash = kSaevidHash};
    }
    return s;
  }

  // Stores `bytes` as the collector does and records its reference.
  void store(Scenario& s, const std::string& adapterName, std::int64_t sequence, const std::string& phase,
             const Value& params, const std::string& bytes, bool importable) {
    // The steps run in a fixed order: write the bytes, read the reference back from the written
    // file, then add provenance and lineage. Hash and size therefore describe what is really on
    // disk. An ASSERT that fails in here ends only this helper; the calling test carries on with
    // an incomplete scenario.
    const auto& adapter = adapterOf(s, adapterName);
    const std::string rel =
        "runs/r1/raw/" + s.entry.Dataset + "/" + localStoreAnalyticsRawPageFileName(sequence, adapter.Name, phase);
    // Optional presence, because the file does not exist yet the first time a page is stored.
    auto resolved = workspace_.resolveRelative(rel, "test page", PathPresence::Optional);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().Text();
    // Scenarios built in a loop reuse the same relative path, as it depends only on dataset,
    // sequence, adapter and phase. A later case therefore overwrites the file of the case before
    // it.
    ASSERT_TRUE(writeLocalStoreAnalyticsBytesAtomic(resolved->Absolute, bytes).has_value());
    auto ref = readLocalStoreAnalyticsFileReference(resolved->Absolute);
    ASSERT_TRUE(ref.has_value()) << ref.error().Text();
    // The reference was read through the absolute path, while the ledger names files relative to
    // the workspace. SourcePaths takes its entry from this same field, so the two lists agree
    // letter for letter.
    ref->Path = resolved->Relative;
    ref->AdapterName = adapter.Name;
    ref->AdapterRole = adapter.Role;
    ref->Importable = importable;
    // These five values are what the proof compares with the checkpoint selection and with the
    // previous file. The edited cases below change or erase one of them at a time.
    ref->Lineage = Value{{"params", params},
                         {"commandPath", adapter.CandidatePaths.front()},
                         {"schemaHash", kSaevidHash},
                         {"pageSequence", sequence},
                         {"phase", phase}};
    // Pushed in the same order as Files, because the proof demands that the source paths equal the
    // importable files in order, not just as a set.
    if (importable) s.entry.SourcePaths.push_back(ref->Path);
    s.entry.Files.push_back(*ref);
    // Keeps the checkpoint at the last stored sequence, which is what the proof expects when no
    // next request is pending. Tests that need another value overwrite it after the last store
    // call.
    s.checkpoint.PageSequence = sequence;
  }

  // Two importable product pages, sequences 1 and 2.
  Scenario products() {
    // The numbers fit together: page size 2 and total 3 give a full first page with 2 rows and a
    // short second page with 1 row. This is the valid baseline that the refusal cases start from.
    Scenario s = scenario("product_performance");
    store(s, "shop_product", 1, "source", storetest::ParseJSON(R"({"pageNo":1,"pageSize":2})"), saevidProductPage(2, 3), true);
    store(s, "shop_product", 2, "source", storetest::ParseJSON(R"({"pageNo":2,"pageSize":2})"), saevidProductPage(1, 3), true);
    return s;
  }

  // The dependency page of the advertising report, stored but not imported.
  Scenario ads() {
    // The table name in the payload is what the SQL parameters of the report are derived from, so
    // the binding test relies on this exact text. The parameters are an empty object and not
    // absent, since absent parameters are refused.
    Scenario s = scenario("ad_performance");
    store(s, "ads_report", 1, "source", Value::object(), R"({"filters":{"tableName":"ads_daily"}})", false);
    return s;
  }

  // Reads the page files from disk on each call and keeps nothing between calls, so a test can
  // change the scenario or a file and prove it again.
  std::expected<LocalStoreAnalyticsCheckpointArtifacts, errors::Error> prove(const Scenario& s) {
    return validateLocalStoreAnalyticsCheckpointArtifacts(workspace_, s.checkpoint, s.entry, s.plan);
  }

};

TEST_F(SaevidenceProofLedger, RebuildsNormalisedPagesGroupedByAdapter) {
  Scenario s = products();
  s.entry.Files.edit(0, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage["schemaHash"] = std::string(64, 'A'); });  // letter case of the hash does not matter
  auto proved = prove(s);
  ASSERT_TRUE(proved.has_value()) << proved.error().Text();
  // Both files name the same adapter, so the map has one entry that holds two pages.
  ASSERT_EQ(proved->size(), 1u);
  const auto& pages = proved->at("shop_product");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].sequence, 1);
  EXPECT_EQ(pages[1].sequence, 2);
  EXPECT_EQ(pages[1].phase, "source");
  EXPECT_EQ(pages[1].params, storetest::ParseJSON(R"({"pageNo":2,"pageSize":2})"));
  EXPECT_EQ(pages[0].page.Items.size(), 2u);
  EXPECT_EQ(pages[0].page.Total, 3);
  EXPECT_EQ(pages[0].page.CommandPath, s.plan.SourceAdapters.front().CandidatePaths.front());
  // The payload holds no schema hash, and the lineage of this page now spells it in capitals. The
  // expected value is still the lower-case one, so the rebuilt page must not simply take over the
  // spelling found in the lineage.
  EXPECT_EQ(pages[0].page.SchemaHash, kSaevidHash);
  EXPECT_EQ(pages[1].ref.Path, s.entry.Files[1].Path);
}

// Each case makes one edit to a ledger that would otherwise pass, so the refusal can be traced to
// that edit. The full text is compared, which also pins which check answers first when an edit
// upsets more than one rule.
TEST_F(SaevidenceProofLedger, RefusesWhatTheLedgerDoesNotProve) {
  struct Case {
    std::string name;
    std::function<void(Scenario&)> edit;
    std::string want;
  };
  // Several lineage faults share this message: a wrong path, hash, phase or sequence cannot be
  // told apart by the text, so the case name printed on failure is what identifies them.
  const std::string lineage = "raw artifact lineage contradicts its checkpoint selection or sequence";
  // Sequences must start above 0 and rise from file to file: 1 then 1 is refused, and so are a
  // missing number and 0. The last two cases leave each file valid but break the list of imports:
  // swapped paths hold the same set in another order, and clearing the flag of the second file
  // leaves a source path with no importable file behind it.
  const std::vector<Case> cases = {
      {"duplicate path with another lineage",
       [](Scenario& s) {
         auto copy = s.entry.Files[0];
         // Sequence 3 would be a proper successor of 1 and 2, so the lineage of the copy gives no
         // ground for refusal. What remains is the repeated path, which must be refused even when
         // the two entries differ otherwise.
         copy.Lineage["pageSequence"] = 3;
         s.entry.Files.push_back(copy);
       },
       saevidRefusal("checkpoint_artifact_duplicate", "checkpoint contains duplicate raw artifact paths")},
      {"adapter not in plan", [](Scenario& s) { s.entry.Files.edit(1, [&](LocalStoreAnalyticsFileReference& f) { f.AdapterName = "shop_summary"; }); },
       saevidRefusal("checkpoint_artifact_adapter_invalid", "raw artifact adapter provenance is not in the frozen plan")},
      {"role differs", [](Scenario& s) { s.entry.Files.edit(0, [&](LocalStoreAnalyticsFileReference& f) { f.AdapterRole = "dependency"; }); },
       saevidRefusal("checkpoint_artifact_adapter_invalid", "raw artifact adapter provenance is not in the frozen plan")},
      {"no selection", [](Scenario& s) { s.checkpoint.Selections.clear(); },
       saevidRefusal("checkpoint_artifact_selection_invalid", "raw artifact has no matching frozen selection")},
      {"selection outside candidates",
       [](Scenario& s) { s.checkpoint.Selections["shop_product"].CommandPath = "ulvo.other"; },
       saevidRefusal("checkpoint_artifact_selection_invalid", "raw artifact has no matching frozen selection")},
      {"selection hash not hex", [](Scenario& s) { s.checkpoint.Selections["shop_product"].SchemaHash = "abc"; },
       saevidRefusal("checkpoint_artifact_selection_invalid", "raw artifact has no matching frozen selection")},
      {"command path differs",
       [](Scenario& s) { s.entry.Files.edit(1, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage["commandPath"] = "data.data-compass-server.data-compass-shop-product"; }); },
       saevidRefusal("checkpoint_artifact_lineage_invalid", lineage)},
      {"schema hash differs", [](Scenario& s) { s.entry.Files.edit(1, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage["schemaHash"] = std::string(64, 'b'); }); },
       saevidRefusal("checkpoint_artifact_lineage_invalid", lineage)},
      {"sequence repeated", [](Scenario& s) { s.entry.Files.edit(1, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage["pageSequence"] = 1; }); },
       saevidRefusal("checkpoint_artifact_lineage_invalid", lineage)},
      {"sequence missing", [](Scenario& s) { s.entry.Files.edit(0, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage.erase("pageSequence"); }); },
       saevidRefusal("checkpoint_artifact_lineage_invalid", lineage)},
      {"sequence zero", [](Scenario& s) { s.entry.Files.edit(0, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage["pageSequence"] = 0; }); },
       saevidRefusal("checkpoint_artifact_lineage_invalid", lineage)},
      {"unknown phase", [](Scenario& s) { s.entry.Files.edit(0, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage["phase"] = "retry"; }); },
       saevidRefusal("checkpoint_artifact_lineage_invalid", lineage)},
      {"params missing", [](Scenario& s) { s.entry.Files.edit(0, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage.erase("params"); }); },
       saevidRefusal("checkpoint_artifact_lineage_invalid", "raw artifact is missing frozen request parameters")},
      {"params not an object", [](Scenario& s) { s.entry.Files.edit(0, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage["params"] = Value::array(); }); },
       saevidRefusal("checkpoint_artifact_lineage_invalid", "raw artifact is missing frozen request parameters")},
      {"source paths reordered",
       [](Scenario& s) { std::swap(s.entry.SourcePaths[0], s.entry.SourcePaths[1]); },
       saevidRefusal("checkpoint_import_refs_invalid",
                     "checkpoint source paths do not exactly match importable raw artifacts")},
      {"source path of a non-importable page",
       [](Scenario& s) { s.entry.Files.edit(1, [&](LocalStoreAnalyticsFileReference& f) { f.Importable = false; }); },
       saevidRefusal("checkpoint_import_refs_invalid",
                     "checkpoint source paths do not exactly match importable raw artifacts")},
  };
  for (const auto& c : cases) {
    // A fresh scenario for every case, since the edits are destructive and would otherwise add up.
    Scenario s = products();
    c.edit(s);
    EXPECT_EQ(saevidOutcome(prove(s)), c.want) << c.name;
  }
}

// The sequences become 1, 2, 2. The case above repeats the first number in the second file; here
// the third repeats the second, which shows that the number to beat moves on with every file. The
// third page is not importable, so pages outside the import obey the order too.
TEST_F(SaevidenceProofLedger, ThirdFileWithARepeatedSequenceIsRefused) {
  Scenario s = products();
  store(s, "shop_product", 3, "source", storetest::ParseJSON(R"({"pageNo":3,"pageSize":2})"), saevidProductPage(0, 3), false);
  s.entry.Files.edit(2, [&](LocalStoreAnalyticsFileReference& f) { f.Lineage["pageSequence"] = 2; });
  EXPECT_EQ(saevidOutcome(prove(s)),
            saevidRefusal("checkpoint_artifact_lineage_invalid",
                          "raw artifact lineage contradicts its checkpoint selection or sequence"));
}

// The bytes are stored together with their own hash, so the file check passes and the outcome
// depends on decoding, on finding the item list and on the contract of the source, in that order.
TEST_F(SaevidenceProofLedger, PayloadsMustDecodeAndSatisfyTheFrozenAdapter) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Text after the first JSON value counts as invalid, so the second case fails although each of
  // its two values is well formed. The last case has 30 digits, more than a 64-bit integer can
  // hold, and must still pass: a decoder that rejected it would block a resume over a legitimate
  // page.
  const std::vector<Case> cases = {
      {"not JSON", R"({"data":)",
       saevidRefusal("checkpoint_artifact_payload_invalid", "raw artifact payload is not valid JSON")},
      {"two values", R"({"data":{"data":[]}} {})",
       saevidRefusal("checkpoint_artifact_payload_invalid", "raw artifact payload is not valid JSON")},
      {"no item array", R"({"data":{"rows":5}})",
       saevidRefusal("checkpoint_artifact_payload_invalid", "raw artifact payload contradicts its frozen adapter")},
      {"rows without metric", R"({"data":{"data":[{"productId":"p1"}]}})",
       saevidRefusal("checkpoint_artifact_payload_invalid",
                     "raw artifact payload does not satisfy its frozen source contract")},
      {"exact big number", R"({"data":{"data":[{"productId":"p1","clicks":123456789012345678901234567890}]}})", "ok"},
  };
  for (const auto& c : cases) {
    Scenario s = scenario("product_performance");
    // Importable matters here: a page outside the import that contradicts its adapter is set aside
    // instead of refused, as the next test shows.
    store(s, "shop_product", 1, "source", storetest::ParseJSON(R"({"pageNo":1})"), c.bytes, true);
    EXPECT_EQ(saevidOutcome(prove(s)), c.want) << c.name;
  }
}

TEST_F(SaevidenceProofLedger, RefusedPageKeptAsEvidenceDoesNotBlockTheResume) {
  // The run refused page 2 (no item array), stored it not importable and
  // kept the request to ask for it again.
  Scenario s = scenario("product_performance");
  // Page 1 is ordinary and proves progress; it must survive unchanged next to the refused page.
  store(s, "shop_product", 1, "source", storetest::ParseJSON(R"({"pageNo":1,"pageSize":2})"), saevidProductPage(2, 3), true);
  store(s, "shop_product", 2, "source", storetest::ParseJSON(R"({"pageNo":2,"pageSize":2})"), R"({"data":{"rows":5}})", false);
  auto proved = prove(s);
  ASSERT_TRUE(proved.has_value()) << proved.error().Text();
  // The second file is left out of the map, yet it still counts in the ledger: the checkpoint is
  // at sequence 2 and only this file backs that number.
  ASSERT_EQ(proved->at("shop_product").size(), 1u) << "the refused page proves no progress";

  // The same page marked importable is still a contradiction.
  s.entry.Files.edit(1, [&](LocalStoreAnalyticsFileReference& f) { f.Importable = true; });
  // The path list is extended along with the flag, so that the imports match the files again and
  // the payload is the only contradiction left.
  s.entry.SourcePaths.push_back(s.entry.Files[1].Path);
  EXPECT_EQ(saevidOutcome(prove(s)),
            saevidRefusal("checkpoint_artifact_payload_invalid", "raw artifact payload contradicts its frozen adapter"));
}

TEST_F(SaevidenceProofLedger, EditedPageIsAFileIntegrityFailure) {
  Scenario s = products();
  // The fixture keeps its workspace in the "ws" directory below base_, and the reference holds the
  // path relative to it.
  const fs::path file = base_ / "ws" / s.entry.Files[1].Path;
  // The same call that products() used for page 2, so before the edit these are exactly the stored
  // bytes.
  std::string bytes = saevidProductPage(1, 3);
  // The first "p" belongs to the key productId, so the text stays valid JSON of equal size.
  // Neither a parse nor a size check would notice the change; only the hash can.
  bytes[bytes.find('p')] = 'q';  // same length, one byte changed
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // proof below reads the complete new content.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  auto proved = prove(s);
  ASSERT_FALSE(proved.has_value());
  const errors::Structured* err = proved.error().Find();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Reason, "file_integrity_failed");
  EXPECT_EQ(err->Subreason, "file_hash_mismatch");
  // The index counts from 0, so files[1] is the second page. The message names dataset and file so
  // that the damaged page can be found on disk.
  EXPECT_EQ(err->Message, "checkpoint.datasets[product_performance].files[1] bytes or SHA-256 do not match");

  fs::remove(file);
  // A search backwards from position 0 can match only at the start of the text, so npos means the
  // outcome does not begin with the manifest reason.
  EXPECT_EQ(saevidOutcome(prove(s)).rfind("resume_manifest_invalid", 0), std::string::npos)
      << "a missing page keeps its own reason";
}

// Without pending parameters the checkpoint must stand at the last file's sequence; with them it
// may stand one ahead, for a request that was numbered but has no stored page yet. With no files
// at all the last sequence counts as 0.
TEST_F(SaevidenceProofLedger, PageSequenceMustBeBackedByTheLastFile) {
  struct Case {
    bool withFiles;  // files with sequences 1 and 3
    std::int64_t pageSequence;
    bool nextParams;
    bool ok;
  };
  // The last file has sequence 3. So 3 passes alone, 4 passes only with pending parameters, 5 is
  // two ahead and fails even with them, and 2 lies behind the ledger. The gap between 1 and 3 is
  // accepted: sequences have to rise but need not be adjacent. Without files, 0 passes alone and 1
  // passes with pending parameters.
  const std::vector<Case> cases = {
      {true, 3, false, true},  {true, 4, true, true},   {true, 4, false, false},
      {true, 2, false, false}, {true, 5, true, false},  {false, 0, false, true},
      {false, 1, true, true},  {false, 1, false, false},
  };
  for (const auto& c : cases) {
    Scenario s = scenario("product_performance");
    if (c.withFiles) {
      store(s, "shop_product", 1, "source", storetest::ParseJSON(R"({"pageNo":1})"), saevidProductPage(2, 3), true);
      store(s, "shop_product", 3, "source", storetest::ParseJSON(R"({"pageNo":2})"), saevidProductPage(1, 3), true);
    }
    // Has to come after the store calls, because each of them sets this field to its own sequence.
    s.checkpoint.PageSequence = c.pageSequence;
    if (c.nextParams) s.checkpoint.NextParams = storetest::ParseJSON(R"({"pageNo":3})");
    const std::string want =
        c.ok ? "ok"
             : saevidRefusal("checkpoint_page_sequence_invalid",
                             "checkpoint page sequence is not backed by its raw artifact ledger");
    EXPECT_EQ(saevidOutcome(prove(s)), want) << c.withFiles << " " << c.pageSequence << " " << c.nextParams;
  }
}

// The role of the adapter decides, not the content of the page: the same file passes while it is
// marked as not importable and is refused once the flag changes.
TEST_F(SaevidenceProofLedger, DependencyPagesAreNeverImportable) {
  Scenario s = ads();
  EXPECT_EQ(saevidOutcome(prove(s)), "ok");

  s.entry.Files.edit(0, [&](LocalStoreAnalyticsFileReference& f) { f.Importable = true; });
  // Keeps the source paths equal to the importable files, so the refusal comes from the rule on
  // dependencies and not from a mismatch of the two lists. Both share a subreason and differ only
  // in the message.
  s.entry.SourcePaths = {s.entry.Files[0].Path};
  EXPECT_EQ(saevidOutcome(prove(s)),
            saevidRefusal("checkpoint_import_refs_invalid", "dependency artifact cannot be marked importable"));
}

// While the checkpoint holds a task, a poll page may be imported only if its status is a success.
// The status is read at the adapter's path first and then from the generic answer, so a queued
// task is noticed even when the configured path yields nothing.
TEST_F(SaevidenceProofLedger, ActiveTaskPagesCarryTheTaskAndStayUnimportedWhileRunning) {
  struct Case {
    std::string name;
    std::string payload;
    bool importable;
    std::string want;
    std::string status;  // of the rebuilt page's task when accepted
  };
  const std::string refused =
      saevidRefusal("checkpoint_import_refs_invalid", "non-terminal task artifact cannot be marked importable");
  // A failed task is refused with the same text as a running one: the task is over, but it
  // produced nothing to import. In the generic cases data.status is absent and invokeStatus
  // supplies "queued". The first status has blanks around it and must come back trimmed.
  const std::vector<Case> cases = {
      {"running, not imported", R"({"data":{"status":" running "}})", false, "ok", "running"},
      {"running, imported", R"({"data":{"status":"RUNNING"}})", true, refused, ""},
      {"failed, imported", R"({"data":{"status":"failed"}})", true, refused, ""},
      {"generic status, imported", R"({"success":true,"data":{"invokeStatus":"queued"}})", true, refused, ""},
      {"generic status, not imported", R"({"invokeStatus":"queued"})", false, "ok", "queued"},
  };
  for (const auto& c : cases) {
    Scenario s = scenario("store_overview");
    // A reference into the scenario's own plan, so the task settings below become part of the
    // frozen plan that the proof receives. A copy would leave the plan without them.
    LocalStoreAnalyticsSourceAdapter& adapter = s.plan.SourceAdapters.front();
    LocalStoreAnalyticsAsyncAdapter async;
    async.StatusPaths = {"data.status"};
    async.Success = {"SUCCESS"};
    async.Failed = {"FAILED"};
    adapter.Async = async;
    // The task has to be in the checkpoint before the proof runs, since the rebuilt page takes
    // from there what the stored payload cannot tell.
    s.checkpoint.Task = storetest::RunningTask("t-1", adapter.CandidatePaths.front(), {"SUCCESS"}, {"FAILED"});
    store(s, adapter.Name, 1, "poll", Value::object(), c.payload, c.importable);
    auto proved = prove(s);
    EXPECT_EQ(saevidOutcome(proved), c.want) << c.name;
    // The outcome was already compared above. A refusal has no pages to look at, so the checks on
    // the rebuilt task apply only to accepted cases.
    if (!proved || c.status.empty()) continue;
    const auto& page = proved->at(adapter.Name).front().page;
    ASSERT_TRUE(page.Task.has_value()) << c.name;
    // The status comes from the stored payload, as shown by "queued" for one case and "running"
    // for another.
    EXPECT_EQ(page.Task->Status, c.status) << c.name;
    // None of the payloads contains an identifier, a poll path or a list of failure states. These
    // values must therefore be carried over into the page for a resumed run to go on polling the
    // same task.
    EXPECT_EQ(page.Task->TaskID, "t-1");
    EXPECT_EQ(page.Task->PollPath, adapter.CandidatePaths.front());
    EXPECT_EQ(page.Task->PollIDParam, "taskId");
    EXPECT_EQ(page.Task->FailureStates, std::vector<std::string>{"FAILED"});
  }
}

// A non-empty value at the path wins over the generic status, so "done" is returned although
// invokeStatus says RUNNING. The generic status is found at the top level and also under
// data.values. A bare top-level "status" is not one of its places, so with an empty path the fifth
// case yields an empty text.
TEST(SaevidenceProofTaskStatus, PathThenGenericStatus) {
  struct Case {
    std::string payload;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"data":{"status":" done "}})", "data.status", "done"},
      {R"({"data":{"status":"done"},"invokeStatus":"RUNNING"})", "data.status", "done"},
      {R"({"invokeStatus":" RUNNING "})", "data.status", "RUNNING"},
      {R"({"success":true,"data":{"values":{"invokeStatus":"QUEUED"}}})", "data.status", "QUEUED"},
      {R"({"status":"x"})", "", ""},
      {R"({"other":1})", "data.status", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localStoreAnalyticsArtifactTaskStatus(storetest::ParseJSON(c.payload), c.path), c.want) << c.payload;
  }
}

// Both directions are checked for the SQL parameters: a bound value needs a page that yields it,
// and a page that yields it needs the bound value. Keys outside the known names are refused, since
// no page could prove them.
TEST_F(SaevidenceProofLedger, BindingsMustBeDerivedFromVerifiedPages) {
  struct Case {
    std::string name;
    std::string dataset;  // "ads" or "products"
    std::string bindings;
    std::string want;
  };
  // What the collector binds: the derivation from the stored report page.
  auto derivation = deriveLocalStoreAnalyticsAdsReportSQLParams(storetest::ParseJSON(R"({"filters":{"tableName":"ads_daily"}})"));
  ASSERT_TRUE(derivation.has_value());
  // Encoded once and spliced into the JSON text of the cases, so the bound value is the real
  // derivation and does not have to be kept in step by hand.
  const std::string derived = jsonstrict::Encode(*derivation);
  const auto binding = [](const std::string& subreasonMessage) {
    return saevidRefusal("checkpoint_binding_invalid", subreasonMessage);
  };
  // The product pages state a total of 3, so a binding of 4 or none at all is refused, while the
  // text "3" counts as equal to the number. The report page states no total, so a bound 7 has
  // nothing to contradict and passes. A key that is only the prefix names no adapter and is passed
  // over.
  const std::vector<Case> cases = {
      {"derived params bound", "ads", R"({"ads_report_sql_params":)" + derived + "}", "ok"},
      {"bound params differ", "ads",
       R"({"ads_report_sql_params":{"filters":{"sql1":"SELECT * FROM \"x\""},"pageIndex":1,"pageSize":100}})",
       binding("checkpoint ads report sql params contradict verified raw artifacts")},
      {"derived params not bound", "ads", "{}",
       binding("checkpoint ads report sql params contradict verified raw artifacts")},
      {"bound params without a page", "products", R"({"ads_report_sql_params":)" + derived + R"(,
        "pagination_total:shop_product":3})",
       binding("checkpoint ads report sql params are not backed by a verified artifact")},
      {"unknown key", "products", R"({"pagination_total:shop_product":3,"cursor":"c"})",
       binding("checkpoint contains an unknown derived binding")},
      {"bare total prefix", "products", R"({"pagination_total:shop_product":3,"pagination_total:":9})", "ok"},
      {"total as text", "products", R"({"pagination_total:shop_product":"3"})", "ok"},
      {"total differs", "products", R"({"pagination_total:shop_product":4})",
       binding("checkpoint pagination total contradicts verified raw artifacts")},
      {"total missing", "products", "{}", binding("checkpoint pagination total contradicts verified raw artifacts")},
      {"total of a page without one", "ads", R"({"ads_report_sql_params":)" + derived + R"(,
        "pagination_total:ads_report":7})", "ok"},
  };
  for (const auto& c : cases) {
    Scenario s = c.dataset == "ads" ? ads() : products();
    // The ledger is proved before the bindings are set, so the outcome compared below belongs to
    // the binding check alone.
    auto proved = prove(s);
    ASSERT_TRUE(proved.has_value()) << c.name << ": " << proved.error().Text();
    s.checkpoint.Bindings = storetest::ParseJSON(c.bindings);
    EXPECT_EQ(saevidOutcome(validateLocalStoreAnalyticsCheckpointDerivedBindings(s.checkpoint, *proved, s.plan)),
              c.want)
        << c.name;
  }
}

// The replay takes the next cursor of each imported source page in stored order and compares the
// resulting list with the checkpoint. Here page 1 gives c1, page 2 gives c2 and page 4 ends the
// list, so the only accepted history is c1, c2.
TEST_F(SaevidenceProofLedger, CursorHistoryIsReplayedFromImportedSourcePages) {
  Scenario s = scenario("communication_conversations");
  // An empty next cursor leaves the field out of the payload, as on a last page. The two
  // conversation ids are the same on every page.
  const auto page = [](const std::string& next, bool more) {
    Value body = Value{{"conversations", Value::array({Value{{"conversationId", "a"}}, Value{{"conversationId", "b"}}})},
                       {"hasMore", more}};
    if (!next.empty()) body["nextTimeStamp"] = next;
    return jsonstrict::Encode(Value{{"data", body}});
  };
  store(s, "communication_conversations", 1, "source", storetest::ParseJSON(R"({"count":2})"), page("c1", true), true);
  store(s, "communication_conversations", 2, "source", storetest::ParseJSON(R"({"count":2,"limitTimeStamp":"c1"})"),
        page("c2", true), true);
  // A failed attempt kept for the record: not imported, so not replayed.
  store(s, "communication_conversations", 3, "source", storetest::ParseJSON(R"({"count":2,"limitTimeStamp":"c2"})"),
        page("zz", true), false);
  // Repeats the request of the failed attempt with the same cursor c2. It has no further cursor
  // and says there is no more, so it adds nothing to the history.
  store(s, "communication_conversations", 4, "source", storetest::ParseJSON(R"({"count":2,"limitTimeStamp":"c2"})"),
        page("", false), true);
  // Two, because every page repeats the ids a and b; it is a count of distinct items, not of rows
  // read.
  s.checkpoint.UniqueItems = 2;
  auto proved = prove(s);
  ASSERT_TRUE(proved.has_value()) << proved.error().Text();

  const std::string contradicts =
      saevidRefusal("checkpoint_pagination_invalid", "checkpoint cursor history contradicts verified raw pages");
  // Order and length both matter: the reversed list, a list that stops early and one with an extra
  // entry are refused. The extra "zz" does occur in a stored file, but only in the page that was
  // not imported.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"c1", "c2"}, "ok"},
      {{"c2", "c1"}, contradicts},
      {{"c1"}, contradicts},
      {{"c1", "c2", "zz"}, contradicts},
  };
  for (const auto& [seen, want] : cases) {
    // A copy for each case, so that a history set here cannot leak into the next one.
    LocalStoreAnalyticsCheckpoint checkpoint = s.checkpoint;
    checkpoint.SeenContinuations = seen;
    EXPECT_EQ(saevidOutcome(validateLocalStoreAnalyticsCheckpointSeenContinuations(checkpoint, *proved, s.plan)), want);
  }
  EXPECT_TRUE(s.checkpoint.SeenContinuations.empty()) << "the checkpoint under test is never changed";

  // A page that names its own cursor as the next one proves no progress.
  auto looping = *proved;
  // Index 1 is the page requested with limitTimeStamp c1, so its next cursor would now lead back
  // to the very same request. A resumed run that trusted it could ask for that page without end.
  looping.at("communication_conversations")[1].page.NextCursor = "c1";
  // The history itself is the valid one from above, so the refusal is due to the page. The message
  // differs too: the history was not contradicted, it could not be replayed.
  s.checkpoint.SeenContinuations = {"c1", "c2"};
  EXPECT_EQ(saevidOutcome(validateLocalStoreAnalyticsCheckpointSeenContinuations(s.checkpoint, looping, s.plan)),
            saevidRefusal("checkpoint_pagination_invalid",
                          "checkpoint cursor history cannot be replayed from verified raw pages"));
}

// The count stops at the first variant without a terminal last page, so it tells a resumed run how
// many variants it may skip from the front. For this adapter a page with fewer items than the page
// size is terminal.
TEST(SaevidenceProofVariants, PagedAdapterCountsLeadingTerminalVariants) {
  const auto plan = saevidPlan("product_performance");
  const auto& adapter = plan.SourceAdapters.front();  // page param pageNo, size param pageSize
  // The variants differ only in the day, so the day is what assigns a page to its variant; the
  // page number is ignored in that comparison.
  const std::vector<Value> variants = {storetest::ParseJSON(R"({"pageSize":2,"day":"2026-01-01"})"),
                                       storetest::ParseJSON(R"({"pageSize":2,"day":"2026-01-02"})")};
  const auto first = [](std::string page, bool importable, int items) {
    return saevidArtifact(storetest::ParseJSON(R"({"pageSize":2,"day":"2026-01-01",)" + page + "}"), "source", importable, items);
  };
  // Has no page number and carries a redacted token that the variant lacks. Both differences must
  // be ignored, or the page would match no variant and the case would be refused.
  const auto second = [](bool importable, int items) {
    return saevidArtifact(storetest::ParseJSON(R"({"pageSize":2,"day":"2026-01-02","accessToken":"[REDACTED]"})"), "source",
                          importable, items);
  };
  struct Case {
    std::string name;
    std::vector<LocalStoreAnalyticsCheckpointArtifact> artifacts;
    std::string want;  // count, or the refusal
  };
  // With page size 2, one item ends a variant and two items continue it. In "both end" the first
  // variant is judged by its second page, which is empty, giving 2. A finished second variant
  // counts for nothing while the first has no page. In the last case one item stands against a
  // stated total of 0, which cannot be squared, so the proof is refused instead of guessed.
  const std::vector<Case> cases = {
      {"no pages", {}, "0"},
      {"first ends short", {first(R"("pageNo":1)", true, 1)}, "1"},
      {"first continues", {first(R"("pageNo":1)", true, 2)}, "0"},
      {"both end", {first(R"("pageNo":1)", true, 2), first(R"("pageNo":2)", true, 0), second(true, 1)}, "2"},
      {"last page of the last variant not imported",
       {first(R"("pageNo":1)", true, 1), second(false, 1)}, "1"},
      {"only the second variant", {second(true, 1)}, "0"},
      {"page size differs",
       {saevidArtifact(storetest::ParseJSON(R"({"pageSize":3,"day":"2026-01-01"})"), "source", true, 1)},
       saevidRefusal("checkpoint_variant_invalid", "raw artifact parameters do not match a frozen source variant")},
      {"advance contradicts the item count",
       {saevidArtifact(storetest::ParseJSON(R"({"pageSize":2,"day":"2026-01-01"})"), "source", true, 1, 0)},
       saevidRefusal("checkpoint_pagination_invalid",
                     "pagination artifact ledger cannot prove a valid terminal or continuation")},
  };
  LocalStoreAnalyticsCheckpoint checkpoint;
  checkpoint.UniqueItems = 1;
  for (const auto& c : cases) {
    auto got = localStoreAnalyticsTerminalVariantCount(adapter, variants, c.artifacts, plan, checkpoint);
    // Puts count and refusal into one text, so a single table can expect either.
    EXPECT_EQ(got ? std::to_string(*got) : saevidOutcome(got), c.want) << c.name;
  }
}

// An adapter without pagination needs just one page for each variant. Whether that page must be
// imported depends on the role, and poll pages are matched to variants by a looser rule than
// source pages.
TEST(SaevidenceProofVariants, UnpagedAndPollPages) {
  const auto plan = saevidPlan("ad_performance");
  const auto& dependency = plan.SourceAdapters.front();  // ads_report, no pagination
  const std::vector<Value> three = {storetest::ParseJSON(R"({"k":1})"), storetest::ParseJSON(R"({"k":2})"), storetest::ParseJSON(R"({"k":3})")};
  LocalStoreAnalyticsCheckpoint checkpoint;

  // Not importable, as dependency pages have to be. They still count as finished: two of the three
  // variants have a page, so the result is 2.
  const std::vector<LocalStoreAnalyticsCheckpointArtifact> dependencyPages = {
      saevidArtifact(storetest::ParseJSON(R"({"k":1})"), "source", false, 0),
      saevidArtifact(storetest::ParseJSON(R"({"k":2})"), "source", false, 0)};
  EXPECT_EQ(localStoreAnalyticsTerminalVariantCount(dependency, three, dependencyPages, plan, checkpoint), 2);

  // A copy with only the role changed. The same two pages now count for nothing, because for a
  // primary adapter a page that was not imported is no evidence of completion.
  LocalStoreAnalyticsSourceAdapter primary = dependency;
  primary.Role = "primary";
  EXPECT_EQ(localStoreAnalyticsTerminalVariantCount(primary, three, dependencyPages, plan, checkpoint), 0);

  struct Case {
    std::string name;
    std::vector<Value> variants;
    std::string pollParams;
    std::string want;
  };
  // Empty poll parameters say nothing about the variant, so they are accepted only when there is a
  // single one. With k equal to 2 the page belongs to the second variant; the first has no page,
  // so the leading count is 0. Parameters that fit two variants are refused, since choosing either
  // could skip work that was never done.
  const std::vector<Case> cases = {
      {"empty params, one variant", {storetest::ParseJSON(R"({"k":1})")}, "{}", "1"},
      {"empty params, two variants", {three[0], three[1]}, "{}",
       saevidRefusal("checkpoint_variant_invalid", "raw artifact parameters do not match a frozen source variant")},
      {"params a subset of one variant", {storetest::ParseJSON(R"({"k":1,"x":1})"), storetest::ParseJSON(R"({"k":2,"x":1})")},
       R"({"k":2})", "0"},  // matches the second; the first has no page
      {"params a subset of two variants", {storetest::ParseJSON(R"({"k":1,"x":1})"), storetest::ParseJSON(R"({"k":1,"x":2})")},
       R"({"k":1})",
       saevidRefusal("checkpoint_variant_invalid", "poll artifact parameters ambiguously match multiple source variants")},
  };
  for (const auto& c : cases) {
    // Zero items, yet the first case still counts as finished: without pagination an imported page
    // is terminal whatever its length.
    const std::vector<LocalStoreAnalyticsCheckpointArtifact> pages = {
        saevidArtifact(storetest::ParseJSON(c.pollParams), "poll", true, 0)};
    auto got = localStoreAnalyticsTerminalVariantCount(primary, c.variants, pages, plan, checkpoint);
    EXPECT_EQ(got ? std::to_string(*got) : saevidOutcome(got), c.want) << c.name;
  }

  // A source page matching two variants is refused with the same message.
  const std::vector<Value> twins = {storetest::ParseJSON(R"({"k":1})"), storetest::ParseJSON(R"({"k":1,"token":"x"})")};
  const std::vector<LocalStoreAnalyticsCheckpointArtifact> source = {
      saevidArtifact(storetest::ParseJSON(R"({"k":1})"), "source", true, 0)};
  EXPECT_EQ(saevidOutcome(localStoreAnalyticsTerminalVariantCount(primary, twins, source, plan, checkpoint)),
            saevidRefusal("checkpoint_variant_invalid",
                          "poll artifact parameters ambiguously match multiple source variants"));
}

TEST(SaevidenceProofParams, ComparisonRules) {
  const auto plan = saevidPlan("communication_conversations");
  // A reference into the plan above, which stays alive for the whole test.
  const auto& cursor = plan.SourceAdapters.front();  // cursor limitTimeStamp, size count
  // A copy, and it has to be one: the plan it is taken from is a temporary that is gone after this
  // statement, so a reference would dangle.
  const auto product = saevidPlan("product_performance").SourceAdapters.front();
  struct Case {
    std::string name;
    std::string a;
    std::string b;
    bool equal;
    bool matchCursor;
    bool matchProduct;
  };
  // The cursor and page rows show that each adapter ignores only its own position parameter:
  // limitTimeStamp for the first, pageNo for the second. Sizes are never ignored, as another size
  // changes which rows a page holds. Values compare by type as well, so 1 and "1" differ. The
  // order of keys has no effect, and two different values of a nested password do not make the
  // parameters unequal.
  const std::vector<Case> cases = {
      {"same", R"({"day":"d","count":20})", R"({"count":20,"day":"d"})", true, true, true},
      {"top-level secret", R"({"day":"d","accessToken":"[REDACTED]"})", R"({"day":"d","cookie":"c"})", true, true,
       true},
      {"nested secret value", R"({"q":{"password":"a"}})", R"({"q":{"password":"b"}})", true, true, true},
      {"number against text", R"({"day":1})", R"({"day":"1"})", false, false, false},
      {"cursor differs", R"({"day":"d","limitTimeStamp":"c1"})", R"({"day":"d"})", false, true, false},
      {"page differs", R"({"day":"d","pageNo":2})", R"({"day":"d","pageNo":1})", false, false, true},
      {"page size differs", R"({"day":"d","count":20,"pageSize":2})", R"({"day":"d","count":10,"pageSize":3})",
       false, false, false},
      {"extra key", R"({"day":"d","more":1})", R"({"day":"d"})", false, false, false},
  };
  for (const auto& c : cases) {
    const Value a = storetest::ParseJSON(c.a);
    const Value b = storetest::ParseJSON(c.b);
    EXPECT_EQ(localStoreAnalyticsParamsEqualIgnoringSecrets(a, b), c.equal) << c.name;
    // The first argument plays the stored page and the second the variant.
    EXPECT_EQ(localStoreAnalyticsParamsMatchVariant(cursor, a, b), c.matchCursor) << c.name;
    EXPECT_EQ(localStoreAnalyticsParamsMatchVariant(product, a, b), c.matchProduct) << c.name;
  }

  struct PollCase {
    std::string artifact;
    std::string variant;
    std::size_t variants;
    bool match;
  };
  // The number of variants matters in the first two rows, where the same empty parameters match
  // one variant but not two. The rest shows that the comparison runs one way: the variant may hold
  // a count that the page lacks, but a key found only in the page is a mismatch.
  const std::vector<PollCase> polls = {
      {"{}", R"({"day":"d"})", 1, true},
      {"{}", R"({"day":"d"})", 2, false},
      {R"({"day":"d"})", R"({"day":"d","count":20})", 2, true},
      {R"({"day":"d","limitTimeStamp":"c9"})", R"({"day":"d"})", 2, true},
      {R"({"day":"e"})", R"({"day":"d"})", 1, false},
      {R"({"day":"d","extra":1})", R"({"day":"d"})", 1, false},
      {R"({"accessToken":"x"})", R"({})", 1, false},  // secrets are compared here
  };
  for (const auto& p : polls) {
    EXPECT_EQ(localStoreAnalyticsPollParamsMatchVariant(cursor, storetest::ParseJSON(p.artifact), storetest::ParseJSON(p.variant),
                                                        p.variants),
              p.match)
        << p.artifact << " vs " << p.variant << " of " << p.variants;
  }
}

// The expected request is worked out from the last source page of the active variant: the advanced
// parameters if the page was imported and continues, the same parameters if it was not imported,
// and the variant's own when there is no page yet. The pending parameters must equal it, apart
// from secrets.
TEST(SaevidenceProofNextParams, PendingParametersFollowTheLastSourcePage) {
  const auto plan = saevidPlan("product_performance");
  const auto& adapter = plan.SourceAdapters.front();
  const Value variant = storetest::ParseJSON(R"({"pageSize":2,"day":"d1"})");
  const auto page = [](const std::string& params, std::string phase, bool importable, int items) {
    return saevidArtifact(storetest::ParseJSON(params), std::move(phase), importable, items);
  };
  struct Case {
    std::string name;
    std::vector<LocalStoreAnalyticsCheckpointArtifact> artifacts;
    std::string next;
    std::string want;
  };
  const std::string contradicts = saevidRefusal("checkpoint_variant_params_invalid",
                                                "checkpoint next parameters contradict the active frozen variant");
  // A full page 1 (two items at page size 2) must lead to page 2, so 3 is refused. The page of day
  // d2 and the poll with page 5 come later in the list but do not change that. One item on page 1
  // ends the variant, so keeping a next request is a contradiction in itself. Two items against a
  // stated total of 1 cannot be advanced at all.
  const std::vector<Case> cases = {
      {"no page yet", {}, R"({"pageSize":2,"day":"d1"})", "ok"},
      {"no page yet, other params", {}, R"({"pageSize":2,"day":"d2"})", contradicts},
      {"continuing page", {page(R"({"pageSize":2,"day":"d1","pageNo":1})", "source", true, 2)},
       R"({"pageSize":2,"day":"d1","pageNo":2,"accessToken":"[REDACTED]"})", "ok"},
      {"continuing page, wrong page", {page(R"({"pageSize":2,"day":"d1","pageNo":1})", "source", true, 2)},
       R"({"pageSize":2,"day":"d1","pageNo":3})", contradicts},
      {"pages of another variant and polls ignored",
       {page(R"({"pageSize":2,"day":"d1","pageNo":1})", "source", true, 2),
        page(R"({"pageSize":2,"day":"d2","pageNo":1})", "source", true, 2),
        page(R"({"pageSize":2,"day":"d1","pageNo":5})", "poll", true, 2)},
       R"({"pageSize":2,"day":"d1","pageNo":2})", "ok"},
      {"unimported page is fetched again", {page(R"({"pageSize":2,"day":"d1","pageNo":4})", "source", false, 2)},
       R"({"pageSize":2,"day":"d1","pageNo":4})", "ok"},
      {"terminal page", {page(R"({"pageSize":2,"day":"d1","pageNo":1})", "source", true, 1)},
       R"({"pageSize":2,"day":"d1","pageNo":2})",
       saevidRefusal("checkpoint_pagination_invalid",
                     "checkpoint retains next parameters after terminal pagination evidence")},
      {"page that cannot advance",
       {saevidArtifact(storetest::ParseJSON(R"({"pageSize":2,"day":"d1","pageNo":1})"), "source", true, 2, 1)},
       R"({"pageSize":2,"day":"d1","pageNo":2})",
       saevidRefusal("checkpoint_pagination_invalid",
                     "checkpoint pagination continuation contradicts verified raw pages")},
  };
  for (const auto& c : cases) {
    LocalStoreAnalyticsCheckpoint checkpoint;
    // Matches the two items of the full page; the count takes part in judging whether that page
    // can continue.
    checkpoint.UniqueItems = 2;
    checkpoint.NextParams = storetest::ParseJSON(c.next);
    EXPECT_EQ(saevidOutcome(validateLocalStoreAnalyticsCheckpointNextParams(adapter, variant, c.artifacts,
                                                                            checkpoint, plan)),
              c.want)
        << c.name;
  }

  // An unpaged adapter compares with the variant itself.
  const auto unpaged = saevidPlan("store_overview");
  // The pending parameters equal those of the imported page, but the variant has no pageNo. This
  // adapter has no page parameter to ignore or advance, so the extra key is a plain difference and
  // is refused.
  LocalStoreAnalyticsCheckpoint checkpoint;
  checkpoint.NextParams = storetest::ParseJSON(R"({"day":"d1","pageNo":2})");
  EXPECT_EQ(saevidOutcome(validateLocalStoreAnalyticsCheckpointNextParams(
                unpaged.SourceAdapters.front(), storetest::ParseJSON(R"({"day":"d1"})"),
                {page(R"({"day":"d1","pageNo":2})", "source", true, 1)}, checkpoint, unpaged)),
            contradicts);
}

}  // namespace
}  // namespace sellbox::storeengine
