// Pins the collect run manifest: strict reading of one document, round trips, file reference and header
// verification, ready bases, the self zelId from the member list, and golden bytes whose key order, null and number
// forms must not drift. SamanManifestTest is a WorkspaceTest that writes files atomically into its workspace and
// builds a final manifest of one ready dataset with one raw page.
#include "storeengine/shared/collect_manifest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/shared/collect_manifest_verify.hpp"
#include "storeengine/workspace.hpp"
#include "errors/error.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;

// The path is relative to the workspace root. readyManifest puts its files below it and also
// stores it as WorkspaceBinding.RunDir, so the directory the header check looks up exists once the
// fixture manifest has been built.
constexpr const char* kSamantRunDir = ".sellbox_tmp/local-store-analytics/lsa_20260607T081530Z_0a1b2c3d";

class SamanManifestTest : public storetest::WorkspaceTest {
 protected:
  // The base SetUp must run first because base_ is used right after it. The outside directory is a
  // sibling of the workspace directory ws, so paths and links that leave the workspace have a real
  // target and are refused for where they lead, not for being absent.
  void SetUp() override {
    WorkspaceTest::SetUp();
    fs::create_directories(base_ / "outside");
  }

  // Writes the bytes below the workspace root and returns a reference whose size and digest
  // describe them. Calling it again for the same path replaces the file, and a reference taken
  // earlier then no longer matches. Several tests drop the new reference on purpose to get
  // file_hash_mismatch.
  LocalStoreAnalyticsFileReference put(const std::string& relative, std::string_view bytes) {
    auto ref = writeLocalStoreAnalyticsBytesAtomic(workspace_.Root + "/" + relative, bytes);
    EXPECT_TRUE(ref.has_value());
    // The write used the absolute path, but references in a manifest are relative to the workspace
    // root, and verification refuses an absolute path as workspace_path_absolute.
    ref->Path = relative;
    return *ref;
  }

  // A final manifest of one ready dataset with one raw page.
  LocalStoreAnalyticsManifest readyManifest(std::string_view memberList = R"({"data":[{"self":true,"zelId":"42"}]})") {
    const std::string run = kSamantRunDir;
    // This baseline passes the header, ready base and source identity checks as it stands. The
    // tests copy it and change one thing, so a refusal can be put down to that change.
    LocalStoreAnalyticsManifest m;
    m.Schema = std::string(localStoreAnalyticsManifestSchema);
    m.RunID = "lsa_20260607T081530Z_0a1b2c3d";
    m.SyncMode = "full";
    m.Status = "ready";
    // A ready base needs a completion time to be present. The default instant is enough, since the
    // checks here refuse a reset optional but accept this value.
    m.CompletedAt = LocalStoreAnalyticsInstant{};
    // The header check wants the form of a SHA-256 digest, and 64 hex digits satisfy it. The value
    // is not computed from the execution plan file written below.
    m.PlanHash = std::string(64, 'a');
    m.RequestedWindow = {"2026-06-01", "2026-06-07"};
    m.WorkspaceBinding = {workspace_.Fingerprint, run};
    m.ExecutionPlan = put(run + "/execution-plan.json", "{\"schema\":\"plan\"}\n");
    m.SourceIdentityPath = run + "/raw/identity/member_list.json";
    // The file reference gets the same path text as SourceIdentityPath. The identity check
    // compares the two as written, so they have to be set from one string.
    m.SourceIdentityFile = put(m.SourceIdentityPath, memberList);
    LocalStoreAnalyticsDatasetManifest d;
    d.Dataset = "store_overview";
    d.Status = "ready";
    d.TaskComplete = true;
    d.SourceComplete = true;
    const std::string page = run + "/raw/store_overview/000001_shop_summary_source.json";
    // The page goes into Files with its hash and into SourcePaths by name. Both are needed: a
    // source path with no entry of the same path in Files is refused as source_path_unverified.
    d.Files.push_back(put(page, R"({"success":true,"data":{"visitors":3}})"));
    d.SourcePaths.push_back(page);
    m.Datasets.push_back(d);
    return m;
  }

