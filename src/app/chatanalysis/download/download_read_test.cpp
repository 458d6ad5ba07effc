// Tests of the chat download's read commands: read-ready (legacy and provenance-bound datasets, refusals),
// read-acquisition-stats, status, retry recovering its request from the job contexts, and object-gc.
// DlreadStore is a download store under a temporary directory that each writer opens and closes, so commands
// under test find it closed; a fake session resolver answers with one storage and counts its calls.
#include "app/chatanalysis/download/download_read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>

#include "app/chatanalysis/download/test_support.hpp"
#include "app/chatanalysis/ready/test_support.hpp"
#include "app/chatanalysis/shared/test_support.hpp"
#include "app/frame/global_flags.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/ready_test_support.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/ready/acquisition_stats.hpp"
#include "chatdownload/ready/provenance.hpp"
#include "chatdownload/status.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "tarvostorage/resolver.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace dlreadFS = std::filesystem;
namespace dlreadDR = jobruntime;
namespace dlreadCA = chatdownload;
namespace dlreadRT = jobruntime::ready_testing;
using DlreadJSON = jsonstrict::Value;

constexpr std::string_view kDlreadRef = "ready/req-1/dataset_manifest.json";

dlreadCA::Request dlreadRequest(std::string id = "req-1") {
  dlreadCA::Request r;
  r.AnalysisRequestID = std::move(id);
  r.Scope = {"ulvo", {"1001"}};
  r.TimeRange = {"2024-05-01", "2024-05-02", "Asia/Shanghai"};
  r.Include = {true, true};
  r.PolicyProfile = "messageShardInteractive";
  return r;
}

// A download store under <tmp>/store; each writer opens and closes it so
// the commands under test find it closed.
class DlreadStore {
 public:
  DlreadStore() : root(tmp.str() + "/store") {
    auto opened = dlreadDR::OpenRuntimeStorage(root, {});
    if (!opened) std::abort();
    (void)opened->Close();
  }

  template <class F>
  void with(F&& f) const {
    auto opened = dlreadDR::OpenRuntimeStorage(root, {});
    ASSERT_TRUE(opened) << opened.error().Text();
    f(*opened);
    ASSERT_TRUE(opened->Close());
  }

  // Publishes req-1 (legacy: two artifacts; else with provenance) and
  // returns the Ready token.
  // `skipSecondDay` publishes the smaller (partial) generation that a
  // later full publication may upgrade.
  std::string publish(bool provenance, std::string_view generation = "1",
                      const std::vector<std::string>& warnings = {}, bool skipSecondDay = false) const {
    std::vector<dlreadDR::DatasetManifestArtifact> artifacts = dlreadRT::Artifacts(generation);
    if (provenance) {
      auto built = dlreadCA::buildReadyProvenance({{"message/ulvo/1001/20240502", true}}, warnings, dlreadRequest());
      if (!built) {
        ADD_FAILURE() << built.error().Text();
        return {};
      }
      artifacts.push_back({std::string(dlreadCA::kProvenanceReadyFileName), built->Bytes});
    }
    return selectiontest::PublishTestReady(root, artifacts, skipSecondDay);
  }

  void receipt(const dlreadCA::AcquisitionStatsReceipt& r) const {
    with([&](const dlreadDR::RuntimeStorage& s) {
      auto written = dlreadCA::persistAcquisitionStatsReceipt(&s.Control, r);
      ASSERT_TRUE(written) << written.error().Text();
    });
  }

  std::string file(std::string_view rel) const { return root + "/" + std::string(rel); }
  void write(std::string_view rel, std::string_view bytes) const { strutil::WriteTestFile(file(rel), bytes); }

  strutil::ScopedTempDir tmp{"sellbox-dlread"};
  std::string root;
};

dlreadCA::AcquisitionStatsReceipt dlreadReceipt(const std::string& token, bool available = true,
                                                std::string_view statsSchema = dlreadCA::kAcquisitionStatsSchemaV3) {
  dlreadCA::AcquisitionStatsReceipt r;
  r.SchemaVersion = std::string(dlreadCA::kAcquisitionStatsReceiptSchema);
  r.AnalysisRequestID = "req-1";
  r.Status = "ready";
  r.ReadyManifestRef = std::string(kDlreadRef);
  r.ReadyToken = token;
  r.Available = available;
  if (available) r.Stats = dlreadCA::AcquisitionStats{std::string(statsSchema), 1, 2, 30, 4, 5, 60, 5, 7, 0};
  return r;
}

