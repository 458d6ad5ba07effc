// The analysis finaliser: the last step of an analysis download. It proves
// from the worker's succeeded checkpoints that every executable item of the
// sealed plan succeeded for exactly this plan, captures the final bytes of
// the plan's objects in one consistent snapshot (re-capturing, at most three
// times, until the message requests follow the captured conversations),
// builds the dataset manifest over that snapshot and the artifacts, and
// publishes the ready dataset.
//
// It returns status "ready" (no skipped key) or "partial_ready"; every other
// outcome is an error, and nothing is published unless every check passed.
// Evidence and capture failures are RuntimeError values (FindRuntimeError)
// whose retryable flag says whether a later attempt can succeed.
//
// Thread safety: an AnalysisFinalizer never changes after construction and
// keeps no state; it takes no lock (publication is serialised by the ready
// lock).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/dataset_manifest.hpp"
#include "objectmodel/finalize_capture.hpp"
#include "objectmodel/interfaces.hpp"
#include "objectmodel/reuse.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "jobruntime/succeeded_checkpoint.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

// RuntimeError codes of the finaliser.
inline constexpr std::string_view kCodeFinalizeSucceededCheckpointMissing = "finalize_succeeded_checkpoint_missing";
inline constexpr std::string_view kCodeFinalizeSucceededCheckpointInvalid = "finalize_succeeded_checkpoint_invalid";
inline constexpr std::string_view kCodeFinalizeNeedsFullRefetch = "finalize_needs_full_refetch";
inline constexpr std::string_view kCodeFinalizeCaptureChanged = "finalize_capture_changed";

inline constexpr int kFinalizeCaptureAttempts = 3;

// Builds the ready artifacts from the captured objects (receives a copy).
using BuildArtifactsFunc = std::function<std::expected<std::vector<DatasetManifestArtifact>, errors::Error>(
    const objectmodel::FinalizeCapture& capture)>;

struct AnalysisFinalizeRequest {
  std::string RunID;  // trimmed into the result
  jobruntime::RuntimeMode RuntimeMode;
  SealedAnalysisPlan SealedPlan;
  // Where the worker's success evidence is read; required.
  std::optional<AnalysisPlanCheckpointBinding> SucceededCheckpoints;
  // One per plan item: key, required coverage and, for message items, the
  // expected conversation ids.
  std::vector<objectmodel::ReuseRequest> ReuseRequests;
  // Either the artifacts, or a builder of them; not both.
  std::vector<DatasetManifestArtifact> Artifacts;
  BuildArtifactsFunc BuildArtifacts;
  // Logical-key texts of plan items without an object (their work items
  // failed in a stage that ended partial_ready).
  std::set<std::string> SkippedKeys;
};

struct AnalysisFinalizeResult {
  DownloadResult Result;
  DatasetManifest Manifest;  // as published
};

class AnalysisFinalizer {
 public:
  // Without collaborators: Finalize fails with "Finalizer backend is required".
  AnalysisFinalizer() = default;

  // A copy whose object capturer is `capturer`.
  [[nodiscard]] AnalysisFinalizer WithObjectStore(std::shared_ptr<const objectmodel::ObjectCapturer> capturer) const;

  // Fails, in order: a missing collaborator (ErrInvalidDownloadRuntimeObject);
  // no context ("context is required", ErrInvalidObjectContract) or an ended
  // one (its error); an invalid runtime mode; the evidence checks (no
  // binding; ErrAnalysisPlanBindingMismatch; finalize_succeeded_checkpoint_*);
  // the capture (finalize_needs_full_refetch, finalize_capture_changed, the
  // capturer's and the request derivation's errors); both Artifacts and
  // BuildArtifacts; the builder's, manifest build's and publisher's errors.
  [[nodiscard]] std::expected<AnalysisFinalizeResult, errors::Error> Finalize(
      const ctx::Context* context, const AnalysisFinalizeRequest& request) const;
  // The same with a context that never ends.
  [[nodiscard]] std::expected<AnalysisFinalizeResult, errors::Error> Finalize(
      const AnalysisFinalizeRequest& request) const;

 private:
  friend AnalysisFinalizer NewAnalysisFinalizer(std::shared_ptr<const ReadyCommitter> committer);

  std::shared_ptr<const objectmodel::ObjectCapturer> capturer_;
  std::shared_ptr<const ReadyCommitter> committer_;
};

// A finaliser that publishes through `committer`; set the capturer with
// WithObjectStore.
[[nodiscard]] AnalysisFinalizer NewAnalysisFinalizer(std::shared_ptr<const ReadyCommitter> committer);

// --- steps, exposed for their own tests ---

// The binding must be present and for this plan (request id, checksum and
// keys); then each non-skipped item's evidence is read in plan order.
[[nodiscard]] std::expected<void, errors::Error> validateSucceededCheckpointEvidence(
    const std::optional<AnalysisPlanCheckpointBinding>& binding, const SealedAnalysisPlan& sealed,
    const std::set<std::string>& skippedKeys);

struct DerivedFinalizeRequests {
  std::vector<objectmodel::ReuseRequest> Requests;
  bool Changed = false;
};

// The requests with each dependent message request's coverage and expected
// conversation ids taken from the conversation snapshot actually captured;
// Changed tells whether any differed. Contract failures wrap
// ErrInvalidObjectContract.
[[nodiscard]] std::expected<DerivedFinalizeRequests, errors::Error> deriveFinalizeRequests(
    const AnalysisPlan& plan, const std::vector<objectmodel::ReuseRequest>& requests,
    const objectmodel::FinalizeCapture* capture, const std::set<std::string>& skippedKeys);

}  // namespace sellbox::jobruntime
