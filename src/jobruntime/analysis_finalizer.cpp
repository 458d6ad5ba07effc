// The last step of an analysis download: prove from the succeeded checkpoints that every executable plan item
// succeeded for this plan, capture the objects in one snapshot, build the dataset manifest and publish it ready.
// The capture is retaken, at most three times, until the message requests agree with the conversations it holds;
// nothing is published unless every check passed.
#include "jobruntime/analysis_finalizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "ctx/run_each.hpp"
#include "objectstore/durable_root.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/objects.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectstore/publisher.hpp"
#include "objectstore/storage.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::jobruntime {
namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// For broken rules between plan, requests, capture and artifacts. It takes only a text, whereas
// afRuntimeFail adds a code and says whether a retry makes sense.
std::unexpected<errors::Error> afFail(std::string_view detail) { return std::unexpected(oc::ContractError(detail)); }

// Retry::Yes is used where the state may still change, such as evidence not yet written or objects
// that moved during the capture, and Retry::No for evidence that exists but cannot be validated.
std::unexpected<errors::Error> afRuntimeFail(std::string_view code, std::string message, om::Retry retry) {
  return std::unexpected(
      om::RuntimeErrorValue(om::RuntimeError{std::string(code), std::move(message), retry == om::Retry::Yes}));
}

bool afCoverageEqual(const oc::ObjectCoverage& a, const oc::ObjectCoverage& b) {
  return a.LogicalKey == b.LogicalKey && a.Kind == b.Kind && a.Scope == b.Scope && a.Window == b.Window;
}

// Repeats the capture until it agrees with the requests it was judged by. deriveFinalizeRequests
// works out which coverage and conversation ids the capture really implies; if the requests
// already said so, the capture is returned, otherwise the derived requests drive the next attempt.
// For example, a request expects {c1} but the captured Conversation holds {c1, c2}: the first
// capture is dropped, the second is asked for with {c1, c2} and is kept if it implies the same
// again.
std::expected<om::FinalizeCapture, errors::Error> afCaptureFinalizeState(
    const ctx::Context* context, const om::ObjectCapturer& capturer, const AnalysisPlan& plan,
    const std::vector<om::ReuseRequest>& requests, const std::set<std::string>& skippedKeys) {
  // Skipped keys have to go first, since deriveFinalizeRequests wants exactly one request for each
  // item that is not skipped.
  std::vector<om::ReuseRequest> current;
  current.reserve(requests.size());
  for (const om::ReuseRequest& request : requests) {
    if (!skippedKeys.contains(request.LogicalKey.String())) current.push_back(request);
  }
  for (int attempt = 0; attempt < kFinalizeCaptureAttempts; ++attempt) {
    SELLBOX_ASSIGN_OR_RETURN(om::FinalizeCaptureResult result, capturer.CaptureContext(context, current));
    if (result.Disposition == om::FinalizeCaptured) {
      if (!result.Capture) return afFail("successful Finalize capture is nil");
      SELLBOX_ASSIGN_OR_RETURN(DerivedFinalizeRequests derived,
                               deriveFinalizeRequests(plan, current, &*result.Capture, skippedKeys));
      if (!derived.Changed) return std::move(*result.Capture);
      // The capture was judged against stale conversation projections; take
      // it again with the ones it actually holds.
      current = std::move(derived.Requests);
      continue;
    }
    // Tries again with the same requests; this uses up one of the attempts like any other.
    if (result.Disposition == om::FinalizeRetryCapture) continue;
    // Ends the loop at once instead of using up the attempts. All the keys concerned are named in
    // one message, so that they can be fetched again together.
    if (result.Disposition == om::FinalizeNeedsFullRefetch) {
      std::string keys;
      for (const oc::LogicalKey& key : result.NeedsFullRefetchKeys) {
        if (!keys.empty()) keys += ", ";
        keys += key.String();
      }
      return afRuntimeFail(kCodeFinalizeNeedsFullRefetch, "Finalize requires fresh objects for: " + keys,
                           om::Retry::Yes);
    }
    return afFail("unknown Finalize capture disposition " + QuoteText(result.Disposition));
  }
  // Reached when the attempts run out, either because the capturer kept asking for a retry or
  // because each capture implied other requests than those it was given.
  return afRuntimeFail(kCodeFinalizeCaptureChanged, "Finalize object generations changed during bounded capture",
                       om::Retry::Yes);
}