  // Every call overwrites the same manifest.json, so a returned path is good only until the next
  // call. The stream is a temporary, destroyed at the end of its statement, so the bytes are
  // flushed and the file closed before the caller opens it.
  std::string writeManifestText(const std::string& text) {
    const std::string path = (base_ / "manifest.json").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

};

TEST_F(SamanManifestTest, StrictReadingKeepsOneDocumentAndIgnoresUnknownKeys) {
  auto m = readyManifest();
  auto encoded = encodeLocalStoreAnalyticsJSON(localStoreAnalyticsManifestJSON(m));
  ASSERT_TRUE(encoded.has_value());

  // Spaces, newlines and tabs after the document are accepted. The cases below show that other
  // trailing bytes are not.
  auto back = readLocalStoreAnalyticsManifest(writeManifestText(*encoded + "  \n\t"));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Both sides are compared as encoded JSON, which covers every member the encoder writes in one
  // comparison and gives a readable difference on failure.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsManifestJSON(*back)), jsonstrict::Encode(localStoreAnalyticsManifestJSON(m)));

  // Unknown keys are added at three depths: the top level, a dataset and a file reference. Reading
  // has to skip them at each depth and still fill the known members, which the digest of the
  // execution plan confirms.
  auto withExtra = localStoreAnalyticsManifestJSON(m);
  withExtra["future_field"] = {{"x", 1}};
  withExtra["datasets"][0]["future_field"] = true;
  withExtra["execution_plan"]["future_field"] = "y";
  auto extra = readLocalStoreAnalyticsManifest(writeManifestText(jsonstrict::Encode(withExtra)));
  ASSERT_TRUE(extra.has_value()) << extra.error().Text();
  EXPECT_EQ(extra->ExecutionPlan.SHA256, m.ExecutionPlan.SHA256);

  struct Case {
    std::string text;
    std::string message;
  };
  // The first two cases start with a complete valid manifest, so only what follows it can be the
  // cause. A second value gets its own wording, while a stray brace gives the general trailing
  // data message. The others fail on truncated text or on a value of the wrong type.
  const Case cases[] = {
      {*encoded + "{}", "parse local store analytics manifest: trailing data: multiple JSON values"},
      {*encoded + "}", "parse local store analytics manifest: trailing data: "},
      {R"({"schema":"x",)", "parse local store analytics manifest: "},
      {R"({"run_id":5})", "parse local store analytics manifest: field run_id"},
      {R"({"datasets":[{"items_seen":"3"}]})", "parse local store analytics manifest: field items_seen"},
      {R"({"created_at":"yesterday"})", "parse local store analytics manifest: field created_at"},
      {R"({"execution_plan":{"bytes":1.5}})", "parse local store analytics manifest: field execution_plan"},
  };
  for (const auto& c : cases) {
    auto got = readLocalStoreAnalyticsManifest(writeManifestText(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves the parser's own detail after the prefix free to vary.
    EXPECT_EQ(got.error().Text().rfind(c.message, 0), 0u) << got.error().Text();
  }
  // A file that cannot be read is reported with the prefix read, so callers can tell it from a
  // document that cannot be parsed.
  auto missing = readLocalStoreAnalyticsManifest((base_ / "nope.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text().rfind("read local store analytics manifest: ", 0), 0u);
}

TEST_F(SamanManifestTest, RoundTripKeepsCheckpointSelectionsAndNulls) {
  auto m = readyManifest();
  m.Status = "pending";
  // A pending run has no completion time yet. The reset optional must be written as null and come
  // back empty, not as a default instant.
  m.CompletedAt.reset();
  m.RequestedWindow.StartDate.reset();
  m.IdentitySelection = LocalStoreAnalyticsSourceSelection{"ulvo.member.list", std::string(64, 'b')};
  auto& d = m.Datasets[0];
  d.WatermarkBefore = LocalStoreAnalyticsWatermark{"observed_date", "2026-06-05"};
  d.SourceSelections["shop_summary"] = {"ulvo.shop.summary", std::string(64, 'c')};
  // The checkpoint is built by its own factory for the adapter and then moved to page 1, so the
  // comparison at the end covers a value that differs from a new checkpoint.
  LocalStoreAnalyticsCheckpoint checkpoint = newLocalStoreAnalyticsCheckpoint("shop_summary");
  checkpoint.PageSequence = 1;
  d.Checkpoint = checkpoint;
  d.Error = jsonstrict::Value{{"reason", "source_execution_failed"}};

  // Absent values at these places are written as explicit nulls rather than left out, and an empty
  // request list is written as an array. Readers can then rely on the keys being there.
  const auto json = localStoreAnalyticsManifestJSON(m);
  EXPECT_TRUE(json["completed_at"].is_null());
  EXPECT_TRUE(json["base"].is_null());
  EXPECT_TRUE(json["requested_window"]["start_date"].is_null());
  EXPECT_TRUE(json["sync_requests"].is_array());
  // The value goes through text and back instead of being handed over in memory, so anything lost
  // in encoding or parsing would show up in the comparison.
  auto back = localStoreAnalyticsManifestFromJSON(jsonstrict::Decode(jsonstrict::Encode(json)).value());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsManifestJSON(*back)), jsonstrict::Encode(json));
  ASSERT_TRUE(back->Datasets[0].Checkpoint.has_value());
  // The checkpoint is also compared as a struct, so a member that the JSON form dropped on both
  // sides would not go unnoticed if the equality operator covers it.
  EXPECT_EQ(*back->Datasets[0].Checkpoint, checkpoint);
}

TEST_F(SamanManifestTest, FileReferenceVerification) {
  const std::string rel = "data/page.json";
  const auto good = put(rel, "{\"a\":1}");
  put("data/empty.json", "");
  // The outside file holds the same bytes as the good page. Size and digest from the good
  // reference would therefore match it, which leaves its location as the reason for the refusals
  // below.
  std::ofstream(base_ / "outside" / "secret.json") << "{\"a\":1}";
  fs::create_symlink(base_ / "outside" / "secret.json", base_ / "ws" / "data" / "escape.json");
  // This link stays within the workspace and leads to the page itself, so the good size and digest
  // hold for it too. It is the counterpart to the escaping link: links as such are allowed.
  fs::create_symlink(base_ / "ws" / "data" / "page.json", base_ / "ws" / "data" / "inside.json");

  // The digest in upper case must still match, so the comparison ignores letter case. The cast to
  // unsigned char is needed because toupper is undefined for negative char values.
  auto upper = good;
  for (auto& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ok = verifyLocalStoreAnalyticsFileReference(workspace_, upper, "page");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Relative, rel);
  EXPECT_EQ(ok->Absolute, workspace_.Root + "/" + rel);

  auto linked = good;
  linked.Path = "data/inside.json";
  EXPECT_TRUE(verifyLocalStoreAnalyticsFileReference(workspace_, linked, "page").has_value());

  struct Case {
    std::string name;
    LocalStoreAnalyticsFileReference ref;
    std::string subreason;
    std::string message;
  };
  // Copies the good reference and applies one change, so each case below differs from an accepted
  // reference only in what its lambda touches.
  auto with = [&](auto change) {
    auto r = good;
    change(r);
    return r;
  };
  // The cases separate an incomplete reference from a mismatch. Dropping a digit leaves 63 and
  // counts as incomplete, while swapping the first digit keeps 64 valid digits and gets as far as
  // the hash comparison. Path cases leave the message empty, so only their subreason is checked.
  const Case cases[] = {
      {"blank path", with([](auto& r) { r.Path = "  "; }), "file_reference_invalid", "page file reference is incomplete"},
      {"empty file", with([](auto& r) {
         // The size of zero agrees with the empty file on disk and is refused all the same: a
         // reference to an empty file counts as incomplete, not as a mismatch.
         r.Path = "data/empty.json";
         r.Bytes = 0;
         r.SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
       }),
       "file_reference_invalid", "page file reference is incomplete"},
      {"63 digits", with([](auto& r) { r.SHA256.pop_back(); }), "file_reference_invalid",
       "page file reference is incomplete"},
      {"size differs", with([](auto& r) { r.Bytes += 1; }), "file_hash_mismatch",
       "page bytes or SHA-256 do not match"},
      {"digest differs", with([](auto& r) { r.SHA256[0] = r.SHA256[0] == '0' ? '1' : '0'; }), "file_hash_mismatch",
       "page bytes or SHA-256 do not match"},
      {"traversal", with([](auto& r) { r.Path = "../outside/secret.json"; }), "workspace_path_traversal", ""},
      {"absolute", with([this](auto& r) { r.Path = (base_ / "outside" / "secret.json").string(); }),
       "workspace_path_absolute", ""},
      {"link out", with([](auto& r) { r.Path = "data/escape.json"; }), "workspace_symlink_escape", ""},
  };
  for (const auto& c : cases) {
    auto got = verifyLocalStoreAnalyticsFileReference(workspace_, c.ref, "page");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name << ": " << got.error().Text();
    // Cases with a message come from the file check itself, which has one reason and exit code 30.
    // Path errors come with their own reasons, so those two expectations would not apply to them.
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Text(), c.message) << c.name;
      EXPECT_EQ(storetest::Reason(got.error()), "file_integrity_failed") << c.name;
      EXPECT_EQ(errors::ExitCode(got.error()), 30) << c.name;
    }
  }

  // One edited byte on disk.
  std::ofstream(base_ / "ws" / rel, std::ios::binary) << "{\"a\":2}";
  // The edit swaps one digit and keeps the length at 7 bytes, so the size still agrees and only
  // the digest can reveal it.
  auto edited = verifyLocalStoreAnalyticsFileReference(workspace_, good, "page");
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(storetest::Why(edited.error()), "file_hash_mismatch");
}

TEST_F(SamanManifestTest, HeaderBindsSchemaIdentityAndWorkspace) {
  const auto good = readyManifest();
  ASSERT_TRUE(validateLocalStoreAnalyticsManifestHeader(workspace_, good).has_value());

  struct Case {
    std::string name;
    // A plain function pointer is enough here because the lambdas capture nothing. A case that
    // needs the fixture would have to use std::function, as the ready base test does.
    void (*change)(LocalStoreAnalyticsManifest&);
    std::string reason;
    std::string subreason;
  };
  // The run directory must both lie inside the workspace and exist. The path ../outside names a
  // directory that SetUp did create, so that case fails on traversal, while the missing directory
  // fails without a pinned subreason.
  const Case cases[] = {
      {"schema", [](auto& m) { m.Schema = "local-store-analytics-manifest/v2"; }, "base_manifest_invalid",
       "manifest_schema_unsupported"},
      {"run id", [](auto& m) { m.RunID = " "; }, "base_manifest_invalid", "manifest_identity_invalid"},
      {"plan hash", [](auto& m) { m.PlanHash = "abc"; }, "base_manifest_invalid", "manifest_identity_invalid"},
      {"run dir missing", [](auto& m) { m.WorkspaceBinding.RunDir = ".sellbox_tmp/none"; }, "invalid_parameter_value",
       ""},
      {"run dir outside", [](auto& m) { m.WorkspaceBinding.RunDir = "../outside"; }, "invalid_parameter_value",
       "workspace_path_traversal"},
  };
  for (const auto& c : cases) {
    auto m = good;
    c.change(m);
    auto got = validateLocalStoreAnalyticsManifestHeader(workspace_, m);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Reason(got.error()), c.reason) << c.name << ": " << got.error().Text();
    // An empty subreason means it is not pinned for that case. The reason is still checked for all
    // of them.
    if (!c.subreason.empty()) {
      EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name;
    }
  }
  auto schema = good;
  // A quote inside the schema name has to appear escaped in the message, so the quoted name keeps
  // clear borders.
  schema.Schema = "v\"2";
  EXPECT_EQ(validateLocalStoreAnalyticsManifestHeader(workspace_, schema).error().Text(),
            "unsupported manifest schema \"v\\\"2\"");