std::string dlreadErrText(const errors::Error& e) { return e ? e.Text() : "<none>"; }
std::string dlreadReason(const errors::Error& e) {
  const errors::Structured* s = e.Find();
  return s ? s->Reason + "/" + s->Subreason : "<plain>";
}

// Runs one command under a bare root; data is the envelope's data.
using DlreadRun = chattest::CommandRun;
DlreadRun dlreadExec(std::unique_ptr<cobracmd::Command> cmd, std::vector<std::string> args, bool agent = false) {
  return chattest::RunCommand(std::move(cmd), std::move(args), {.agent = agent});
}

using downloadtest::FakeSessionResolver;
using downloadtest::SessionResolverScope;

// --- read-ready ---------------------------------------------------------------

TEST(DlreadReadReady, LegacyDatasetAndItsPublicPayload) {
  DlreadStore store;
  const std::string token = store.publish(false);
  auto payload = readDownloadReadyFromStore(store.root, kDlreadRef, token, dlreadCA::ValidateReadyContract);
  ASSERT_TRUE(payload) << payload.error().Text();
  const DlreadJSON& p = *payload;
  EXPECT_EQ(p["status"], "ready");
  EXPECT_EQ(p["analysisRequestId"], "req-1");
  EXPECT_EQ(p["readyToken"], token);
  EXPECT_EQ(p["storeRoot"], store.root);
  EXPECT_EQ(p["readyManifestFile"], store.file(kDlreadRef));
  EXPECT_EQ(p["readyDir"], store.file("ready/req-1"));
  EXPECT_EQ(p["artifacts"]["messages_ready.json"], "ready/req-1/messages_ready.json");
  EXPECT_EQ(p["artifactFiles"]["conversations_ready.json"], store.file("ready/req-1/conversations_ready.json"));
  EXPECT_EQ(p["provenanceStatus"], "legacy_missing");
  EXPECT_EQ(p["terminalStatus"], "unknown");
  EXPECT_TRUE(p["partial"].is_null());
  EXPECT_TRUE(p["request"].is_null());
  EXPECT_EQ(p["warnings"], DlreadJSON::array());
  EXPECT_EQ(p["failures"], DlreadJSON::array());
  EXPECT_EQ(p["acquisitionStatsAvailable"], false);
  EXPECT_EQ(p["acquisitionStatsUnavailableReason"], "not_recorded");

  const DlreadJSON pub = publicReadReadyPayload(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : pub.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "readyToken", "readyManifestFile", "artifactFiles",
                                            "provenanceStatus", "terminalStatus", "partial", "warningCount",
                                            "failureCount"}));
  EXPECT_EQ(pub["warningCount"], 0);
  EXPECT_EQ(pub["failureCount"], 0);
}

TEST(DlreadReadReady, VerifiedDatasetCarriesProvenance) {
  DlreadStore store;
  const std::string token = store.publish(true, "1", {"day 2024-05-02 incomplete"});
  auto payload = readDownloadReadyFromStore(store.root, kDlreadRef, token, dlreadCA::ValidateReadyContract);
  ASSERT_TRUE(payload) << payload.error().Text();
  const DlreadJSON& p = *payload;
  EXPECT_EQ(p["provenanceStatus"], "verified");
  EXPECT_EQ(p["terminalStatus"], "partial_ready");
  EXPECT_EQ(p["partial"], true);
  EXPECT_EQ(p["warnings"], DlreadJSON::array({"day 2024-05-02 incomplete"}));
  EXPECT_EQ(p["failures"], DlreadJSON::array({"message/ulvo/1001/20240502"}));
  EXPECT_EQ(p["request"]["analysisRequestId"], "req-1");
  EXPECT_EQ(p["request"]["timeRange"]["timezone"], "Asia/Shanghai");
  EXPECT_EQ(p["artifactFiles"].size(), 3u);

  const DlreadJSON pub = publicReadReadyPayload(p);
  EXPECT_EQ(pub["warningCount"], 1);
  EXPECT_EQ(pub["failureCount"], 1);
  EXPECT_FALSE(pub.contains("request"));
  EXPECT_FALSE(pub.contains("storeRoot"));
}

