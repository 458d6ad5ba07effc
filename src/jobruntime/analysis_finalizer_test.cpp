// Pins the analysis finaliser: a ready or partial_ready dataset that reads back, succeeded evidence that must exist
// and belong to this plan (judged in plan order), stale message projections recaptured, and preconditions first.
// The fixture seals the ready_test_support plan on a fresh store with a real ReadyPublisher; AftCapturer answers
// captures from a map of objects after any scripted dispositions and records every request.
#include "jobruntime/analysis_finalizer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "objectstore/durable_store.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/ready_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::jobruntime {
namespace {

namespace fs = std::filesystem;
namespace oc = objectcontract;
namespace om = objectmodel;
namespace rt = ready_testing;

// Answers captures from a map of stored objects, after any scripted
// dispositions; records the requests of every call.
class AftCapturer final : public om::ObjectCapturer {
 public:
  // Holds the lock for the whole call, because the method is const yet changes the mutable script
  // and call list. A scripted answer wins while one is left. After that the answer is built from
  // the stored objects.
  std::expected<om::FinalizeCaptureResult, errors::Error> CaptureContext(
      const ctx::Context*, const std::vector<om::ReuseRequest>& requests) const override {
    std::lock_guard lock(mu);
    // Recorded before the script is looked at, so scripted answers count in calls.size() too.
    calls.push_back(requests);
    // Each scripted disposition is used once, front first. When the script runs out the capturer
    // falls back to a normal capture, so a test that expects failure must script as many answers
    // as the finaliser will ask for.
    if (!script.empty()) {
      om::FinalizeCaptureResult scripted = script.front();
      script.pop_front();
      return scripted;
    }
    // Only the requested keys go into the capture, so a request dropped for a skipped key also
    // leaves its object out of the manifest. The lookup uses at(), which throws for a key the map
    // does not hold.
    std::map<std::string, std::string> picked;
    for (const om::ReuseRequest& request : requests) {
      picked[request.LogicalKey.String()] = objects.at(request.LogicalKey.String());
    }
    om::FinalizeCapture capture = rt::Capture(picked);
    // Proofs are laid over whatever rt::Capture produced, replacing an entry with the same key.
    // They are added whether or not their key was requested.
    for (const auto& [key, proof] : proofs) capture.Decoded[key] = proof;
    return om::FinalizeCaptureResult{std::string(om::FinalizeCaptured), std::move(capture), {}};
  }

  // Starts as the full set of fixture objects; tests replace single entries to make one object
  // disagree with the others.
  std::map<std::string, std::string> objects = rt::Objects();
  // Keyed by logical-key text. Empty unless a test fills it, so by default no decoded content is
  // put over the capture.
  std::map<std::string, om::FinalizeCapturedProof> proofs;
  mutable std::deque<om::FinalizeCaptureResult> script;
  // One entry per capture, in call order, over the whole life of the fixture. Several Finalize
  // calls in one test add to the same list, so a size check counts all of them.
  mutable std::vector<std::vector<om::ReuseRequest>> calls;
  mutable std::mutex mu;
};

// Each test gets its own store directory, the plan sealed in it and a binding for that plan, but
// no success evidence. A test must call commitEvidence before it can expect Finalize to get past
// the evidence checks.
class AnalysisFinalizerTest : public strutil::TempDirTest<std::string> {
 protected:
  void SetUp() override {
    // The same "/store" root is spelled out again in published() and wherever a test edits an
    // evidence file by path; they must change together.
    auto opened = OpenRuntimeStorage(dir_ + "/store", {});
    ASSERT_TRUE(opened) << opened.error().Text();
    storage_ = std::move(*opened);
    auto plans = NewAnalysisPlanStore(storage_.Objects, {});
    ASSERT_TRUE(plans);
    plans_ = *plans;
    // The plan has to be sealed before the binding is made, since the binding is built from the
    // sealed value and the finaliser compares the two. A fatal failure here makes GoogleTest skip
    // the test body.
    auto sealed = plans_.Seal(rt::Plan());
    ASSERT_TRUE(sealed) << sealed.error().Text();
    sealed_ = *sealed;
    auto binding = plans_.BindSucceededCheckpoints(sealed_);
    ASSERT_TRUE(binding) << binding.error().Text();
    binding_ = *binding;
    auto publisher = NewReadyPublisher(storage_.Objects);
    ASSERT_TRUE(publisher);
    publisher_ = std::make_shared<ReadyPublisher>(*publisher);
    capturer_ = std::make_shared<AftCapturer>();
  }
  void TearDown() override {
    (void)storage_.Close();
  }