  // The same manifest and files copied into another workspace.
  fs::copy(base_ / "ws", base_ / "other", fs::copy_options::recursive);
  // The copy holds the same files at the same relative paths, so the run directory exists there as
  // well. What differs is the workspace fingerprint, which the manifest recorded from the first
  // one.
  auto other = resolveLocalStoreAnalyticsWorkspace((base_ / "other").string());
  ASSERT_TRUE(other.has_value());
  auto copied = validateLocalStoreAnalyticsManifestHeader(*other, good);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(storetest::Why(copied.error()), "workspace_fingerprint_mismatch");
  EXPECT_EQ(copied.error().Text(), "manifest belongs to a different workspace");
}

TEST_F(SamanManifestTest, ReadyBaseChecksOnlyTheRequestedDatasets) {
  auto good = readyManifest();
  // This dataset has no files and is still accepted, because it is marked unchanged. The case
  // named no files clears the list of a dataset that is not unchanged and is refused.
  LocalStoreAnalyticsDatasetManifest empty;
  empty.Dataset = "trade_orders";
  empty.Status = "ready";
  empty.TaskComplete = true;
  empty.SourceComplete = true;
  empty.Unchanged = true;
  good.Datasets.push_back(empty);
  LocalStoreAnalyticsDatasetManifest unused;  // not requested: never examined
  unused.Dataset = "ad_performance";
  good.Datasets.push_back(unused);
  auto ok = validateLocalStoreAnalyticsReadyBase(workspace_, {"store_overview", "trade_orders"}, good);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  struct Case {
    std::string name;
    // The type has to be std::function because two of the changes capture the fixture to write
    // files into the workspace.
    std::function<void(LocalStoreAnalyticsManifest&)> change;
    std::string subreason;
    std::string message;
  };
  const std::string page = good.Datasets[0].SourcePaths[0];
  // The order matters for the last case. It rewrites the execution plan on disk, and since the
  // manifest copies share those files, a case placed after it would meet the wrong plan bytes as
  // well.
  const Case cases[] = {
      {"pending", [](auto& m) { m.Status = "pending"; }, "base_manifest_not_ready",
       "incremental base must be a final ready manifest"},
      {"no completed_at", [](auto& m) { m.CompletedAt.reset(); }, "base_manifest_not_ready", ""},
      {"no identity", [](auto& m) { m.SourceIdentityFile.reset(); }, "source_identity_file_missing", ""},
      {"duplicate", [](auto& m) { m.Datasets.push_back(m.Datasets[0]); }, "duplicate_dataset",
       "base manifest contains duplicate dataset \"store_overview\""},
      {"missing", [](auto& m) { m.Datasets.erase(m.Datasets.begin()); }, "base_dataset_missing",
       "base manifest does not contain dataset \"store_overview\""},
      {"incomplete", [](auto& m) { m.Datasets[0].SourceComplete = false; }, "base_dataset_incomplete",
       "base dataset \"store_overview\" is not complete"},
      {"no files", [](auto& m) { m.Datasets[0].Files.clear(); }, "base_dataset_files_missing",
       "base dataset \"store_overview\" has no verified source files"},
      {"unverified source path",
       [&](auto& m) {
         // The extra file really exists in the workspace, but its reference is thrown away. Being
         // on disk is not enough: a source path must have a hashed entry in the dataset's Files.
         put("data/extra.json", "{}");
         m.Datasets[0].SourcePaths.push_back("data/extra.json");
       },
       "source_path_unverified",
       "base dataset \"store_overview\" source path \"data/extra.json\" has no matching file hash"},
      {"plan file edited", [&](auto&) { put(std::string(kSamantRunDir) + "/execution-plan.json", "{}"); },
       "file_hash_mismatch", "base.execution_plan bytes or SHA-256 do not match"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy of the good manifest, so changes to its members do not add
    // up. Changes to files on disk do remain.
    auto m = good;
    c.change(m);
    auto got = validateLocalStoreAnalyticsReadyBase(workspace_, {"store_overview", "trade_orders"}, m);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), c.subreason) << c.name << ": " << got.error().Text();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Text(), c.message) << c.name;
    }
    if (c.subreason == "base_dataset_missing") {
      // The hint tells the operator how to go on, so its wording is pinned along with the message.
      EXPECT_EQ(got.error().Find()->Hint, "Run a full bootstrap for the missing dataset before incremental collection.");
    }
  }

  // A file of a not-unchanged dataset gone from disk: the path error under
  // the dataset's file label.
  auto fresh = readyManifest();
  // Building the fresh manifest has just written the execution plan again, undoing the edit made
  // by the last case. The removed page is therefore the one thing wrong with this base.
  fs::remove(base_ / "ws" / page);
  auto gone = validateLocalStoreAnalyticsReadyBase(workspace_, {"store_overview"}, fresh);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().Text().find("base.datasets[store_overview].files[0]"), std::string::npos)
      << gone.error().Text();
  // A file that is gone fails while its path is resolved, so it has the reason of a bad path and
  // not file_integrity_failed, which stands for bytes that differ.
  EXPECT_EQ(storetest::Reason(gone.error()), "invalid_parameter_value");
}

