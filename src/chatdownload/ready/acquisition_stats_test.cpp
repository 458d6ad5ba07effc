// Tests of the acquisition statistics: origins that never turn downloaded into reused, counts of captured objects
// by origin (with or without the capture's proofs), record decoding, receipt validation, and the receipt's bytes.
// acqtCapture stores an object in a map standing in for the store and puts its entry in the capture that reads it
// back; AcquisitionReceiptStoreTest gives the receipt tests a temporary directory to persist into.
#include "chatdownload/ready/acquisition_stats.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectcontract/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::chatdownload {
namespace {

namespace dr = jobruntime;
namespace oc = objectcontract;
namespace om = objectmodel;

// Checks how reports of origin combine, how captured objects become counts, and how a receipt
// survives a trip through a real directory. Objects are marshalled from JSON records, and the
// stored copy, the captured size and the checksum all come from the same bytes, so a test makes
// capture and store disagree by altering the map alone. The receipt tests start from one valid
// receipt and change it as needed. File bytes and error texts are compared in full, so a change of
// format or wording shows up here.
constexpr std::string_view kAcqtConv = "conversation/ulvo/1001/20240501_20240502";
constexpr std::string_view kAcqtMsg = "message/ulvo/1001/20240501";

oc::LogicalKey acqtKey(std::string_view text) { return oc::testsupport::MustParseLogicalKey(text); }

// Key text -> object bytes, standing in for the store a capture reads again.
using AcqtStore = std::shared_ptr<std::map<std::string, std::string>>;

// Stores the object of `keyText` and puts its captured entry at `slot` of the
// capture (appended past the end); the capture reads from `store`.
void acqtCapture(om::FinalizeCapture& capture, const AcqtStore& store, std::size_t slot, std::string_view keyText,
                 const nlohmann::ordered_json& records) {
  const oc::LogicalKey key = acqtKey(keyText);
  const bool conv = key.ObjectKind() == oc::ObjectKindConversation;
  // The window's end is exclusive: the conversation key spans 1 and 2 May and ends at midnight on
  // 3 May, while the message key spans 1 May and ends at midnight on 2 May.
  const oc::ObjectWindow window{"2024-05-01T00:00:00+08:00",
                                conv ? "2024-05-03T00:00:00+08:00" : "2024-05-02T00:00:00+08:00"};
  // These bytes feed the store, the size and the checksum alike, so a verified read succeeds until
  // a test changes the map.
  const std::string bytes = oc::testsupport::MustMarshalObject(key, window, records.dump());
  (*store)[key.String()] = bytes;
  const om::FinalizeCapturedObject object{key, static_cast<std::int64_t>(bytes.size()), dr::ChecksumBytes(bytes),
                                          "2024-05-02T00:00:00+08:00"};
  // With two items captured, slot 1 replaces the second and slot 2 would append a third.
  if (slot < capture.Items.size()) {
    capture.Items[slot] = object;
  } else {
    capture.Items.push_back(object);
  }
  // The lambda shares ownership of the map, so the store lives as long as the capture, and changes
  // made to the map later are seen by the next read.
  capture.Reader = [store](const oc::LogicalKey& k) -> std::expected<std::string, errors::Error> {
    auto it = store->find(k.String());
    if (it == store->end()) return std::unexpected(errors::New("no such object"));
    return it->second;
  };
}

// Recording an origin reads just the logical key, so the other members stay blank.
dr::AnalysisPlanItem acqtItem(std::string_view key) { return {acqtKey(key), {}, std::nullopt}; }

TEST(AcquisitionStatsTest, OriginsNeverTurnDownloadedIntoReused) {
  AcquisitionStatsCollector c;
  const std::string a = "message/ulvo/1001/20240501", b = "message/ulvo/1001/20240502",
                    d = "message/ulvo/1001/20240503", e = "message/ulvo/1001/20240504";
  // The starting state: a is reused, b is downloaded, and d and e are unknown, since e is reported
  // to a null collector.
  observeSource(&c, acqtItem(a), AcquisitionOrigin::Reused);
  observeSource(&c, acqtItem(b), AcquisitionOrigin::Downloaded);
  observeSource(nullptr, acqtItem(e), AcquisitionOrigin::Downloaded);  // no collector: nothing

  om::StagePlan plan;
  // The work item ids differ from the keys, so an origin can arrive only through the plan's id
  // lookup.
  for (const auto& [id, key] : std::vector<std::pair<std::string, std::string>>{{"wa", a}, {"wb", b}, {"wd", d}, {"we", e}}) {
    om::WorkItemRef ref;
    ref.WorkItemID = id;
    ref.ObjectType = "message";
    // A work item's key lacks its type prefix: "message/ulvo/1001/20240501" is stored as
    // "ulvo/1001/20240501", and the collector has to put "message/" back.
    ref.LogicalKey = key.substr(std::string("message/").size());
    plan.WorkItems.push_back(ref);
  }
  om::WorkerRunSummary summary;
  auto result = [](std::string id, bool reused, bool committed) {
    om::WorkerItemResult r;
    r.WorkItemID = std::move(id);
    // The collector looks at whether a reference is present, not at its content, so empty ones are
    // enough.
    if (reused) r.ReusedObject = om::PublishedObjectRef{};
    if (committed) r.CommittedObject = om::PublishedObjectRef{};
    return r;
  };
  // In order: a commit on a reused object, a reuse of a downloaded one, a commit on an unknown
  // one, a result with neither reference, and an id the plan does not hold, which must be ignored.
  summary.Results = {result("wa", false, true), result("wb", true, false), result("wd", false, true),
                     result("we", false, false), result("unknown", true, false)};
  observeWorkerSummary(&c, summary, plan);

  EXPECT_EQ(c.originOf(a), AcquisitionOrigin::Reused);      // committed only fills an unknown origin
  EXPECT_EQ(c.originOf(b), AcquisitionOrigin::Downloaded);  // downloaded stays downloaded
  EXPECT_EQ(c.originOf(d), AcquisitionOrigin::Downloaded);
  // Covers two things at once: neither the call without a collector nor the result without
  // references gave e an origin.
  EXPECT_EQ(c.originOf(e), AcquisitionOrigin::None);
  // The origin of d came from a worker's commit and not from the source; a direct reuse report
  // must not lower it either.
  c.record(d, AcquisitionOrigin::Reused, false);
  EXPECT_EQ(c.originOf(d), AcquisitionOrigin::Downloaded);
}

TEST(AcquisitionStatsTest, BuildCountsCapturedObjectsByOrigin) {
  // m1 has a "<", a fraction and unsorted keys, so its measured form differs from the text written
  // here; m2 is the plain case.
  const auto m1 = nlohmann::ordered_json::parse(R"({"text":"a<b","sentAt":"2024-05-01T01:00:00+08:00","n":1.5})");
  const auto m2 = nlohmann::ordered_json::parse(R"({"text":"x"})");
  om::FinalizeCapture capture;
  const auto store = std::make_shared<std::map<std::string, std::string>>();
  acqtCapture(capture, store, 0, kAcqtConv,
              nlohmann::ordered_json::parse(
                  R"([{"conversationId":"A"},{"conversationId":"B"},{"conversationId":"C"},{"conversationId":"D"}])"));
  // Conversation A holds m1, m2, m2 and conversation B holds m2, m2: five messages, with m1 once
  // and m2 four times.
  acqtCapture(capture, store, 1, kAcqtMsg,
              nlohmann::ordered_json::array({{{"conversationId", "A"}, {"messages", {m1, m2, m2}}},
                                             {{"conversationId", "B"}, {"messages", {m2, m2}}}}));
  AcquisitionStatsCollector c;
  c.record(std::string(kAcqtConv), AcquisitionOrigin::Reused, false);
  // The conversation object could be counted by now, but one object without an origin withholds
  // the whole result.
  EXPECT_EQ(c.build(&capture, 0), std::nullopt);  // the message object has no origin
  c.record(std::string(kAcqtMsg), AcquisitionOrigin::Downloaded, false);

  // Compact form: keys sorted, "<" escaped, numbers as stored.
  const std::int64_t m1Bytes =
      std::string(R"({"n":1.5,"sentAt":"2024-05-01T01:00:00+08:00","text":"a\u003cb"})").size();
  const std::int64_t m2Bytes = std::string(R"({"text":"x"})").size();
  AcquisitionStats want;
  want.SchemaVersion = "chat_analysis_acquisition_stats_v3";
  // DownloadedConversations stays 0 although the message object has records for A and B:
  // conversations are counted from conversation objects alone.
  want.DownloadedMessages = 5;
  // m1 takes 64 bytes in compact form and m2 takes 12, so this is 64 + 4 * 12 = 112.
  want.DownloadedMessageBytes = m1Bytes + 4 * m2Bytes;
  want.ReusedConversations = 4;
  want.FailedWorkItems = 2;
  // The same counts whether the capture's proofs of its objects stand in for
  // decoding them, or are missing, or name other keys.
  for (const char* proofs : {"none", "own", "other"}) {
    capture.Decoded.clear();
    for (const auto& object : capture.Items) {
      if (std::string_view(proofs) == "none") continue;
      const oc::LogicalKey& key = object.LogicalKey;
      // In the "other" round the entry is filed under the object's own key text but names the
      // message key of 9 May; the totals must not change.
      const oc::LogicalKey named = std::string_view(proofs) == "own" ? key : acqtKey("message/ulvo/1001/20240509");
      capture.Decoded[key.String()] = {{named, key.ObjectKind(), key.Scope(), {}}, {}};
    }
    // The free function is used here, so conversations are counted by reading their object; the
    // deferred route further down must reach the same totals.
    auto stats = build(&c, &capture, 2);
    ASSERT_TRUE(stats) << proofs;
    EXPECT_EQ(*stats, want) << proofs;
  }
  // Drops the proofs of the last round, so that the checks below go through full decoding.
  capture.Decoded.clear();

  // Conversation objects deferred to the counts a Ready build found: the
  // same counts, and nothing without the object's count.
  const std::map<std::string, std::int64_t, std::less<>> found{{std::string(kAcqtConv), 4}};
  auto deferred = c.build(&capture, 2, /*deferConversations=*/true);
  ASSERT_TRUE(deferred);
  // Zero shows that the conversation object was left out, so the 4 added next is not a second
  // count.
  EXPECT_EQ(deferred->ReusedConversations, 0);
  c.addConversations(deferred, capture, found);
  ASSERT_TRUE(deferred);
  EXPECT_EQ(*deferred, want);
  auto unfound = c.build(&capture, 2, true);
  // An empty map has no count for the conversation object, and the message counts already in the
  // result must go with it.
  c.addConversations(unfound, capture, {});
  EXPECT_EQ(unfound, std::nullopt);

  EXPECT_EQ(build(nullptr, &capture, 0), std::nullopt);
  EXPECT_EQ(c.build(nullptr, 0), std::nullopt);
  EXPECT_EQ(c.build(&capture, -1), std::nullopt);
  // Shows that the build still succeeds at this point, so the next refusal is due to the altered
  // store.
  ASSERT_TRUE(c.build(&capture, 0));
  (*store)[std::string(kAcqtMsg)] += " ";
  EXPECT_EQ(c.build(&capture, 0), std::nullopt);  // the stored object changed after the capture
  // Capturing again brings checksum and store back into line, so this refusal comes from the
  // content: the message is the number 1, not an object.
  acqtCapture(capture, store, 1, kAcqtMsg, nlohmann::ordered_json::parse(R"([{"conversationId":"A","messages":[1]}])"));
  EXPECT_EQ(c.build(&capture, 0), std::nullopt);  // uncountable object
}

TEST(AcquisitionStatsTest, DecodeRecordsRefusesNonArrays) {
  EXPECT_TRUE(decodeChatAnalysisDownloadReadyRecords("null").value().empty());
  // The array itself is valid; the text after it is what earns the separate message.
  EXPECT_EQ(decodeChatAnalysisDownloadReadyRecords("[{}] 1").error().Text(),
            "invalid object contract: Object records contain trailing JSON");
  // An object, an array with a number in it, a cut-off array and empty text must all give the same
  // message.
  for (const char* bad : {"{}", "[1]", "[{}", ""}) {
    EXPECT_EQ(decodeChatAnalysisDownloadReadyRecords(bad).error().Text(),
              "invalid object contract: Object records are not an object array")
        << bad;
  }
}

// Passes the validator as it stands. The nine counts are 1 to 9 in declaration order, so two
// swapped fields would show in the file bytes. The stats carry the V1 schema, which also keeps the
// older version covered.
AcquisitionStatsReceipt acqtReceipt() {
  AcquisitionStatsReceipt r;
  r.SchemaVersion = "chat_analysis_acquisition_stats_receipt_v1";
  r.AnalysisRequestID = "req-1";
  r.Status = "partial_ready";
  r.ReadyManifestRef = "ready/req-1/dataset_manifest.json";
  r.ReadyToken = "sha256:" + std::string(64, 'a');
  r.Available = true;
  r.Stats = AcquisitionStats{"chat_analysis_acquisition_stats_v1", 1, 2, 3, 4, 5, 6, 7, 8, 9};
  return r;
}

TEST(AcquisitionStatsTest, ReceiptValidation) {
  // The unchanged receipt has to pass first; otherwise the failures below would prove nothing
  // about the changes.
  EXPECT_TRUE(validateAcquisitionStatsReceipt(acqtReceipt()));
  struct Case {
    std::function<void(AcquisitionStatsReceipt&)> mutate;
    std::string want;
  };
  // Each case breaks one rule, so the expected text identifies the check that fired. The first two
  // break the availability rule from both sides. The tokens are 64 upper-case digits, which have
  // the right length but the wrong case, and 63 digits, one short. The manifest reference is well
  // formed but belongs to req-2.
  const std::vector<Case> cases = {
      {[](auto& r) { r.Stats.reset(); }, "acquisition stats receipt available flag does not match acquisitionStats"},
      {[](auto& r) { r.Available = false; }, "acquisition stats receipt available flag does not match acquisitionStats"},
      {[](auto& r) { r.ReadyToken = "sha256:" + std::string(64, 'A'); }, "acquisition stats receipt readyToken is invalid"},
      {[](auto& r) { r.ReadyToken = "sha256:" + std::string(63, 'a'); }, "acquisition stats receipt readyToken is invalid"},
      {[](auto& r) { r.Status = "failed"; }, "acquisition stats receipt status must be ready or partial_ready"},
      {[](auto& r) { r.ReadyManifestRef = "ready/req-2/dataset_manifest.json"; },
       "acquisition stats receipt readyManifestRef is invalid"},
      {[](auto& r) { r.SchemaVersion = "v0"; }, "acquisition stats receipt has an unsupported schemaVersion"},
      {[](auto& r) { r.Stats->ReadyMessages = -1; }, "acquisitionStats counts must be non-negative"},
      {[](auto& r) { r.Stats->SchemaVersion = "chat_analysis_acquisition_stats_v4"; },
       "acquisitionStats has an unsupported schemaVersion"},
  };
  for (const auto& c : cases) {
    // A fresh receipt per case keeps one change from leaking into the next.
    AcquisitionStatsReceipt r = acqtReceipt();
    c.mutate(r);
    auto result = validateAcquisitionStatsReceipt(r);
    ASSERT_FALSE(result) << c.want;
    EXPECT_EQ(result.error().Text(), c.want);
  }
  // No stats and a false flag agree with each other, so this receipt is valid.
  AcquisitionStatsReceipt unavailable = acqtReceipt();
  unavailable.Available = false;
  unavailable.Stats.reset();
  EXPECT_TRUE(validateAcquisitionStatsReceipt(unavailable));
  // Absent stats are an error when validated on their own, although a receipt may leave them out.
  EXPECT_EQ(validateAcquisitionStats(std::nullopt).error().Text(), "acquisitionStats is required");
}

// A suite of its own, so the tests that need no files do not use the temporary directory. The base
// supplies dir_.
class AcquisitionReceiptStoreTest : public strutil::TempDirTest<std::string> {};

TEST_F(AcquisitionReceiptStoreTest, PersistAndReadBack) {
  const std::string root = dir_ + "/store";
  // The store's root does not exist yet, so the failure arises on opening it and must still read
  // as a missing receipt.
  auto missingRoot = ReadAcquisitionStatsReceipt(root, "req-1");
  ASSERT_FALSE(missingRoot);
  EXPECT_TRUE(oc::HasErrorKind(missingRoot.error(), ErrAcquisitionStatsReceiptNotFound()));
  EXPECT_EQ(missingRoot.error().Text(), "chat-analysis acquisition stats receipt was not found: req-1");

  auto storage = dr::OpenRuntimeStorage(root, oc::DefaultResourceLimits());
  ASSERT_TRUE(storage) << storage.error().Text();
  // Now the store exists but the run's file does not: the second way to the same error kind,
  // through the file read.
  auto before = ReadAcquisitionStatsReceiptFromStorage(&storage->Control, "req-1");
  ASSERT_FALSE(before);
  EXPECT_TRUE(oc::HasErrorKind(before.error(), ErrAcquisitionStatsReceiptNotFound()));

  ASSERT_TRUE(persistAcquisitionStatsReceipt(&storage->Control, acqtReceipt()));
  AcquisitionStatsReceipt unavailable = acqtReceipt();
  unavailable.Available = false;
  unavailable.Stats.reset();
  // The id and the manifest reference have to change together, because the validator derives one
  // from the other.
  unavailable.AnalysisRequestID = "req-2";
  unavailable.ReadyManifestRef = "ready/req-2/dataset_manifest.json";
  ASSERT_TRUE(persistAcquisitionStatsReceipt(&storage->Control, unavailable));
  // Closed before the reads below, which open the store again from its path and so see what is
  // really on disk.
  ASSERT_TRUE(storage->Close());

  const auto file = std::filesystem::path(root) / "runs/req-1__analysis/acquisition_stats.json";
  // The permission bits must be exactly owner read and write, 0600, with nothing for group or
  // others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto read = ReadAcquisitionStatsReceipt(root, "req-1");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, acqtReceipt());
  auto read2 = ReadAcquisitionStatsReceipt(root, "req-2");
  ASSERT_TRUE(read2) << read2.error().Text();
  EXPECT_EQ(*read2, unavailable);

  // The first id would climb out of its directory and the second would add a level to the path;
  // both must be refused.
  EXPECT_FALSE(ReadAcquisitionStatsReceipt(root, "../req-1"));
  EXPECT_FALSE(ReadAcquisitionStatsReceipt(root, "a/b"));
  EXPECT_FALSE(persistAcquisitionStatsReceipt(nullptr, acqtReceipt()));
}

// The receipt is read back by later commands: its bytes, with and without
// the stats, and the faults a damaged copy reports are held exactly.
TEST_F(AcquisitionReceiptStoreTest, ReceiptBytesAndFaults) {
  auto storage = dr::OpenRuntimeStorage(dir_ + "/store", oc::DefaultResourceLimits());
  ASSERT_TRUE(storage) << storage.error().Text();
  const dr::Storage* st = &storage->Control;
  const std::string path = dir_ + "/store/runs/req-1__analysis/acquisition_stats.json";
  // Opens the file anew on each call, so it sees the latest write. A missing file gives an empty
  // string, which fails the comparison.
  const auto readFile = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(persistAcquisitionStatsReceipt(st, acqtReceipt()));
  const std::string full = readFile();
  // Holds the indentation of two spaces, the key order, the nested stats and the final newline.
  EXPECT_EQ(full, "{\n  \"schemaVersion\": \"chat_analysis_acquisition_stats_receipt_v1\",\n  \"analysisRequestId\": \"req-1\",\n  \"status\": \"partial_ready\",\n  \"readyManifestRef\": \"ready/req-1/dataset_manifest.json\",\n  \"readyToken\": \"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n  \"available\": true,\n  \"acquisitionStats\": {\n    \"schemaVersion\": \"chat_analysis_acquisition_stats_v1\",\n    \"downloadedConversations\": 1,\n    \"downloadedMessages\": 2,\n    \"downloadedMessageBytes\": 3,\n    \"reusedConversations\": 4,\n    \"reusedMessages\": 5,\n    \"reusedMessageBytes\": 6,\n    \"readyConversations\": 7,\n    \"readyMessages\": 8,\n    \"failedWorkItems\": 9\n  }\n}\n");
  AcquisitionStatsReceipt unavailable = acqtReceipt();
  unavailable.Available = false;
  unavailable.Stats.reset();
  ASSERT_TRUE(persistAcquisitionStatsReceipt(st, unavailable));
  // The second write replaced the first, and the stats key is gone altogether instead of being
  // null.
  EXPECT_EQ(readFile(), "{\n  \"schemaVersion\": \"chat_analysis_acquisition_stats_receipt_v1\",\n  \"analysisRequestId\": \"req-1\",\n  \"status\": \"partial_ready\",\n  \"readyManifestRef\": \"ready/req-1/dataset_manifest.json\",\n  \"readyToken\": \"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n  \"available\": false\n}\n");

  // The message contains the temporary path, which differs between runs, so the cases write "@"
  // for this prefix.
  const std::string decode = "decode runtime JSON " + path + ": ";
  // Changes the first match in the full receipt. A pattern that is not found fails the test, since
  // the case would otherwise run on an undamaged receipt.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = full;
    const auto at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "no " << from;
    else text.replace(at, from.size(), to);
    return text;
  };
  // Covers wrong types, a fraction in an integer field, unknown keys inside and outside the stats,
  // a repeated key and an array in place of the stats. The empty expectation for "STATUS" means
  // the read succeeds: a key differing only in case is accepted, and its value must have arrived,
  // since validation requires a status.
  const std::pair<std::string, std::string> cases[] = {
      {replaced("\"available\": true", "\"available\": 1"), R"(@json: cannot unmarshal number into field "available" of type bool)"},
      {replaced("\"readyMessages\": 8", "\"readyMessages\": \"8\""), R"(@json: cannot unmarshal string into field "readyMessages" of type int64)"},
      {replaced("\"readyMessages\": 8", "\"readyMessages\": 8.5"), R"(@json: cannot unmarshal number 8.5 into field "readyMessages" of type int64)"},
      {replaced("\"readyMessages\": 8", "\"readyMessages\": 8, \"zz\": 1"), R"(@json: unknown field "zz")"},
      {replaced("\"available\": true", "\"available\": true, \"zz\": 1"), R"(@json: unknown field "zz")"},
      {replaced("\"available\": true", "\"available\": true, \"available\": true"), R"(@invalid object contract: invalid JSON: duplicate object key "available")"},
      {replaced("\"acquisitionStats\": {", "\"acquisitionStats\": null, \"x\": {"), R"(@json: unknown field "x")"},
      {replaced("\"status\": \"partial_ready\"", "\"STATUS\": \"partial_ready\""), ""},
      {R"({"acquisitionStats":[]})", "@json: cannot unmarshal array into a record"},
  };
  for (const auto& [text, want] : cases) {
    {
      // The inner scope closes the stream, so the text is flushed to disk before the read.
      std::ofstream out(path, std::ios::trunc);
      out << text;
    }
    auto got = ReadAcquisitionStatsReceiptFromStorage(st, "req-1");
    // A successful read becomes the empty string, so successes and failures are compared in the
    // same way.
    std::string fault = got ? "" : got.error().Text();
    // Errors without the prefix keep their full text, so a validation failure could not pass for a
    // decoding one.
    if (fault.starts_with(decode)) fault = "@" + fault.substr(decode.size());
    EXPECT_EQ(fault, want) << text;
  }
  ASSERT_TRUE(storage->Close());
}

}  // namespace
}  // namespace sellbox::chatdownload