  // Commits evidence for all three plan items by default; leaving a key out is how tests make an
  // item whose worker has not finished. A failed ASSERT leaves only this helper, not the calling
  // test, though the test is still marked as failed.
  void commitEvidence(std::vector<std::string_view> keys = {rt::kConv, rt::kMsg1, rt::kMsg2}) {
    for (std::string_view key : keys) ASSERT_TRUE(binding_.CommitSucceeded(rt::Key(key)));
  }

  // Requests that already follow the captured conversation ("A", "B").
  static std::vector<om::ReuseRequest> stableRequests() {
    std::vector<om::ReuseRequest> out;
    for (const AnalysisPlanItem& item : rt::Plan().Items) {
      // Coverage is taken from the plan item itself, so the requests agree with the plan. The
      // conversation request keeps no expected ids; only items that name a conversation dependency
      // get them.
      om::ReuseRequest request{item.LogicalKey, item.RequiredCoverage(), std::nullopt};
      if (item.ExpectedConversationIDsFromLogicalKey) request.ExpectedConversationIDs = {"A", "B"};
      out.push_back(request);
    }
    return out;
  }

  // A valid request that each test then spoils in one respect. It already carries Artifacts, so a
  // test that wants to use BuildArtifacts must clear them first.
  [[nodiscard]] AnalysisFinalizeRequest request() const {
    AnalysisFinalizeRequest out;
    // The surrounding whitespace is deliberate: the ready test expects "run-1" in the result,
    // which shows that the id is trimmed.
    out.RunID = "  run-1\n";
    out.RuntimeMode = std::string(RuntimeModeNewDefault);
    out.SealedPlan = sealed_;
    out.SucceededCheckpoints = binding_;
    out.ReuseRequests = stableRequests();
    out.Artifacts = rt::Artifacts();
    return out;
  }

  // Returns a new finaliser on each call, but all of them share the fixture's publisher and
  // capturer. Published data and recorded captures therefore carry over between the Finalize calls
  // of one test.
  [[nodiscard]] AnalysisFinalizer finalizer() const {
    return NewAnalysisFinalizer(publisher_).WithObjectStore(capturer_);
  }

  // Looks at the disk rather than at a result, so it also catches a manifest written by a call
  // that returned an error. It covers request "req-1" only.
  [[nodiscard]] bool published() const { return fs::exists(dir_ + "/store/ready/req-1/dataset_manifest.json"); }

  // Searches the error for a RuntimeError and checks both code and retry flag, as the flag decides
  // whether a later attempt makes sense. The codes are passed as literals, so renaming a
  // constant's value breaks the tests.
  static void expectRuntimeError(const errors::Error& err, std::string_view code, bool retryable) {
    const om::RuntimeError* found = om::FindRuntimeError(err);
    ASSERT_NE(found, nullptr) << err.Text();
    EXPECT_EQ(found->Code, code);
    EXPECT_EQ(found->Retryable, retryable);
  }