TEST_F(SamanManifestTest, SelfZelIDFromMemberList) {
  struct Case {
    std::string bytes;
    std::string id;  // empty: refused
    std::string message;
  };
  // Members may be a bare list, under data, or under data.list. Ids are trimmed before they are
  // counted, so "42" and " 42 " make one. The text TRUE counts as self and the number 1 does not,
  // and a blank zelId falls back to zel_id, which gives 9.
  const Case cases[] = {
      {R"({"data":{"list":[{"self":true,"zelId":"42"},{"self":true,"zelId":" 42 "}]}})", "42", ""},
      {R"([{"self":"TRUE","zelId":7},{"self":false,"zelId":"8"}])", "7", ""},
      {R"([{"self":true,"zelId":"","zel_id":"9"},{"self":1,"zelId":"10"}])", "9", ""},
      {R"([{"self":true,"zelId":"1"},{"self":true,"zelId":"2"}])", "",
       "source identity must contain exactly one distinct zelId among self=true members; found 2"},
      {R"({"data":[{"self":1,"zelId":"1"},{"zelId":"2"}]})", "",
       "source identity must contain exactly one distinct zelId among self=true members; found 0"},
      {R"({"data":)", "", "source identity response is not valid JSON: "},
      {R"({"self":true,"zelId":"1"} {})", "", "source identity response contains trailing JSON data"},
      {R"({"self":true,"zelId":"1"} x)", "", "source identity response contains trailing JSON data"},
  };
  for (const auto& c : cases) {
    auto got = uniqueLocalStoreAnalyticsSelfZelID(c.bytes);
    if (!c.id.empty()) {
      ASSERT_TRUE(got.has_value()) << c.bytes << ": " << got.error().Text();
      EXPECT_EQ(*got, c.id);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.bytes;
    // Only the start of the message is compared, since the invalid JSON case goes on with the
    // parser's own detail. The reason is the same for every refusal.
    EXPECT_EQ(got.error().Text().rfind(c.message, 0), 0u) << got.error().Text();
    EXPECT_EQ(storetest::Reason(got.error()), "source_identity_invalid");
  }
  // An exact number keeps its digits as written.
  auto big = uniqueLocalStoreAnalyticsSelfZelID(R"([{"self":true,"zelId":123456789012345678901234}])");
  ASSERT_TRUE(big.has_value());
  // With 24 digits the number fits neither a 64-bit integer nor a double exactly. Getting it back
  // unchanged means the id is taken from the literal's text and not from a converted number.
  EXPECT_EQ(*big, "123456789012345678901234");
}

TEST_F(SamanManifestTest, SourceIdentityComesFromTheVerifiedFile) {
  auto m = readyManifest();
  auto id = validateLocalStoreAnalyticsSourceIdentity(workspace_, m);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "42");

  auto blank = m;
  // An empty path is refused even though the hashed file reference is intact, so the reference
  // does not stand in for a missing path.
  blank.SourceIdentityPath.clear();
  EXPECT_EQ(storetest::Why(validateLocalStoreAnalyticsSourceIdentity(workspace_, blank).error()),
            "source_identity_path_mismatch");
  auto other = m;
  // The prefix leads to the same file, yet it is refused: the path must equal the one in the file
  // reference as text, without normalizing either.
  other.SourceIdentityPath = "./" + m.SourceIdentityPath;
  EXPECT_EQ(storetest::Why(validateLocalStoreAnalyticsSourceIdentity(workspace_, other).error()),
            "source_identity_path_mismatch");
  auto none = m;
  none.SourceIdentityFile.reset();
  EXPECT_EQ(validateLocalStoreAnalyticsSourceIdentity(workspace_, none).error().Text(),
            "manifest is missing a hashed source identity file");

  // Another account's member list in place of the stored one.
  put(m.SourceIdentityPath, R"({"data":[{"self":true,"zelId":"43"}]})");
  // The new list has the same length as the old one, so the digest has to catch it. The caller
  // gets an error and never the id 43, because the bytes are verified before an id is returned.
  EXPECT_EQ(storetest::Why(validateLocalStoreAnalyticsSourceIdentity(workspace_, m).error()), "file_hash_mismatch");
}