TEST(DlreadReadReady, StatisticsBoundToTheExactReady) {
  struct Case {
    std::string name;
    std::function<void(const DlreadStore&, const std::string& token)> setup;
    std::string reason;  // empty: available
  };
  const std::vector<Case> cases = {
      {"none", [](const DlreadStore&, const std::string&) {}, "not_recorded"},
      {"v3", [](const DlreadStore& s, const std::string& t) { s.receipt(dlreadReceipt(t)); }, ""},
      {"other token",
       [](const DlreadStore& s, const std::string&) { s.receipt(dlreadReceipt("sha256:" + std::string(64, 'b'))); },
       "ready_identity_mismatch"},
      {"unavailable", [](const DlreadStore& s, const std::string& t) { s.receipt(dlreadReceipt(t, false)); },
       "incomplete_evidence"},
      {"v2",
       [](const DlreadStore& s, const std::string& t) {
         s.receipt(dlreadReceipt(t, true, dlreadCA::kAcquisitionStatsSchemaV2));
       },
       "legacy_stats_schema"},
      {"broken", [](const DlreadStore& s, const std::string&) { s.write("runs/req-1__analysis/acquisition_stats.json", "{"); },
       "invalid_receipt"},
  };
  for (const auto& c : cases) {
    DlreadStore store;
    const std::string token = store.publish(false);
    c.setup(store, token);
    auto payload = readDownloadReadyFromStore(store.root, kDlreadRef, token, {});
    ASSERT_TRUE(payload) << c.name << ": " << payload.error().Text();
    const DlreadJSON& p = *payload;
    if (c.reason.empty()) {
      EXPECT_EQ(p["acquisitionStatsAvailable"], true) << c.name;
      EXPECT_TRUE(p["acquisitionStatsUnavailableReason"].is_null()) << c.name;
      EXPECT_EQ(p["acquisitionStats"]["reusedMessageBytes"], 60) << c.name;
    } else {
      EXPECT_EQ(p["acquisitionStatsAvailable"], false) << c.name;
      EXPECT_TRUE(p["acquisitionStats"].is_null()) << c.name;
      EXPECT_EQ(p["acquisitionStatsUnavailableReason"], c.reason) << c.name;
    }
  }
}

TEST(DlreadReadReady, RefusesMalformedRefAndToken) {
  const std::string token = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string ref, token, message, reason;
  };
  const std::vector<Case> cases = {
      {"  ", token, "--ready-manifest-ref is required", "missing_required_parameter/"},
      {"ready\\req-1\\dataset_manifest.json", token,
       "--ready-manifest-ref must match ready/<analysisRequestId>/dataset_manifest.json", "invalid_parameter_value/"},
      {"./ready/req-1/dataset_manifest.json", token,
       "--ready-manifest-ref must match ready/<analysisRequestId>/dataset_manifest.json", "invalid_parameter_value/"},
      {"ready/req-1/dataset_manifest.json ", token,
       "--ready-manifest-ref must match ready/<analysisRequestId>/dataset_manifest.json", "invalid_parameter_value/"},
      {std::string(kDlreadRef), "", "--ready-token must be canonical and non-empty", "invalid_parameter_value/"},
      {std::string(kDlreadRef), token + " ", "--ready-token must be canonical and non-empty",
       "invalid_parameter_value/"},
  };
  for (const auto& c : cases) {
    // The store flags are never looked at: these fail before the store root.
    auto got = readDownloadReady("", "../bad", "", c.ref, c.token, {});
    ASSERT_FALSE(got) << c.ref;
    EXPECT_EQ(got.error().Text(), c.message) << c.ref;
    EXPECT_EQ(dlreadReason(got.error()), c.reason) << c.ref;
  }
}