  ctx::Context background_;
  // Declared before the plan store and publisher made from its Objects, so it is destroyed after
  // them.
  RuntimeStorage storage_;
  AnalysisPlanStore plans_;
  SealedAnalysisPlan sealed_;
  AnalysisPlanCheckpointBinding binding_;
  std::shared_ptr<ReadyPublisher> publisher_;
  std::shared_ptr<AftCapturer> capturer_;
};

TEST_F(AnalysisFinalizerTest, PublishesReadyDatasetThatReadsBack) {
  commitEvidence();
  auto done = finalizer().Finalize(&background_, request());
  ASSERT_TRUE(done) << done.error().Text();
  const DownloadResult& result = done->Result;
  EXPECT_EQ(result.SchemaVersion, "download_result_v1");
  EXPECT_EQ(result.Status, RuntimeStatusReady);
  EXPECT_EQ(result.AnalysisRequestID, "req-1");
  EXPECT_EQ(result.RunID, "run-1");
  EXPECT_EQ(result.ReadyManifestRef, "ready/req-1/dataset_manifest.json");
  EXPECT_EQ(result.RuntimeMode, RuntimeModeNewDefault);
  EXPECT_FALSE(result.Error);
  EXPECT_EQ(capturer_->calls.size(), 1U);  // the requests were already stable

  // Reads the dataset back through the storage, starting from nothing but the returned result.
  // Equal token and manifest show that what Finalize reported is what a reader gets.
  auto snapshot = LoadReadyResult(&storage_.Control, result);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ(snapshot->ReadyToken, result.ReadyToken);
  EXPECT_EQ(snapshot->Manifest, done->Manifest);
  // One conversation and two message objects.
  EXPECT_EQ(done->Manifest.ObjectChecksums.size(), 3U);
  // Ties the dataset to the exact sealed plan, not just to its request id.
  EXPECT_EQ(done->Manifest.StagePlanChecksum, sealed_.Checksum());
}

TEST_F(AnalysisFinalizerTest, SkippedKeyNeedsNoEvidenceAndGivesPartialReady) {
  // The second message gets no evidence. Without its entry in SkippedKeys this would fail as a
  // missing checkpoint.
  commitEvidence({rt::kConv, rt::kMsg1});
  AnalysisFinalizeRequest input = request();
  input.SkippedKeys = {std::string(rt::kMsg2)};
  // A skipped key must lose its request as well, because the requests have to match the executable
  // items exactly: three plan items less one skipped leaves two.
  std::erase_if(input.ReuseRequests, [](const auto& r) { return r.LogicalKey.String() == rt::kMsg2; });
  auto done = finalizer().Finalize(&background_, input);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Result.Status, RuntimeStatusPartialReady);
  EXPECT_EQ(done->Manifest.ObjectChecksums.size(), 2U);
  EXPECT_FALSE(done->Manifest.ObjectChecksums.contains(std::string(rt::kMsg2)));
  // Must be fatal, since the next line indexes the first call.
  ASSERT_EQ(capturer_->calls.size(), 1U);
  EXPECT_EQ(capturer_->calls[0].size(), 2U);
}

TEST_F(AnalysisFinalizerTest, SuccessEvidenceMustExistAndBelongToThisPlan) {
  // The first message is left out while the later one has evidence, so the error must name the gap
  // and not merely the end of the plan.
  commitEvidence({rt::kConv, rt::kMsg2});
  auto waiting = finalizer().Finalize(&background_, request());
  ASSERT_FALSE(waiting);
  expectRuntimeError(waiting.error(), "finalize_succeeded_checkpoint_missing", true);
  EXPECT_EQ(waiting.error().Text(), "finalize_succeeded_checkpoint_missing: Finalize is waiting for Worker success "
                                    "evidence for message/qk/a1/20240501");
  // Evidence is judged before anything is captured, so a waiting finaliser costs no snapshot.
  EXPECT_TRUE(capturer_->calls.empty());
  EXPECT_FALSE(published());

  commitEvidence({rt::kMsg1});  // the worker caught up
  // The same request now succeeds, which bears out the retryable flag above. It also publishes
  // "req-1", so the cases below cannot use published() as a check.
  ASSERT_TRUE(finalizer().Finalize(&background_, request()));

  // Evidence that no longer decodes is not waited for.
  const std::string path = dir_ + "/store/" + SucceededCheckpointRelativePath("req-1", rt::Key(rt::kConv)).value();
  // Cuts the stored evidence down to a lone schema version. The temporary stream closes at the end
  // of the statement, so the new content is in the file before Finalize reads it. A repeat would
  // read the same bytes, hence not retryable.
  std::ofstream(path, std::ios::trunc) << "{\"schemaVersion\":1}";
  auto broken = finalizer().Finalize(&background_, request());
  ASSERT_FALSE(broken);
  expectRuntimeError(broken.error(), "finalize_succeeded_checkpoint_invalid", false);

  AnalysisFinalizeRequest unbound = request();
  unbound.SucceededCheckpoints.reset();
  auto none = finalizer().Finalize(&background_, unbound);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "invalid object contract: SucceededCheckpoint binding is required");

  // A binding of another request's plan.
  auto other = plans_.Seal(rt::Plan("req-2"));
  ASSERT_TRUE(other);
  AnalysisFinalizeRequest foreign = request();
  // The sealed plan stays that of "req-1" while the binding belongs to "req-2". The mismatch is
  // reported as its own error kind, separate from missing evidence.
  foreign.SucceededCheckpoints = plans_.BindSucceededCheckpoints(*other).value();
  auto mismatch = finalizer().Finalize(&background_, foreign);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(oc::HasErrorKind(mismatch.error(), ErrAnalysisPlanBindingMismatch()));
}