// The manifest's bytes with every member set: runs on disk are read back as
// incremental bases and by the bundle builder, so key order, null forms and
// number forms must not drift.
TEST(SamanManifestGolden, BytesOfAFullManifest) {
  // Nothing here is read from disk, so sizes and digests are filler. This reference has empty
  // adapter names, a false flag and an empty lineage, and the golden bytes show only path, bytes
  // and sha256 for it. The page reference below has them set and shows all seven keys.
  LocalStoreAnalyticsFileReference plan{"run/execution-plan.json", 17, std::string(64, 'e'), "", "", false,
                                        jsonstrict::Value::object()};
  LocalStoreAnalyticsFileReference page{"run/raw/p.json", 40, std::string(64, 'f'), "shop_summary", "source", true,
                                        jsonstrict::Value{{"from", "x"}}};
  LocalStoreAnalyticsManifest m;
  m.Schema = std::string(localStoreAnalyticsManifestSchema);
  m.RunID = "lsa_1";
  m.SyncMode = "incremental";
  // The instants are whole seconds since the epoch and lie 60 seconds apart, so they come out as
  // 20:26:40Z, 20:27:40Z and 20:28:40Z on 2026-05-28, with no fraction and with Z for UTC.
  m.CreatedAt = LocalStoreAnalyticsInstant{std::chrono::seconds{1780000000}};
  m.UpdatedAt = LocalStoreAnalyticsInstant{std::chrono::seconds{1780000060}};
  m.CompletedAt = LocalStoreAnalyticsInstant{std::chrono::seconds{1780000120}};
  m.Status = "ready";
  m.PlanHash = std::string(64, 'a');
  m.Base = LocalStoreAnalyticsBaseReference{"lsa_0", "runs/lsa_0/manifest.json", std::string(64, 'd')};
  m.RequestedWindow = {"2026-06-01", "2026-06-07"};
  m.WorkspaceBinding = {"fp", "run"};
  m.ExecutionPlan = plan;
  m.SourceIdentityPath = "run/raw/identity.json";
  m.SourceIdentityFile = page;
  m.IdentitySelection = LocalStoreAnalyticsSourceSelection{"ulvo.member.list", std::string(64, 'b')};
  LocalStoreAnalyticsDatasetManifest d;
  d.Dataset = "store_overview";
  d.DataShape = "snapshot";
  d.Status = "ready";
  d.FetchMode = "window";
  d.ApplyMode = "replace";
  d.BusinessKeys = {"day"};
  // An absent start date stays in the output as null. The end date is a plain text, so the default
  // dataset below writes it as an empty one.
  d.RequestedWindow = {std::nullopt, "2026-06-07"};
  d.EffectiveFetchWindow = {"2026-06-04", "2026-06-07"};
  d.OverlapDays = 3;
  d.WatermarkBefore = LocalStoreAnalyticsWatermark{"observed_date", "2026-06-03"};
  d.WatermarkAfter = LocalStoreAnalyticsWatermark{"observed_date", "2026-06-07"};
  d.TaskComplete = true;
  d.SourceComplete = true;
  d.ItemsSeen = 9;
  d.UniqueItems = 8;
  d.DuplicateItems = 1;
  d.StopReason = "end";
  d.Unchanged = true;
  d.SourcePaths = {"run/raw/p.json"};
  d.Files = {page};
  d.SourceSelections["shop_summary"] = {"ulvo.shop.summary", std::string(64, 'c')};
  LocalStoreAnalyticsCheckpoint checkpoint = newLocalStoreAnalyticsCheckpoint("shop_summary");
  checkpoint.PageSequence = 2;
  d.Checkpoint = checkpoint;
  d.Error = jsonstrict::Value{{"reason", "source_execution_failed"}};
  // The second dataset keeps its defaults to pin which keys vanish when empty. Watermarks, source
  // paths, files, source selections and the checkpoint are left out, while business keys stay as
  // an empty list and error stays as null.
  m.Datasets = {d, LocalStoreAnalyticsDatasetManifest{}};
  // The value is a double, so the zero typed at its end is not part of it and the output reads
  // 1.5. Keeping such digits takes a number literal, as in the file reference list test.
  m.SyncRequests = {jsonstrict::Value{{"dataset", "store_overview"}, {"n", 1.50}}};

  const std::string bytes = jsonstrict::Encode(localStoreAnalyticsManifestJSON(m));
  // The whole text is compared, so moving a key, adding one or writing a null differently fails
  // here. Manifests already on disk have the form shown, so a change to this text has to be
  // weighed against reading them.
  EXPECT_EQ(bytes,
            "{\"schema\":\"local-store-analytics-manifest/v3\",\"run_id\":\"lsa_1\",\"sync_mode\":\"increment"
            "al\",\"created_at\":\"2026-05-28T20:26:40Z\",\"updated_at\":\"2026-05-28T20:27:40Z\",\"completed"
            "_at\":\"2026-05-28T20:28:40Z\",\"status\":\"ready\",\"plan_hash\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaa"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"base\":{\"run_id\":\"lsa_0\",\"manifest_path\":\"runs/l"
            "sa_0/manifest.json\",\"manifest_sha256\":\"ddddddddddddddddddddddddddddddddddddddddddddddddddddd"
            "ddddddddddd\"},\"requested_window\":{\"start_date\":\"2026-06-01\",\"end_date\":\"2026-06-07\"},"
            "\"workspace_binding\":{\"root_fingerprint\":\"fp\",\"run_dir\":\"run\"},\"execution_plan\":{\"pa"
            "th\":\"run/execution-plan.json\",\"bytes\":17,\"sha256\":\"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
            "eeeeeeeeeeeeeeeeeeeeeeeeeee\"},\"source_identity_path\":\"run/raw/identity.json\",\"source_ident"
            "ity_file\":{\"path\":\"run/raw/p.json\",\"bytes\":40,\"sha256\":\"ffffffffffffffffffffffffffffff"
            "ffffffffffffffffffffffffffffffffff\",\"adapter_name\":\"shop_summary\",\"adapter_role\":\"source"
            "\",\"importable\":true,\"lineage\":{\"from\":\"x\"}},\"identity_selection\":{\"command_path\":\"u"
            "lvo.member.list\",\"schema_hash\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
            "bbbb\"},\"datasets\":[{\"dataset\":\"store_overview\",\"data_shape\":\"snapshot\",\"status\":\"r"
            "eady\",\"fetch_mode\":\"window\",\"apply_mode\":\"replace\",\"business_keys\":[\"day\"],\"reques"
            "ted_window\":{\"start_date\":null,\"end_date\":\"2026-06-07\"},\"effective_fetch_window\":{\"sta"
            "rt_date\":\"2026-06-04\",\"end_date\":\"2026-06-07\"},\"overlap_days\":3,\"watermark_before\":{\"k"
            "ind\":\"observed_date\",\"value\":\"2026-06-03\"},\"watermark_after\":{\"kind\":\"observed_date\","
            "\"value\":\"2026-06-07\"},\"task_complete\":true,\"source_complete\":true,\"items_seen\":9,\"uni"
            "que_items\":8,\"duplicate_items\":1,\"stop_reason\":\"end\",\"unchanged\":true,\"source_paths\":"
            "[\"run/raw/p.json\"],\"files\":[{\"path\":\"run/raw/p.json\",\"bytes\":40,\"sha256\":\"fffffffff"
            "fffffffffffffffffffffffffffffffffffffffffffffffffffffff\",\"adapter_name\":\"shop_summary\",\"ad"
            "apter_role\":\"source\",\"importable\":true,\"lineage\":{\"from\":\"x\"}}],\"source_selections\":"
            "{\"shop_summary\":{\"command_path\":\"ulvo.shop.summary\",\"schema_hash\":\"cccccccccccccccccccc"
            "cccccccccccccccccccccccccccccccccccccccccccc\"}},\"checkpoint\":{\"adapter_index\":0,\"adapter_n"
            "ame\":\"shop_summary\",\"page_sequence\":2,\"variant_index\":0,\"items_seen\":0,\"unique_items\":"
            "0},\"error\":{\"reason\":\"source_execution_failed\"}},{\"dataset\":\"\",\"data_shape\":\"\",\"s"
            "tatus\":\"\",\"fetch_mode\":\"\",\"apply_mode\":\"\",\"business_keys\":[],\"requested_window\":{"
            "\"start_date\":null,\"end_date\":\"\"},\"effective_fetch_window\":{\"start_date\":null,\"end_dat"
            "e\":\"\"},\"overlap_days\":0,\"task_complete\":false,\"source_complete\":false,\"items_seen\":0,"
            "\"unique_items\":0,\"duplicate_items\":0,\"stop_reason\":\"\",\"unchanged\":false,\"error\":null"
            "}],\"sync_requests\":[{\"dataset\":\"store_overview\",\"n\":1.5}]}");
  // Decoding the golden text and encoding it again must give the same bytes, which also shows that
  // the left out keys come back as the defaults they stand for.
  auto back = decodeLocalStoreAnalyticsManifest(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsManifestJSON(*back)), bytes);
}