// The conversation ids the capture took from its objects are read again only
// for a Message item that projects a Conversation's, and for that
// Conversation: the others are dropped before the artifacts are built, as
// they are held for every conversation of the request.
void afDropUnusedConversationIDs(const AnalysisPlan& plan, om::FinalizeCapture& capture) {
  std::set<std::string, std::less<>> used;
  for (const AnalysisPlanItem& item : plan.Items) {
    if (item.LogicalKey.ObjectKind() != oc::ObjectKindMessage || !item.ExpectedConversationIDsFromLogicalKey) continue;
    used.insert(item.LogicalKey.String());
    used.insert(item.ExpectedConversationIDsFromLogicalKey->String());
  }
  for (auto& [key, proof] : capture.Decoded) {
    // Swapping with an empty temporary releases the set's memory, which clear() need not do in
    // every container. The proof itself stays in Decoded, so a later reader of a dropped key finds
    // an empty set, not an error.
    if (!used.contains(key)) std::set<std::string>().swap(proof.ConversationIDs);
  }
}

// Evidence files read at once: one reader for every eight items, up to four.
constexpr std::size_t kAfEvidenceReaders = 4;
// By this rule 16 items get two readers, and 32 or more get four.
constexpr std::size_t kAfEvidencePerReader = 8;

}  // namespace

// Goes from cheap checks to costly ones: the binding exists, it belongs to this request and plan,
// it admits the plan's keys, and only then are files read. What the evidence says is not used
// further here; it counts that ReadSucceeded could return it.
std::expected<void, errors::Error> validateSucceededCheckpointEvidence(
    const std::optional<AnalysisPlanCheckpointBinding>& binding, const SealedAnalysisPlan& sealed,
    const std::set<std::string>& skippedKeys) {
  if (!binding) return afFail("SucceededCheckpoint binding is required");
  // Both must match, so evidence bound to the same request but to another plan checksum is
  // refused.
  if (binding->AnalysisRequestID() != sealed.AnalysisRequestID() ||
      binding->StagePlanChecksum() != sealed.Checksum()) {
    return std::unexpected(ErrAnalysisPlanBindingMismatch());
  }
  const AnalysisPlan plan = sealed.Plan();
  // The binding admits exactly the keys of the plan it was made for, so
  // every plan key being admitted means the key sets agree.
  for (const AnalysisPlanItem& item : plan.Items) SELLBOX_TRY(binding->validateKey(item.LogicalKey));
  // Holds pointers into plan.Items, so plan must stay alive and unchanged until the last loop is
  // done. Skipped items need no evidence, though their keys had to pass the check above.
  std::vector<const AnalysisPlanItem*> read;
  for (const AnalysisPlanItem& item : plan.Items) {
    if (!skippedKeys.contains(item.LogicalKey.String())) read.push_back(&item);
  }
  // One small file per item: read side by side, judged in plan order.
  std::vector<std::optional<std::expected<SucceededCheckpoint, errors::Error>>> evidences(read.size());
  // The vector has its full size beforehand and each call writes only its own slot, so the readers
  // share no element. Failures are stored rather than acted on, which keeps the reported error
  // independent of which read ends first.
  ctx::RunEach(read.size(), kAfEvidenceReaders, kAfEvidencePerReader,
               [&](std::size_t i) { evidences[i] = binding->ReadSucceeded(read[i]->LogicalKey); });
  for (std::size_t i = 0; i < read.size(); ++i) {
    const std::string& key = read[i]->LogicalKey.String();
    // Dereferencing the optional relies on RunEach having filled the slot of each index before it
    // returned.
    const auto& evidence = *evidences[i];
    if (evidence) continue;
    // Evidence that does not exist may still be written by a Worker, so the caller may retry. Any
    // other error means that it is there but not usable, and is final. The first failing item in
    // plan order decides which of the two is reported.
    if (errors::Is(evidence.error(), errors::Condition::NotExist)) {
      return afRuntimeFail(kCodeFinalizeSucceededCheckpointMissing,
                           "Finalize is waiting for Worker success evidence for " + key, om::Retry::Yes);
    }
    return afRuntimeFail(kCodeFinalizeSucceededCheckpointInvalid,
                         "Finalize cannot validate Worker success evidence for " + key, om::Retry::No);
  }
  return {};
}