TEST_F(AnalysisFinalizerTest, CaptureDispositionsThatNeverSettleFailWithoutPublishing) {
  commitEvidence();
  const om::FinalizeCaptureResult retry{std::string(om::FinalizeRetryCapture), std::nullopt, {}};
  // Exactly as many answers as kFinalizeCaptureAttempts. A fourth attempt would find the script
  // empty, receive a good capture and succeed, so the test also catches a limit that is too high.
  capturer_->script = {retry, retry, retry};
  auto changed = finalizer().Finalize(&background_, request());
  ASSERT_FALSE(changed);
  expectRuntimeError(changed.error(), "finalize_capture_changed", true);
  EXPECT_EQ(capturer_->calls.size(), 3U);

  // One scripted answer is enough because this disposition ends the run at once; another attempt
  // would get a normal capture and publish. Its keys appear in the error text joined by a comma.
  capturer_->script = {om::FinalizeCaptureResult{std::string(om::FinalizeNeedsFullRefetch), std::nullopt,
                                                 {rt::Key(rt::kMsg1), rt::Key(rt::kMsg2)}}};
  auto refetch = finalizer().Finalize(&background_, request());
  ASSERT_FALSE(refetch);
  expectRuntimeError(refetch.error(), "finalize_needs_full_refetch", true);
  EXPECT_EQ(refetch.error().Text(), "finalize_needs_full_refetch: Finalize requires fresh objects for: "
                                    "message/qk/a1/20240501, message/qk/a1/20240502");

  // The disposition claims success but carries no capture. That is a broken contract of the
  // capturer, reported as an invalid object contract and not as a retryable runtime error.
  capturer_->script = {om::FinalizeCaptureResult{std::string(om::FinalizeCaptured), std::nullopt, {}}};
  auto nil = finalizer().Finalize(&background_, request());
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "invalid object contract: successful Finalize capture is nil");

  capturer_->script = {om::FinalizeCaptureResult{"Sideways", std::nullopt, {}}};
  auto unknown = finalizer().Finalize(&background_, request());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "invalid object contract: unknown Finalize capture disposition \"Sideways\"");
  // One check at the end covers all four failures, since none of them may leave a manifest behind.
  EXPECT_FALSE(published());
}

// A long plan's evidence is read side by side: the first item in plan order
// that has none, or a broken one, decides the error.
TEST_F(AnalysisFinalizerTest, LongPlanEvidenceIsJudgedInPlanOrder) {
  // The conversation is item 0 and the message for day n is item n, so the indexes used below are
  // also days of April: item 13 is 20240413.
  AnalysisPlan plan{1, "req-long", {rt::Item(rt::kConv, rt::kConvStart, rt::kConvEnd)}};
  for (int day = 1; day <= 24; ++day) {
    const std::string key = fmt::format("message/qk/a1/202404{:02}", day);
    const std::string start = fmt::format("2024-04-{:02}T00:00:00+08:00", day);
    const std::string end = fmt::format("2024-04-{:02}T00:00:00+08:00", day + 1);
    plan.Items.push_back(rt::Item(key, start, end, rt::kConv));
  }
  auto sealed = plans_.Seal(plan);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  auto binding = plans_.BindSucceededCheckpoints(*sealed);
  ASSERT_TRUE(binding) << binding.error().Text();
  for (const AnalysisPlanItem& item : plan.Items) ASSERT_TRUE(binding->CommitSucceeded(item.LogicalKey));
  const auto evidencePath = [&](std::size_t i) {
    return dir_ + "/store/" + SucceededCheckpointRelativePath("req-long", plan.Items[i].LogicalKey).value();
  };
  // The reuse requests are still those of the three-item plan. That does not matter here, because
  // both runs must fail on evidence before any request is used.
  AnalysisFinalizeRequest input = request();
  input.SealedPlan = *sealed;
  input.SucceededCheckpoints = *binding;

  // Two faults at once: item 21 has no evidence and item 13 has evidence that does not decode.
  // Item 13 comes first in the plan, so the result must be "invalid" whichever read finishes
  // first.
  fs::remove(evidencePath(21));
  std::ofstream(evidencePath(13), std::ios::trunc) << "{\"schemaVersion\":1}";
  auto broken = finalizer().Finalize(&background_, input);
  ASSERT_FALSE(broken);
  expectRuntimeError(broken.error(), "finalize_succeeded_checkpoint_invalid", false);
  EXPECT_NE(broken.error().Text().find(plan.Items[13].LogicalKey.String()), std::string::npos) << broken.error().Text();

  // Now item 9 is missing while 13 and 21 are still bad. The verdict moves to "missing" and
  // becomes retryable, which shows that position decides and not the kind of fault.
  fs::remove(evidencePath(9));
  auto missing = finalizer().Finalize(&background_, input);
  ASSERT_FALSE(missing);
  expectRuntimeError(missing.error(), "finalize_succeeded_checkpoint_missing", true);
  EXPECT_NE(missing.error().Text().find(plan.Items[9].LogicalKey.String()), std::string::npos) << missing.error().Text();
  EXPECT_TRUE(capturer_->calls.empty());
}