TEST(SamanManifestGolden, WrongTypesNameTheField) {
  // These messages are pinned in full. The field named is the innermost one, so a bad run_id
  // inside base is reported without base. Both windows report as requested_window and both
  // watermarks as watermark. The last number is one above the largest signed 64-bit value and is
  // refused instead of wrapping.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "parse local store analytics manifest: field manifest: expected an object"},
      {R"({"schema":1})", "parse local store analytics manifest: field schema: expected a text"},
      {R"({"base":[]})", "parse local store analytics manifest: field base: expected an object or null"},
      {R"({"base":{"run_id":1}})", "parse local store analytics manifest: field run_id: expected a text"},
      {R"({"completed_at":5})", "parse local store analytics manifest: field completed_at: expected an RFC 3339 time"},
      {R"({"requested_window":"x"})", "parse local store analytics manifest: field requested_window: expected an object"},
      {R"({"requested_window":{"start_date":1}})", "parse local store analytics manifest: field start_date: expected a date text or null"},
      {R"({"workspace_binding":1})", "parse local store analytics manifest: field workspace_binding: expected an object"},
      {R"({"execution_plan":1})", "parse local store analytics manifest: field execution_plan: expected a file reference object"},
      {R"({"execution_plan":{"bytes":"1"}})", "parse local store analytics manifest: field execution_plan: file reference field bytes has the wrong type"},
      {R"({"source_identity_file":{"path":3}})", "parse local store analytics manifest: field source_identity_file: file reference field path has the wrong type"},
      {R"({"identity_selection":[]})", "parse local store analytics manifest: field identity_selection: expected an object"},
      {R"({"identity_selection":{"schema_hash":1}})", "parse local store analytics manifest: field schema_hash: expected a text"},
      {R"({"datasets":{}})", "parse local store analytics manifest: field datasets: expected a list of objects"},
      {R"({"datasets":[null]})", "parse local store analytics manifest: field datasets: expected a list of objects"},
      {R"({"datasets":[{"overlap_days":1.5}]})", "parse local store analytics manifest: field overlap_days: expected an integer"},
      {R"({"datasets":[{"unchanged":"no"}]})", "parse local store analytics manifest: field unchanged: expected a boolean"},
      {R"({"datasets":[{"business_keys":[null]}]})", "parse local store analytics manifest: field business_keys: expected a list of texts"},
      {R"({"datasets":[{"source_paths":"a"}]})", "parse local store analytics manifest: field source_paths: expected a list of texts"},
      {R"({"datasets":[{"effective_fetch_window":[]}]})", "parse local store analytics manifest: field requested_window: expected an object"},
      {R"({"datasets":[{"watermark_after":[]}]})", "parse local store analytics manifest: field watermark: expected an object"},
      {R"({"datasets":[{"watermark_before":{"kind":1}}]})", "parse local store analytics manifest: field kind: expected a text"},
      {R"({"datasets":[{"files":{}}]})", "parse local store analytics manifest: field files: expected a list of file references"},
      {R"({"datasets":[{"files":[1]}]})", "parse local store analytics manifest: field files: expected a file reference object"},
      {R"({"datasets":[{"source_selections":[]}]})", "parse local store analytics manifest: field source_selections: expected an object"},
      {R"({"datasets":[{"source_selections":{"a":1}}]})", "parse local store analytics manifest: field source_selections: expected an object"},
      {R"({"datasets":[{"checkpoint":1}]})", "parse local store analytics manifest: field checkpoint: checkpoint field \"\" is invalid: not a JSON object"},
      {R"({"datasets":[{"error":"boom"}]})", "parse local store analytics manifest: field error: expected an object or null"},
      {R"({"sync_requests":{}})", "parse local store analytics manifest: field sync_requests: expected a list"},
      {R"({"datasets":[{"items_seen":9223372036854775808}]})", "parse local store analytics manifest: field items_seen: expected an integer"},
  };
  for (const auto& [text, want] : cases) {
    auto got = decodeLocalStoreAnalyticsManifest(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), want) << text;
  }
}