// What a Message item needs of the Conversation object it depends on.
struct AfDependency {
  oc::ObjectCoverage Coverage;
  // Carries its own error, apart from a failure to read the object: the coverage remains usable,
  // and the caller derives the Message coverage before it looks at this.
  std::expected<std::set<std::string>, errors::Error> ConversationIDs;
};

// The capture's proof of the object stands in for decoding it again; an
// object without one (a capture put together otherwise) is read again and
// decoded here.
std::expected<AfDependency, errors::Error> afReadDependency(const om::FinalizeCapture& capture,
                                                            const om::FinalizeCapturedObject& object,
                                                            const oc::ResourceLimits& limits) {
  if (const om::FinalizeCapturedProof* proof = capture.ProofOf(object.LogicalKey)) {
    return AfDependency{proof->Coverage, proof->ConversationIDs};
  }
  SELLBOX_ASSIGN_OR_RETURN(std::string bytes, capture.ReadVerified(object));
  SELLBOX_ASSIGN_OR_RETURN(oc::ConversationObject conversation,
                           oc::DecodePersistedConversationObjectWithLimits(bytes, object.LogicalKey, limits));
  AfDependency out;
  // Only the scope and the window are moved out, so the records are still whole for the next step.
  out.Coverage = oc::ObjectCoverage{object.LogicalKey, std::string(oc::ObjectKindConversation),
                                    std::move(conversation.Scope), std::move(conversation.Window)};
  out.ConversationIDs = latestObjectConversationIDs(conversation.Records);
  return out;
}