TEST(DlreadReadReady, MissingTamperedAndMismatchedReady) {
  DlreadStore store;
  // No committed Ready yet.
  auto none = readDownloadReadyFromStore(store.root, kDlreadRef, "sha256:" + std::string(64, 'a'), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(dlreadReason(none.error()), "invalid_parameter_value/ready_manifest_not_found");

  const std::string first = store.publish(false, "1", {}, true);
  const std::string second = store.publish(false, "2");
  ASSERT_NE(first, second);
  auto stale = readDownloadReadyFromStore(store.root, kDlreadRef, first, {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "--ready-manifest-ref and --ready-token do not match the stored DatasetManifest");

  store.write("ready/req-1/messages_ready.json", "{\"messages\":9}\n");
  auto tampered = readDownloadReadyFromStore(store.root, kDlreadRef, second, {});
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(objectcontract::HasErrorKind(tampered.error(), dlreadDR::ErrReadyDatasetInconsistent()));

  dlreadFS::remove(store.file("ready/req-1/messages_ready.json"));
  auto gone = readDownloadReadyFromStore(store.root, kDlreadRef, second, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(dlreadReason(gone.error()), "invalid_parameter_value/ready_manifest_not_found");

  // A root without a store fails with the store's own error.
  auto noStore = readDownloadReadyFromStore(store.tmp.str() + "/absent", kDlreadRef, second, {});
  ASSERT_FALSE(noStore);
  EXPECT_NE(dlreadReason(noStore.error()), "invalid_parameter_value/ready_manifest_not_found");
}

TEST(DlreadReadReady, CommandMapsInconsistentReadyAndPrefersStoreRoot) {
  DlreadStore store;
  const std::string token = store.publish(true);
  auto ok = dlreadExec(newChatAnalysisDownloadReadReadyCommand(),
                       {"--store-root", store.root, "--output-dir", store.tmp.str() + "/elsewhere",
                        "--download-namespace", "x", "--ready-manifest-ref", std::string(kDlreadRef), "--ready-token",
                        token});
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.data["storeRoot"], store.root);
  EXPECT_EQ(ok.data["provenanceStatus"], "verified");

  // An agent reading standard output gets the public payload only.
  auto projected = dlreadExec(newChatAnalysisDownloadReadReadyCommand(),
                              {"--store-root", store.root, "--ready-manifest-ref", std::string(kDlreadRef),
                               "--ready-token", token},
                              true);
  ASSERT_FALSE(projected.err) << projected.err.Text();
  EXPECT_EQ(projected.data["failureCount"], 1);
  EXPECT_EQ(projected.data["readyManifestFile"], store.file(kDlreadRef));
  EXPECT_FALSE(projected.data.contains("storeRoot"));
  EXPECT_FALSE(projected.data.contains("acquisitionStats"));

  store.write("ready/req-1/provenance_ready.json", "{}");
  auto bad = dlreadExec(newChatAnalysisDownloadReadReadyCommand(),
                        {"--store-root", store.root, "--ready-manifest-ref", std::string(kDlreadRef), "--ready-token",
                         token});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(dlreadReason(bad.err), "invalid_parameter_value/ready_dataset_inconsistent");
}

// --- read-acquisition-stats ------------------------------------------------------

TEST(DlreadAcquisitionStats, ReceiptStates) {
  DlreadStore store;
  // A root that does not exist: nothing recorded, not an error.
  auto absent = readChatAnalysisAcquisitionStatsPayload("req-1", store.tmp.str() + "/nowhere");
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_EQ(*absent, DlreadJSON::parse(R"({"schemaVersion":"chat_analysis_acquisition_stats_receipt_v1",
      "analysisRequestId":"req-1","status":null,"readyManifestRef":null,"readyToken":null,"available":false,
      "acquisitionStats":null,"unavailableReason":"not_recorded","storeRoot":")" +
                                       store.tmp.str() + "/nowhere\"}"));

  const std::string token = "sha256:" + std::string(64, 'c');
  store.receipt(dlreadReceipt(token, false));
  auto unavailable = readChatAnalysisAcquisitionStatsPayload("req-1", store.root);
  ASSERT_TRUE(unavailable) << unavailable.error().Text();
  EXPECT_EQ((*unavailable)["available"], false);
  EXPECT_TRUE((*unavailable)["acquisitionStats"].is_null());
  EXPECT_EQ((*unavailable)["unavailableReason"], "incomplete_evidence");
  EXPECT_EQ((*unavailable)["readyToken"], token);
  EXPECT_EQ((*unavailable)["status"], "ready");

  // Older statistics schemas are shown as available here.
  store.receipt(dlreadReceipt(token, true, dlreadCA::kAcquisitionStatsSchemaV2));
  auto v2 = readChatAnalysisAcquisitionStatsPayload("req-1", store.root);
  ASSERT_TRUE(v2) << v2.error().Text();
  EXPECT_EQ((*v2)["available"], true);
  EXPECT_TRUE((*v2)["unavailableReason"].is_null());
  EXPECT_EQ((*v2)["acquisitionStats"]["schemaVersion"], "chat_analysis_acquisition_stats_v2");
  EXPECT_EQ((*v2)["storeRoot"], store.root);
  EXPECT_EQ(v2->size(), 9u);

  store.write("runs/req-1__analysis/acquisition_stats.json", "[]");
  EXPECT_FALSE(readChatAnalysisAcquisitionStatsPayload("req-1", store.root));
}

TEST(DlreadAcquisitionStats, CommandChecksTheIdFirst) {
  strutil::ScopedTempDir tmp{"sellbox-dlread"};
  for (const char* id : {"../req", ".req", "  "}) {
    auto r = dlreadExec(newChatAnalysisDownloadReadAcquisitionStatsCommand(),
                        {"--analysis-request-id", id, "--store-root", tmp.str() + "/s"});
    ASSERT_TRUE(r.err) << id;
    if (std::string_view(id) == "  ") {
      EXPECT_EQ(r.err.Text(), "--analysis-request-id is required");
    }
  }
  EXPECT_TRUE(dlreadFS::is_empty(tmp.str()));
  auto ok = dlreadExec(newChatAnalysisDownloadReadAcquisitionStatsCommand(),
                       {"--analysis-request-id", " req-1 ", "--store-root", tmp.str() + "/s"});
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.data["analysisRequestId"], "req-1");
  EXPECT_EQ(ok.data["unavailableReason"], "not_recorded");
}

// --- status ---------------------------------------------------------------------

TEST(DlreadStatus, PayloadShape) {
  dlreadCA::DownloadStatusResult status;
  status.Result.SchemaVersion = "download_result_v1";
  status.Result.Status = "partial_ready";
  status.Result.AnalysisRequestID = "req-1";
  status.Result.RunID = "req-1__analysis";
  status.Result.ReadyManifestRef = std::string(kDlreadRef);
  status.Result.ReadyToken = "sha256:" + std::string(64, 'd');
  status.Result.RuntimeMode = "new_default";
  dlreadCA::StageStatus failed;
  failed.StageID = "message_shard";
  failed.Status = "partial_ready";
  failed.SucceededCount = 3;
  failed.FailedCount = 1;
  failed.WorkItemCount = 4;
  failed.FailureRatio = 0.25;
  failed.Error = objectmodel::RuntimeError{"source_rate_limited", "slow down", true};
  dlreadCA::StageStatus fine;
  fine.StageID = "conversation_snapshot";
  fine.Status = "ready";
  status.Stages = {fine, failed};

  auto payload = downloadStatusPayload(status, "/abs/store");
  ASSERT_TRUE(payload) << payload.error().Text();
  const DlreadJSON& p = *payload;
  EXPECT_EQ(p["partial"], true);
  EXPECT_FALSE(p.contains("maxRunSeconds"));
  EXPECT_FALSE(p.contains("warnings"));
  EXPECT_EQ(p["storeRoot"], "/abs/store");
  EXPECT_EQ(p["readyToken"], status.Result.ReadyToken);
  ASSERT_EQ(p["stages"].size(), 2u);
  EXPECT_EQ(p["stages"][0]["stageId"], "conversation_snapshot");
  EXPECT_TRUE(p["stages"][0]["error"].is_null());
  EXPECT_EQ(p["stages"][1], DlreadJSON::parse(R"({"stageId":"message_shard","status":"partial_ready",
      "succeededCount":3,"failedCount":1,"workItemCount":4,"failureRatio":0.25,
      "error":{"code":"source_rate_limited","message":"slow down","retryable":true}})"));

  status.Result = {};
  status.Result.Status = "running";
  status.Result.AnalysisRequestID = "req-1";
  status.Stages.clear();
  auto running = downloadStatusPayload(status, "/abs/store");
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_EQ((*running)["partial"], false);
  EXPECT_EQ((*running)["stages"], DlreadJSON::array());
}

TEST(DlreadStatus, CommandOnStores) {
  strutil::ScopedTempDir tmp{"sellbox-dlread"};
  auto blank = dlreadExec(newChatAnalysisDownloadStatusCommand(), {"--analysis-request-id", " "});
  EXPECT_EQ(dlreadErrText(blank.err), "--analysis-request-id is required");

  // An id the store has never seen is the pipeline's not-found error.
  DlreadStore store;
  auto unknown = dlreadExec(newChatAnalysisDownloadStatusCommand(),
                            {"--analysis-request-id", "req-9", "--store-root", store.root});
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(dlreadReason(unknown.err), "not_found/unknown_analysis_request_id");
  auto noStore = dlreadExec(newChatAnalysisDownloadStatusCommand(),
                            {"--analysis-request-id", "req-9", "--store-root", tmp.str() + "/none"});
  EXPECT_EQ(dlreadReason(noStore.err), "not_found/unknown_analysis_request_id");
}

// --- retry ------------------------------------------------------------------------

void dlreadWriteJobContext(const DlreadStore& store, std::string_view stage, const std::string& request,
                           std::optional<dlreadDR::AccountBinding> binding = std::nullopt) {
  store.with([&](const dlreadDR::RuntimeStorage& s) {
    dlreadDR::JobContext c;
    c.SchemaVersion = std::string(dlreadDR::kJobContextSchemaVersion);
    c.AnalysisRequestID = "req-1";
    c.DownloadJobID = "req-1__" + std::string(stage);
    c.StageID = std::string(stage);
    c.NormalizedRequest = request;
    c.RequestDigest = dlreadDR::ChecksumBytes(request);
    c.RuntimeMode = "new_default";
    c.StorageRoot = store.root;
    c.AccountBinding = binding;
    c.PolicyProfile = "messageShardInteractive";
    c.CreatedAt = objectmodel::RuntimeInstant{std::chrono::seconds(1'700'000'000)};
    auto written = dlreadDR::WriteJobContext(s.Control, c);
    ASSERT_TRUE(written) << written.error().Text();
  });
}

std::string dlreadRequestBytes(std::string_view id) {
  auto bytes = dlreadCA::marshalNormalizedRequest(dlreadRequest(std::string(id)));
  return bytes ? *bytes : std::string();
}

TEST(DlreadRetry, RecoversTheRequestFromTheFirstUsableJobContext) {
  DlreadStore store;
  auto missing = recoverChatAnalysisRequestFromJobContext(store.root, "req-1");
  ASSERT_FALSE(missing);
  // The state an earlier run leaves is missing: named by the files looked
  // for, with the run that seals a job as the next step.
  EXPECT_THAT(missing.error().Text(), testing::StartsWith("no sealed download job for analysisRequestId req-1: no job "
                                                          "context at "));
  EXPECT_THAT(missing.error().Text(), testing::HasSubstr("req-1__message_shard/job_context.json"));
  EXPECT_EQ(dlreadReason(missing.error()), "missing_required_file/download_job_not_sealed");
  EXPECT_THAT(missing.error().Find()->Hint, testing::HasSubstr("sellbox workflow chat-analysis run --request-file"));

  // Only the message-shard job holds a request.
  const dlreadDR::AccountBinding binding{"2001", "ulvo", "", true};
  dlreadWriteJobContext(store, "message_shard", dlreadRequestBytes("req-1"), binding);
  auto shard = recoverChatAnalysisRequestFromJobContext(" " + store.root + "/ ", "req-1");
  ASSERT_TRUE(shard) << shard.error().Text();
  EXPECT_EQ(shard->first, dlreadRequest());
  EXPECT_EQ(shard->second, binding);

  // The conversation job comes first; its broken file stops the recovery.
  store.write("staging/req-1__conversation_snapshot/job_context.json", "{not json");
  auto broken = recoverChatAnalysisRequestFromJobContext(store.root, "req-1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("read job_context for stage conversation_snapshot: "))
      << broken.error().Text();
}

// Records the run a retry would start.
class DlreadRunScope {
 public:
  DlreadRunScope() {
    retryRunOverride() = [this](const DownloadRunInput& input) {
      runs.push_back(input);
      return std::expected<DlreadJSON, errors::Error>(DlreadJSON{{"status", "ready"}});
    };
  }
  ~DlreadRunScope() { retryRunOverride() = {}; }
  std::vector<DownloadRunInput> runs;
};

TEST(DlreadRetry, AccountBindingDecidesWhetherTheSessionIsAsked) {
  tarvostorage::ResolvedStorage session;
  session.ZelID = "3003";
  session.Provider = "ulvo";
  auto fake = std::make_shared<FakeSessionResolver>(session);
  SessionResolverScope resolverScope(fake);
  DlreadRunScope runScope;
  GlobalFlags flags;
  const auto retry = [&](const DlreadStore& store, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--analysis-request-id", "req-1", "--store-root", store.root};
    args.insert(args.end(), extra.begin(), extra.end());
    return dlreadExec(newChatAnalysisDownloadRetryCommand(nullptr, flags, nullptr), args);
  };

  {  // A development-store job: no session lookup, no deadline.
    DlreadStore store;
    dlreadWriteJobContext(store, "conversation_snapshot", dlreadRequestBytes("req-1"));
    auto r = retry(store);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.data["status"], "ready");
    EXPECT_EQ(fake->calls, 0);
    ASSERT_EQ(runScope.runs.size(), 1u);
    EXPECT_EQ(runScope.runs[0].Request, dlreadRequest());
    EXPECT_EQ(runScope.runs[0].StoreRoot, store.root);
    EXPECT_EQ(runScope.runs[0].LaunchID, "");
    EXPECT_FALSE(runScope.runs[0].Binding);
    EXPECT_EQ(runScope.runs[0].Timeout.count(), 0);
  }
  {  // Bound to another marketplace account: refused before anything runs.
    DlreadStore store;
    dlreadWriteJobContext(store, "conversation_snapshot", dlreadRequestBytes("req-1"),
                          dlreadDR::AccountBinding{"2002", "ulvo", "", true});
    auto r = retry(store);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), "current account differs from the task's account");
    EXPECT_EQ(dlreadReason(r.err), "invalid_parameter_value/session_account_mismatch");
    EXPECT_EQ(fake->calls, 1);
    EXPECT_EQ(runScope.runs.size(), 1u);
  }
  {  // The same account runs with the task's binding and the deadline.
    DlreadStore store;
    const dlreadDR::AccountBinding bound{"3003", "ulvo", "", true};
    dlreadWriteJobContext(store, "message_shard", dlreadRequestBytes("req-1"), bound);
    auto r = retry(store, {"--max-run-seconds", "5"});
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(runScope.runs.size(), 2u);
    EXPECT_EQ(runScope.runs[1].Binding, bound);
    EXPECT_EQ(runScope.runs[1].MaxRunSeconds, 5);
    EXPECT_EQ(runScope.runs[1].Timeout, std::chrono::seconds(5));
  }
  {  // Never run.
    DlreadStore store;
    auto r = retry(store);
    EXPECT_THAT(dlreadErrText(r.err), testing::StartsWith("no sealed download job for analysisRequestId req-1: "));
  }
}

// --- object-gc ----------------------------------------------------------------------

TEST(DlreadObjectGC, StoreSelection) {
  strutil::ScopedTempDir tmp{"sellbox-dlread"};
  tarvostorage::ResolvedStorage session;
  session.StorageRoot = tmp.str() + "/session";
  SessionResolverScope resolverScope(std::make_shared<FakeSessionResolver>(session));
  const ctx::Context c;
  struct Case {
    std::string scope, outputDir;
    bool outputChanged, scopeChanged;
    std::string want;  // a root, or "!" and the error text
  };
  const std::vector<Case> cases = {
      {"tarvo-session", tmp.str(), true, true, "!--storage-scope and --output-dir are mutually exclusive"},
      {"tarvo-session", "  ", true, false, "!--output-dir must not be empty"},
      {"local", "", false, true, "!--storage-scope only accepts tarvo-session"},
      {"  ", "", false, true, tmp.str() + "/session"},
      {"tarvo-session", "", false, false, tmp.str() + "/session"},
      {"tarvo-session", tmp.str(), true, false, tmp.str() + "/download/ns"},
  };
  for (const auto& k : cases) {
    auto got = resolveObjectGCStorePath(c, k.scope, k.outputDir, "ns", k.outputChanged, k.scopeChanged);
    if (k.want.starts_with("!")) {
      ASSERT_FALSE(got) << k.want;
      EXPECT_EQ(got.error().Text(), k.want.substr(1));
    } else {
      ASSERT_TRUE(got) << k.want << ": " << got.error().Text();
      EXPECT_EQ(*got, k.want);
    }
  }
  const auto mutex = resolveObjectGCStorePath(c, "tarvo-session", tmp.str(), "", true, true);
  EXPECT_EQ(dlreadReason(mutex.error()), "invalid_flag_combination/");
}

TEST(DlreadObjectGC, CommandDryRunByDefaultAndTTLChecks) {
  DlreadStore store;
  tarvostorage::ResolvedStorage session;
  session.StorageRoot = store.root;
  SessionResolverScope resolverScope(std::make_shared<FakeSessionResolver>(session));
  const auto now = std::filesystem::file_time_type::clock::now();
  const std::string expired = "objects/message/ulvo/a1/20260805_2026080514.json";
  const std::string fresh = "objects/message/ulvo/a1/20260806_2026080610.json";
  const std::string daily = "objects/conversation/ulvo/a1/20260801.json";
  for (const auto& [rel, age] : std::vector<std::pair<std::string, std::chrono::hours>>{
           {expired, std::chrono::hours(30)}, {fresh, std::chrono::hours(1)}, {daily, std::chrono::hours(500)}}) {
    store.write(rel, "{}");
    dlreadFS::last_write_time(store.file(rel), now - age);
  }

  auto dry = dlreadExec(newChatAnalysisObjectGCCommand(), {});
  ASSERT_FALSE(dry.err) << dry.err.Text();
  EXPECT_EQ(dry.data["scanned"], 3);
  EXPECT_EQ(dry.data["removed"], 1);
  EXPECT_EQ(dry.data["skipped"], 2);
  EXPECT_EQ(dry.data["errors"], 0);
  EXPECT_EQ(dry.data["dryRun"], true);
  ASSERT_EQ(dry.data["details"].size(), 3u);
  std::map<std::string, std::string> actions;
  for (const auto& item : dry.data["details"]) {
    actions[item["logicalKey"].get<std::string>()] = item["action"].get<std::string>();
    EXPECT_FALSE(item.contains("error"));
  }
  EXPECT_EQ(actions["message/ulvo/a1/20260805_2026080514"], "would_remove");
  EXPECT_EQ(actions["conversation/ulvo/a1/20260801"], "skipped_daily");
  EXPECT_TRUE(dlreadFS::exists(store.file(expired)));

  auto real = dlreadExec(newChatAnalysisObjectGCCommand(), {"--dry-run=false"});
  ASSERT_FALSE(real.err) << real.err.Text();
  EXPECT_EQ(real.data["dryRun"], false);
  EXPECT_EQ(real.data["removed"], 1);
  EXPECT_FALSE(dlreadFS::exists(store.file(expired)));
  EXPECT_TRUE(dlreadFS::exists(store.file(fresh)));
  EXPECT_TRUE(dlreadFS::exists(store.file(daily)));

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--hourly-ttl", "0s"}, "--hourly-ttl must be positive"},
      {{"--hourly-ttl", "-1h"}, "--hourly-ttl must be positive"},
      {{"--hourly-ttl", "1d"}, "invalid --hourly-ttl \"1d\": time: unknown unit \"d\" in duration \"1d\""},
      // The store selection is checked before the TTL.
      {{"--hourly-ttl", "0s", "--storage-scope", "x"}, "--storage-scope only accepts tarvo-session"},
  };
  for (const auto& k : cases) {
    auto r = dlreadExec(newChatAnalysisObjectGCCommand(), k.args);
    EXPECT_EQ(dlreadErrText(r.err), k.want);
  }
}

TEST(DlreadObjectGC, EmptyStoreGivesEmptyDetails) {
  DlreadStore store;
  tarvostorage::ResolvedStorage session;
  session.StorageRoot = store.root;
  SessionResolverScope resolverScope(std::make_shared<FakeSessionResolver>(session));
  auto r = dlreadExec(newChatAnalysisObjectGCCommand(), {"--dry-run=false"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data["scanned"], 0);
  EXPECT_EQ(r.data["details"], nlohmann::json::array());
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