// Enough references that most stand in the scratch file: each one reads
// back as it went in (an exact number literal in its lineage too), in
// order, by position and after an edit, and a copy is a list of its own.
TEST(SamanFileReferenceList, ReferencesBeyondMemoryReadBackAsTheyWentIn) {
  // The plain vector holds the same references in memory and serves as the expected value for
  // everything read from the list.
  std::vector<LocalStoreAnalyticsFileReference> plain;
  LocalStoreAnalyticsFileReferenceList list;
  // The members vary with different periods, 2, 3, 5 and 16, and the path contains the index. An
  // entry read from the wrong position, or one mixed from two entries, therefore shows up as a
  // difference.
  for (int i = 0; i < 3000; ++i) {
    LocalStoreAnalyticsFileReference ref;
    ref.Path = ".sellbox_tmp/local-store-analytics/run/raw/product_performance/" + std::to_string(i) + "_source.json";
    ref.Bytes = 1000 + i;
    ref.SHA256 = std::string(64, "0123456789abcdef"[i % 16]);
    ref.AdapterName = i % 2 == 0 ? "shop_product" : "";
    ref.AdapterRole = "primary";
    ref.Importable = i % 3 == 0;
    // Every fifth reference keeps its default lineage, so entries with and without one stand next
    // to each other and differ clearly in length.
    if (i % 5 != 0) {
      // The note holds a non-ASCII letter, a tab and quotes, which must survive being stored and
      // read again.
      ref.Lineage = storetest::ParseJSON(R"({"params":{"pageNo":1,"note":"é\t\"q\""},"pageSequence":2,"phase":"source"})");
      ref.Lineage["params"]["pageNo"] = i;
      // As a literal, 1.50 has to keep its last zero. Passing through a double on the way would
      // turn it into 1.5 and fail the comparison.
      ref.Lineage["ratio"] = jsonstrict::MakeNumberLiteral("1.50");
    }
    plain.push_back(ref);
    list.push_back(ref);
  }
  const auto json = [](const LocalStoreAnalyticsFileReference& ref) {
    return jsonstrict::Encode(localStoreAnalyticsFileReferenceJSON(ref));
  };
  ASSERT_EQ(list.size(), plain.size());
  std::size_t i = 0;
  // Walks the list from front to back and stops at the first difference, since one shift in
  // position would otherwise report thousands of failures.
  for (const auto& ref : list) ASSERT_EQ(json(ref), json(plain[i++])) << i;
  // Reads by position in jumps, 0, 271, 542 and so on up to 2981, so an entry has to be found
  // without reading the ones before it.
  for (std::size_t k = 0; k < plain.size(); k += 271) EXPECT_EQ(json(list[k]), json(plain[k])) << k;
  EXPECT_EQ(json(list.back()), json(plain.back()));

  LocalStoreAnalyticsFileReferenceList copy = list;
  EXPECT_EQ(copy, list);
  // The new size has fewer digits than the old one, 7 against 2234, so the stored form of this
  // entry can change its length. The next entry is checked to show that it is still found and
  // unharmed.
  copy.edit(1234, [](LocalStoreAnalyticsFileReference& ref) { ref.Bytes = 7; });
  EXPECT_EQ(copy[1234].Bytes, 7);
  EXPECT_EQ(json(copy[1235]), json(plain[1235]));
  EXPECT_FALSE(copy == list);
  // The original still holds 1000 + 1234 = 2234, so an edit of the copy does not reach it even
  // though the copy was made from a list with most entries in the scratch file.
  EXPECT_EQ(list[1234].Bytes, plain[1234].Bytes);

  // Clears the flag on the whole list at once. A third of the entries had it set, those with an
  // index divisible by 3, and apart from the flag each entry must read as before.
  list.markNoneImportable();
  ASSERT_EQ(list.size(), plain.size());
  i = 0;
  for (const auto& ref : list) {
    LocalStoreAnalyticsFileReference expected = plain[i++];
    expected.Importable = false;
    ASSERT_EQ(json(ref), json(expected)) << i;
  }
}