TEST_F(AnalysisFinalizerTest, StaleMessageProjectionIsRecapturedWithTheCapturedConversationIds) {
  commitEvidence();
  AnalysisFinalizeRequest input = request();
  // Covers two forms of staleness: an outdated id list for the first message and no list at all
  // for the second. Both must be brought in line with the captured conversation.
  for (om::ReuseRequest& r : input.ReuseRequests) {
    if (r.LogicalKey.String() == rt::kMsg1) r.ExpectedConversationIDs = {"A"};  // conversation gained "B"
    if (r.LogicalKey.String() == rt::kMsg2) r.ExpectedConversationIDs.reset();  // no projection yet
  }
  auto done = finalizer().Finalize(&background_, input);
  ASSERT_TRUE(done) << done.error().Text();
  // The first capture uses the requests as given. Deriving from its conversation yields "A" and
  // "B", which differs, so a second capture follows; deriving again changes nothing and the loop
  // ends.
  ASSERT_EQ(capturer_->calls.size(), 2U);
  for (const om::ReuseRequest& r : capturer_->calls[1]) {
    // The conversation request has no expected ids of its own to compare.
    if (r.LogicalKey.ObjectKind() != oc::ObjectKindMessage) continue;
    EXPECT_EQ(r.ExpectedConversationIDs, (std::vector<std::string>{"A", "B"})) << r.LogicalKey.String();
  }
}

// Both days depend on one Conversation object, read once: each day is still
// judged against it, and its own failure names the first day in plan order.
TEST_F(AnalysisFinalizerTest, MessageOfAConversationOutsideTheSnapshotIsRefused) {
  struct Case {
    std::string_view key;
    std::string records;
    // Only the start of the error is compared, as the last case ends where the text of the
    // underlying decoding error begins.
    std::string text;
  } cases[] = {
      {rt::kMsg1, R"([{"conversationId":"Z"}])",
       "invalid object contract: captured Message \"message/qk/a1/20240501\" references conversationId \"Z\" "
       "absent from Conversation dependency"},
      {rt::kMsg2, R"([{"conversationId":"B"},{"conversationId":"Z"}])",
       "invalid object contract: captured Message \"message/qk/a1/20240502\" references conversationId \"Z\" "
       "absent from Conversation dependency"},
      {rt::kConv, R"([{"conversationId":"A"},{"conversationId":7}])",
       "invalid object contract: derive Message dependency \"message/qk/a1/20240501\": "},
  };
  commitEvidence();
  // A copy of the intact objects, put back before each case so that one case's damage cannot cause
  // the next one's error.
  const auto original = capturer_->objects;
  for (const Case& c : cases) {
    capturer_->objects = original;
    // Swaps one object. In the second case "B" is known and only "Z" is not, so every record has
    // to be checked, not just the first. In the third the conversation itself has a numeric id,
    // and the error names the first message that depends on it.
    capturer_->objects[std::string(c.key)] = rt::ObjectBytes(c.key, c.records);
    auto done = finalizer().Finalize(&background_, request());
    ASSERT_FALSE(done) << c.key;
    EXPECT_EQ(done.error().Text().substr(0, c.text.size()), c.text) << c.key;
    EXPECT_FALSE(published()) << c.key;
  }
}