// For each Message item that depends on a Conversation, replaces the coverage and the expected ids
// in its request with those the capture implies, and sets Changed if any of them was different. On
// the way it proves that the requests cover the executable items exactly and that no Message
// refers to a conversation its dependency lacks. Requests of other items pass through as given.
std::expected<DerivedFinalizeRequests, errors::Error> deriveFinalizeRequests(
    const AnalysisPlan& plan, const std::vector<om::ReuseRequest>& requests, const om::FinalizeCapture* capture,
    const std::set<std::string>& skippedKeys) {
  if (capture == nullptr) return afFail("Finalize capture is required");
  DerivedFinalizeRequests out;
  out.Requests = requests;
  std::map<std::string, std::size_t, std::less<>> byKey;
  for (std::size_t i = 0; i < out.Requests.size(); ++i) {
    const std::string& key = out.Requests[i].LogicalKey.String();
    if (!byKey.emplace(key, i).second) return afFail("duplicate Finalize request " + QuoteText(key));
  }
  std::map<std::string, const om::FinalizeCapturedObject*, std::less<>> captured;
  // The map points into the capture's items and copies none of them, so it is valid only as long
  // as the capture is.
  for (const om::FinalizeCapturedObject& object : capture->Items) captured.emplace(object.LogicalKey.String(), &object);

  // Together with unique request keys and the lookup in the loop below, this count proves an exact
  // cover: with 10 items and 2 skipped, 8 distinct requests that include all 8 executable keys
  // leave no room for a stray one. The subtraction is signed so that more skipped keys than items
  // gives a negative number instead of wrapping round to a huge one.
  const auto expected =
      static_cast<std::int64_t>(plan.Items.size()) - static_cast<std::int64_t>(skippedKeys.size());
  if (static_cast<std::int64_t>(out.Requests.size()) != expected) {
    return afFail(fmt::format(
        "Finalize requests must exactly cover the executable StagePlan items ({} requests, {} expected)",
        out.Requests.size(), expected));
  }

  const oc::ResourceLimits limits = oc::HardResourceLimits();
  std::map<std::string, std::expected<AfDependency, errors::Error>, std::less<>> dependencies;
  for (const AnalysisPlanItem& item : plan.Items) {
    const std::string& key = item.LogicalKey.String();
    if (skippedKeys.contains(key)) continue;
    auto found = byKey.find(key);
    if (found == byKey.end()) return afFail("Finalize request omits " + QuoteText(key));
    // Other items have nothing to derive; for them it is enough that a request exists.
    if (item.LogicalKey.ObjectKind() != oc::ObjectKindMessage || !item.ExpectedConversationIDsFromLogicalKey) continue;
    const oc::LogicalKey& dependency = *item.ExpectedConversationIDsFromLogicalKey;

    auto conversationObject = captured.find(dependency.String());
    if (conversationObject == captured.end()) {
      return afFail("captured Conversation dependency " + QuoteText(dependency.String()) + " is missing");
    }
    auto messageObject = captured.find(key);
    if (messageObject == captured.end()) return afFail("captured Message object " + QuoteText(key) + " is missing");

    // Every day of an account depends on the same Conversation object: it
    // is read once, and each of its Message items is judged against that.
    auto known = dependencies.find(dependency.String());
    if (known == dependencies.end()) {
      known = dependencies.emplace(dependency.String(), afReadDependency(*capture, *conversationObject->second, limits)).first;
    }
    if (!known->second) {
      return afFail(fmt::format("derive Message dependency {}: {}", QuoteText(key), known->second.error().Text()));
    }
    const AfDependency& conversation = *known->second;
    // Starts from the coverage the plan requires, not from the one in the request, which may
    // already hold the result of an earlier attempt.
    auto effective = oc::DeriveEffectiveMessageCoverage(item.RequiredCoverage(), conversation.Coverage);
    if (!effective) {
      return afFail(fmt::format("derive Message coverage {}: {}", QuoteText(key), effective.error().Text()));
    }
    const auto& conversationIDs = conversation.ConversationIDs;
    if (!conversationIDs) {
      return afFail(fmt::format("derive Message dependency {}: {}", QuoteText(key), conversationIDs.error().Text()));
    }

    // Points either at the ids in the capture's proof, without a copy, or at decodedIDs. The set
    // is declared out here so that the pointer outlives the branch that fills it.
    std::set<std::string> decodedIDs;
    const std::set<std::string>* messageIDs = nullptr;
    if (const om::FinalizeCapturedProof* proof = capture->ProofOf(item.LogicalKey)) {
      messageIDs = &proof->ConversationIDs;
    } else {
      auto bytes = capture->ReadVerified(*messageObject->second);
      if (!bytes) {
        return afFail(fmt::format("read captured Message {}: {}", QuoteText(key), bytes.error().Text()));
      }
      auto message = oc::DecodePersistedMessageObjectWithLimits(*bytes, item.LogicalKey, limits);
      if (!message) {
        return afFail(fmt::format("decode captured Message {}: {}", QuoteText(key), message.error().Text()));
      }
      auto ids = latestObjectConversationIDs(message->Records);
      if (!ids) {
        return afFail(fmt::format("derive Message conversationIds {}: {}", QuoteText(key), ids.error().Text()));
      }
      decodedIDs = std::move(*ids);
      messageIDs = &decodedIDs;
    }
    // The check goes one way only: with {c1, c2} in the Conversation, a Message that refers to c1
    // alone passes and one that refers to c3 fails. A Message without any ids passes as well.
    for (const std::string& id : *messageIDs) {
      if (!conversationIDs->contains(id)) {
        return afFail(fmt::format("captured Message {} references conversationId {} absent from Conversation "
                                  "dependency",
                                  QuoteText(key), QuoteText(id)));
      }
    }

    // Refers to the copy in out.Requests, so the caller's own list is not altered.
    om::ReuseRequest& request = out.Requests[found->second];
    // std::set iterates in ascending byte order.
    std::vector<std::string> derivedIDs(conversationIDs->begin(), conversationIDs->end());
    // Must be compared before the assignments further down, which overwrite the request and move
    // the derived values away.
    bool differs = !afCoverageEqual(request.RequiredCoverage, *effective);
    if (!request.ExpectedConversationIDs) {
      // No projection at all is not the projection of an empty conversation set.
      differs = true;
    } else {
      // Sorted in a copy, so that {c2, c1} does not count as different from {c1, c2}. Repeats are
      // not removed: {c1, c1} still differs from {c1}.
      std::vector<std::string> given = *request.ExpectedConversationIDs;
      std::sort(given.begin(), given.end());
      if (given != derivedIDs) differs = true;
    }
    // Written back even if nothing differs, which also leaves the ids in sorted order.
    request.RequiredCoverage = std::move(*effective);
    request.ExpectedConversationIDs = std::move(derivedIDs);
    if (differs) out.Changed = true;
  }
  return out;
}