TEST(SamanLooseValues, SHA256AndSelfFlags) {
  // Surrounding whitespace and upper case are accepted. What counts is 64 hex digits after
  // trimming, so the next two checks fail on the length and on the letter g.
  EXPECT_TRUE(isLocalStoreAnalyticsSHA256(" " + std::string(32, 'A') + std::string(32, '0') + "\n"));
  EXPECT_FALSE(isLocalStoreAnalyticsSHA256(std::string(63, 'a')));
  EXPECT_FALSE(isLocalStoreAnalyticsSHA256(std::string(63, 'a') + "g"));
  // Text is trimmed and compared without regard to case, so this counts as true. The number 1 does
  // not, which is why the member list test skips members whose self is 1.
  const jsonstrict::Value yes = " True ";
  const jsonstrict::Value one = 1;
  const jsonstrict::Value no = false;
  EXPECT_EQ(localStoreAnalyticsIdentitySelf(&yes), std::optional<bool>(true));
  EXPECT_EQ(localStoreAnalyticsIdentitySelf(&no), std::optional<bool>(false));
  // A value that is neither a boolean nor a matching text gives no answer rather than false, and a
  // null pointer is accepted and gives the same result. Callers must treat no answer apart from
  // false.
  EXPECT_EQ(localStoreAnalyticsIdentitySelf(&one), std::nullopt);
  EXPECT_EQ(localStoreAnalyticsIdentitySelf(nullptr), std::nullopt);
}

}  // namespace
}  // namespace sellbox::storeengine