// What the capture decoded of an object is read in place of its bytes.
TEST_F(AnalysisFinalizerTest, TheCapturesProofStandsInForDecodingAgain) {
  commitEvidence();
  const auto proof = [](std::string_view key, std::string_view start, std::string_view end,
                        std::set<std::string> ids) {
    // The coverage is built from the key and the window passed in, so the proof differs from the
    // stored object only in its conversation ids.
    const oc::LogicalKey k = rt::Key(key);
    return om::FinalizeCapturedProof{
        oc::ObjectCoverage{k, std::string(k.ObjectKind()), k.Scope(), {std::string(start), std::string(end)}},
        std::move(ids)};
  };
  // The bytes hold "A" and "B"; the proof only "A".
  capturer_->objects[std::string(rt::kMsg2)] = rt::ObjectBytes(rt::kMsg2, R"([{"conversationId":"B"}])");
  // If the conversation's bytes were read, "B" would be found and the run would pass. The refusal
  // of the second message can only come from the proof.
  capturer_->proofs[std::string(rt::kConv)] = proof(rt::kConv, rt::kConvStart, rt::kConvEnd, {"A"});
  auto conversation = finalizer().Finalize(&background_, request());
  ASSERT_FALSE(conversation);
  EXPECT_EQ(conversation.error().Text(), "invalid object contract: captured Message \"message/qk/a1/20240502\" "
                                         "references conversationId \"B\" absent from Conversation dependency");

  // The bytes hold "A"; the proof "Z".
  capturer_->proofs.clear();
  // The conversation is read from its bytes again, so the second message's "B" is accepted and the
  // first message's proof alone causes the failure.
  capturer_->proofs[std::string(rt::kMsg1)] = proof(rt::kMsg1, rt::kMsg1Start, rt::kMsg1End, {"Z"});
  auto message = finalizer().Finalize(&background_, request());
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().Text(), "invalid object contract: captured Message \"message/qk/a1/20240501\" "
                                    "references conversationId \"Z\" absent from Conversation dependency");
  EXPECT_FALSE(published());
}

TEST_F(AnalysisFinalizerTest, ArtifactsComeFromTheListOrTheBuilderNotBoth) {
  commitEvidence();
  int builds = 0;
  AnalysisFinalizeRequest both = request();
  // Counts its calls, so the test can tell a refusal made before building from one made after.
  both.BuildArtifacts = [&](const om::FinalizeCapture&) {
    ++builds;
    return std::expected<std::vector<DatasetManifestArtifact>, errors::Error>(rt::Artifacts());
  };
  auto refused = finalizer().Finalize(&background_, both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid object contract: Finalize must use either Artifacts or BuildArtifacts");
  EXPECT_EQ(builds, 0);

  AnalysisFinalizeRequest built = request();
  built.Artifacts.clear();
  std::size_t seenItems = 0;
  // The builder receives the capture itself, here with all three objects, and can work from the
  // same bytes the manifest describes.
  built.BuildArtifacts = [&](const om::FinalizeCapture& capture) {
    seenItems = capture.Items.size();
    return std::expected<std::vector<DatasetManifestArtifact>, errors::Error>(rt::Artifacts("2"));
  };
  auto done = finalizer().Finalize(&background_, built);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(seenItems, 3U);
  EXPECT_EQ(done->Manifest.Artifacts.size(), 2U);

  AnalysisFinalizeRequest failing = request();
  failing.Artifacts.clear();
  const errors::Error builderError = errors::New("render failed");
  failing.BuildArtifacts = [&](const om::FinalizeCapture&) {
    return std::expected<std::vector<DatasetManifestArtifact>, errors::Error>(std::unexpected(builderError));
  };
  auto failed = finalizer().Finalize(&background_, failing);
  ASSERT_FALSE(failed);
  // The builder's error must come back as the same value, without wrapping, so callers can still
  // recognise it.
  EXPECT_TRUE(failed.error().SameValue(builderError));
}

TEST_F(AnalysisFinalizerTest, PreconditionsComeFirst) {
  // Evidence is complete, so a failure below cannot be blamed on a missing checkpoint.
  commitEvidence();
  auto noCommitter = NewAnalysisFinalizer(nullptr).WithObjectStore(capturer_).Finalize(&background_, request());
  ASSERT_FALSE(noCommitter);
  EXPECT_EQ(noCommitter.error().Text(), "invalid download runtime object: Finalizer backend is required");
  auto noCapturer = NewAnalysisFinalizer(publisher_).Finalize(&background_, request());
  ASSERT_FALSE(noCapturer);
  EXPECT_TRUE(oc::HasErrorKind(noCapturer.error(), ErrInvalidDownloadRuntimeObject()));

  auto noContext = finalizer().Finalize(nullptr, request());
  ASSERT_FALSE(noContext);
  EXPECT_EQ(noContext.error().Text(), "invalid object contract: context is required");

  std::stop_source stop;
  stop.request_stop();
  // Stop was requested before this context was made, so it has already ended when Finalize is
  // called.
  const ctx::Context ended = background_.WithStopToken(stop.get_token());
  auto canceled = finalizer().Finalize(&ended, request());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), errors::Condition::Canceled));

  AnalysisFinalizeRequest badMode = request();
  badMode.RuntimeMode = "legacy";
  EXPECT_FALSE(finalizer().Finalize(&background_, badMode));
  // One check for all five calls: none of them may reach the capturer.
  EXPECT_TRUE(capturer_->calls.empty());
}