// Returns a changed copy and leaves this finalizer as it is. NewAnalysisFinalizer sets only the
// committer, so this call is what supplies the capturer; Finalize refuses to run without either.
AnalysisFinalizer AnalysisFinalizer::WithObjectStore(std::shared_ptr<const om::ObjectCapturer> capturer) const {
  AnalysisFinalizer copy = *this;
  copy.capturer_ = std::move(capturer);
  return copy;
}

AnalysisFinalizer NewAnalysisFinalizer(std::shared_ptr<const ReadyCommitter> committer) {
  AnalysisFinalizer finalizer;
  finalizer.committer_ = std::move(committer);
  return finalizer;
}

// Checks the evidence, captures, builds the artifacts and the manifest, then commits. A failure in
// any step returns at once, so the committer is called last and only with complete results.
std::expected<AnalysisFinalizeResult, errors::Error> AnalysisFinalizer::Finalize(
    const ctx::Context* context, const AnalysisFinalizeRequest& request) const {
  if (!capturer_ || !committer_) {
    return std::unexpected(oc::WrapErrorKind(ErrInvalidDownloadRuntimeObject(), "Finalizer backend is required"));
  }
  if (context == nullptr) return afFail("context is required");
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  SELLBOX_TRY(ValidateRuntimeMode(request.RuntimeMode));

  const SealedAnalysisPlan sealed = request.SealedPlan;
  const AnalysisPlan plan = sealed.Plan();
  // Comes before the capture, so that a missing Worker result ends the call without asking the
  // capturer for anything.
  SELLBOX_TRY(validateSucceededCheckpointEvidence(request.SucceededCheckpoints, sealed, request.SkippedKeys));
  SELLBOX_ASSIGN_OR_RETURN(om::FinalizeCapture capture,
                           afCaptureFinalizeState(context, *capturer_, plan, request.ReuseRequests,
                                                  request.SkippedKeys));
  afDropUnusedConversationIDs(plan, capture);

  // Artifacts come either ready-made or from BuildArtifacts; giving both is an error. With
  // neither, the empty list goes on to BuildDatasetManifest.
  std::vector<DatasetManifestArtifact> artifacts = request.Artifacts;
  if (request.BuildArtifacts) {
    if (!artifacts.empty()) return afFail("Finalize must use either Artifacts or BuildArtifacts");
    // Handed over read-only: a copy would hold every object twice.
    SELLBOX_ASSIGN_OR_RETURN(artifacts, request.BuildArtifacts(std::as_const(capture)));
  }

  // Needs the capture through a pointer, so it has to run before the capture is emptied below.
  SELLBOX_ASSIGN_OR_RETURN(BuiltDatasetManifest built,
                           BuildDatasetManifest(sealed, &capture, artifacts, request.SkippedKeys));
  // Checked and built from; its objects need not stay beside the artifacts
  // while they are written.
  capture = om::FinalizeCapture{};
  // Capturing and building can take a while, so cancellation is checked once more at the last
  // point before anything is handed to the committer.
  if (ContextDone(*context)) return std::unexpected(ContextError(*context));
  SELLBOX_ASSIGN_OR_RETURN(ReadyPublishResult published, committer_->PublishContext(context, built, artifacts));

  AnalysisFinalizeResult out;
  out.Result.SchemaVersion = std::string(kDownloadResultSchemaVersion);
  // A single skipped key is enough to make the result partially ready.
  out.Result.Status = std::string(request.SkippedKeys.empty() ? RuntimeStatusReady : RuntimeStatusPartialReady);
  out.Result.AnalysisRequestID = sealed.AnalysisRequestID();
  out.Result.RunID = strutil::Trim(request.RunID);
  out.Result.ReadyManifestRef = std::move(published.ManifestRelativePath);
  out.Result.ReadyToken = std::move(published.ManifestChecksum);
  out.Result.RuntimeMode = request.RuntimeMode;
  // Moved only now, because the committer above still needed the built manifest whole.
  out.Manifest = std::move(built.Manifest);
  return out;
}

std::expected<AnalysisFinalizeResult, errors::Error> AnalysisFinalizer::Finalize(
    const AnalysisFinalizeRequest& request) const {
  // The other overload refuses a null context, so a default one is passed that lives until the
  // call returns.
  const ctx::Context background;
  return Finalize(&background, request);
}

}  // namespace sellbox::jobruntime