// Calls the derivation directly with a plan, requests and a capture; it needs no store, evidence
// or publisher, hence no fixture.
TEST(DeriveFinalizeRequestsTest, RequestsMustMatchThePlanAndTheCapture) {
  const AnalysisPlan plan = rt::Plan();
  std::vector<om::ReuseRequest> requests;
  for (const AnalysisPlanItem& item : plan.Items) {
    // The conversation request gets ids here too, yet Changed stays false below: only requests
    // that depend on a conversation are compared with it.
    requests.push_back({item.LogicalKey, item.RequiredCoverage(), std::vector<std::string>{"A", "B"}});
  }
  const om::FinalizeCapture full = rt::Capture(rt::Objects());
  auto stable = deriveFinalizeRequests(plan, requests, &full, {});
  ASSERT_TRUE(stable) << stable.error().Text();
  EXPECT_FALSE(stable->Changed);

  std::vector<om::ReuseRequest> duplicated = requests;
  // Repeats the first message in place of the second. The count is still three, so a size check
  // alone would let this through.
  duplicated[2] = duplicated[1];
  std::vector<om::ReuseRequest> short_ = requests;
  short_.pop_back();
  std::map<std::string, std::string> messagesOnly = rt::Objects();
  messagesOnly.erase(std::string(rt::kConv));
  const om::FinalizeCapture noConversation = rt::Capture(messagesOnly);
  const om::FinalizeCapture noMessage = rt::Capture(rt::Objects({rt::kMsg2}));
  struct Case {
    std::string name;
    // Points at the local vectors above, which must outlive the table; the capture pointer may be
    // null, as in the first case.
    const std::vector<om::ReuseRequest>* requests;
    const om::FinalizeCapture* capture;
    std::set<std::string> skipped;
    std::string text;
  };
  // In "skipped yet requested" the counts agree: the conversation and first message are requested,
  // and one skip leaves two executable items. Only the comparison by key shows that the second
  // message is absent.
  const std::vector<Case> cases = {
      {"no capture", &requests, nullptr, {}, "Finalize capture is required"},
      {"duplicate", &duplicated, &full, {}, "duplicate Finalize request \"message/qk/a1/20240501\""},
      {"too few", &short_, &full, {},
       "Finalize requests must exactly cover the executable StagePlan items (2 requests, 3 expected)"},
      {"skipped yet requested", &short_, &full, {std::string(rt::kMsg1)},
       "Finalize request omits \"message/qk/a1/20240502\""},
      {"conversation not captured", &requests, &noConversation, {},
       "captured Conversation dependency \"conversation/qk/a1/20240424_20240502\" is missing"},
      {"message not captured", &requests, &noMessage, {},
       "captured Message object \"message/qk/a1/20240501\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto derived = deriveFinalizeRequests(plan, *c.requests, c.capture, c.skipped);
    ASSERT_FALSE(derived);
    EXPECT_EQ(derived.error().Text(), "invalid object contract: " + c.text);
  }
}

}  // namespace
}  // namespace sellbox::jobruntime
