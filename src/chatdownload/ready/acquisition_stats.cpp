// The acquisition statistics of a chat download: the collector that records whether each object was downloaded or
// reused, the counts taken from the captured Ready objects, and the receipt later commands read back.
// An origin only moves towards downloaded: an object once recorded as downloaded is never turned into reused,
// whichever worker reports it last; the receipt is validated before it is persisted and when it is read.
#include "chatdownload/ready/acquisition_stats.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "objectcontract/canonicaljson.hpp"
#include "strutil/strutil.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/objects.hpp"
#include "objectcontract/strict_fields.hpp"
#include "chatdownload/ready/acquisition_stats_fields.hpp"
#include "jobruntime/ready.hpp"
#include "jsonstrict/raw.hpp"
#include "chatdownload/shared/request.hpp"
#include "errors/try.hpp"

namespace sellbox::chatdownload {

namespace oc = objectcontract;
namespace om = objectmodel;

namespace {

// Counts what a finished download holds, splits the totals by where each object came from, and
// keeps the result as one JSON file per analysis request. Reports of origin first fill a
// mutex-guarded map keyed by logical key text; build then copies that map and walks the capture,
// so an object's origin must be recorded before build runs or there is no result. Message records
// are decoded one by one from raw slices of the object's text. Writing and reading a receipt share
// one run id derivation and one validator, so a receipt that fails validation is neither written
// nor returned.
std::unexpected<errors::Error> acqFail(std::string text) { return std::unexpected(errors::New(std::move(text))); }

bool acqIsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Writer and reader both derive the run id here, which is what makes them meet at the same file;
// for "req-1" that file lies under runs/req-1__analysis.
std::string acqRunID(std::string_view analysisRequestID) {
  return jobruntime::AnalysisDownloadJobID(analysisRequestID);
}

// Wrapping keeps the kind testable while the text names the request, as in "chat-analysis
// acquisition stats receipt was not found: req-1".
errors::Error acqNotFound(std::string_view analysisRequestID) {
  return oc::WrapErrorKind(ErrAcquisitionStatsReceiptNotFound(), analysisRequestID);
}

}  // namespace

const errors::Error& ErrAcquisitionStatsReceiptNotFound() {
  // Built once, on the first call, with the thread-safe initialisation of a local static; wrapping
  // and testing then refer to the same object.
  static const errors::Error kind = oc::NewErrorKind("chat-analysis acquisition stats receipt was not found");
  return kind;
}

// --- collector --------------------------------------------------------------

void AcquisitionStatsCollector::record(std::string_view logicalKey, AcquisitionOrigin origin, bool onlyIfUnknown) {
  // Since None is dropped here, the map holds no None entries: an unknown origin is simply an
  // absent key.
  if (logicalKey.empty() || origin == AcquisitionOrigin::None) return;
  std::lock_guard lock(mu_);
  auto it = origins_.find(logicalKey);
  const AcquisitionOrigin current = it == origins_.end() ? AcquisitionOrigin::None : it->second;
  // With Reused already recorded, a Downloaded report is dropped when the flag is true and
  // replaces Reused when it is false.
  if (onlyIfUnknown && current != AcquisitionOrigin::None) return;
  // Downloaded is final. Past this line the origin is unknown or Reused, and either may be
  // overwritten.
  if (current == AcquisitionOrigin::Downloaded) return;
  if (it == origins_.end()) {
    origins_.emplace(std::string(logicalKey), origin);
  } else {
    it->second = origin;
  }
}

// Takes the same non-recursive mutex as record, so it must not be called by code that already
// holds mu_.
AcquisitionOrigin AcquisitionStatsCollector::originOf(std::string_view logicalKey) const {
  std::lock_guard lock(mu_);
  auto it = origins_.find(logicalKey);
  return it == origins_.end() ? AcquisitionOrigin::None : it->second;
}

void AcquisitionStatsCollector::observeSource(const jobruntime::AnalysisPlanItem& item, AcquisitionOrigin origin) {
  record(item.LogicalKey.String(), origin, false);
}

void AcquisitionStatsCollector::observeWorkerSummary(const om::WorkerRunSummary& summary, const om::StagePlan& stagePlan) {
  std::map<std::string, std::string, std::less<>> keyByID;
  // Results carry a work item id but no key, so the plan is indexed first. The key is rebuilt to
  // match LogicalKey.String(), which build looks up: "message" and "ulvo/1001/20240501" give
  // "message/ulvo/1001/20240501". If an id occurs twice in the plan, the later entry wins.
  for (const auto& ref : stagePlan.WorkItems) keyByID[ref.WorkItemID] = ref.ObjectType + "/" + ref.LogicalKey;
  for (const auto& result : summary.Results) {
    auto it = keyByID.find(result.WorkItemID);
    // A result whose id is not in this stage's plan has no key to record under and is skipped.
    if (it == keyByID.end()) continue;
    // Reuse is tested first, so a result carrying both references counts as reused. One carrying
    // neither leaves the origin as it was.
    if (result.ReusedObject) {
      record(it->second, AcquisitionOrigin::Reused, false);
    } else if (result.CommittedObject) {
      // A commit fills an unknown origin and nothing else: an object the source reported as reused
      // stays reused even though a worker then committed it.
      record(it->second, AcquisitionOrigin::Downloaded, true);
    }
  }
}

std::optional<AcquisitionStats> AcquisitionStatsCollector::build(const om::FinalizeCapture* capture,
                                                                 std::int64_t failedCount,
                                                                 bool deferConversations) const {
  if (capture == nullptr || failedCount < 0) return std::nullopt;
  // Works on a copy so that the mutex is not held while objects are read from the store and
  // decoded; a report that arrives after the copy has no effect on this result.
  std::map<std::string, AcquisitionOrigin, std::less<>> origins;
  {
    std::lock_guard lock(mu_);
    origins = origins_;
  }
  // ReadyConversations and ReadyMessages stay zero in what build returns.
  AcquisitionStats stats;
  stats.SchemaVersion = std::string(kAcquisitionStatsSchemaV3);
  stats.FailedWorkItems = failedCount;
  for (const auto& object : capture->Items) {
    auto it = origins.find(object.LogicalKey.String());
    // Checked before the deferral below, so a deferred conversation object without an origin still
    // ends the build.
    if (it == origins.end() || it->second == AcquisitionOrigin::None) return std::nullopt;
    if (deferConversations && object.LogicalKey.ObjectKind() == oc::ObjectKindConversation) continue;
    // Read again from the store, one object at a time, and held to the
    // checksum the capture took.
    auto bytes = capture->ReadVerified(object);
    // One unreadable object drops the whole result, so totals that silently miss an object are not
    // returned.
    if (!bytes) return std::nullopt;
    // Without a proof the object is decoded in full; the figures come out the same.
    const CapturedAcquisitionCounts counts =
        countCapturedAcquisitionData(object.LogicalKey, *bytes, capture->ProofOf(object.LogicalKey));
    // A failed count may already hold partial sums, so OK has to be tested before anything is
    // added.
    if (!counts.OK) return std::nullopt;
    // None was ruled out above, so the other branch means Reused. An object fills either the
    // conversation count or the two message counts and leaves the rest zero, which is why adding
    // all three is right for both kinds.
    if (it->second == AcquisitionOrigin::Downloaded) {
      stats.DownloadedConversations += counts.Conversations;
      stats.DownloadedMessages += counts.Messages;
      stats.DownloadedMessageBytes += counts.MessageBytes;
    } else {
      stats.ReusedConversations += counts.Conversations;
      stats.ReusedMessages += counts.Messages;
      stats.ReusedMessageBytes += counts.MessageBytes;
    }
  }
  return stats;
}

// Meant to run once, on a result built with conversations deferred. After a build that counted
// them, or on a second call, the same conversations would be added again.
void AcquisitionStatsCollector::addConversations(std::optional<AcquisitionStats>& stats,
                                                 const om::FinalizeCapture& capture,
                                                 const std::map<std::string, std::int64_t, std::less<>>& records) const {
  if (!stats) return;
  for (const auto& object : capture.Items) {
    if (object.LogicalKey.ObjectKind() != oc::ObjectKindConversation) continue;
    const auto count = records.find(object.LogicalKey.String());
    // Reads the live map and not the copy build used, so an object that went from reused to
    // downloaded in between is counted as downloaded here.
    const AcquisitionOrigin origin = originOf(object.LogicalKey.String());
    // Resetting also discards the message counts and the conversations added so far: the result is
    // complete or absent.
    if (count == records.end() || origin == AcquisitionOrigin::None) {
      stats.reset();
      return;
    }
    (origin == AcquisitionOrigin::Downloaded ? stats->DownloadedConversations : stats->ReusedConversations) +=
        count->second;
  }
}

void observeSource(AcquisitionStatsCollector* collector, const jobruntime::AnalysisPlanItem& item,
                   AcquisitionOrigin origin) {
  if (collector != nullptr) collector->observeSource(item, origin);
}

void observeWorkerSummary(AcquisitionStatsCollector* collector, const om::WorkerRunSummary& summary,
                          const om::StagePlan& stagePlan) {
  if (collector != nullptr) collector->observeWorkerSummary(summary, stagePlan);
}

std::optional<AcquisitionStats> build(const AcquisitionStatsCollector* collector, const om::FinalizeCapture* capture,
                                      std::int64_t failedCount) {
  if (collector == nullptr) return std::nullopt;
  // Leaves deferConversations at its default, so conversation objects are read and counted within
  // this call.
  return collector->build(capture, failedCount);
}

// --- counting ---------------------------------------------------------------

std::expected<std::vector<jsonstrict::Value>, errors::Error> decodeChatAnalysisDownloadReadyRecords(
    std::string_view records) {
  jsonstrict::DecodeOptions options;
  // Zero lifts the depth limit, so deeply nested records still decode.
  options.max_depth = 0;
  auto value = jsonstrict::Decode(records, options);
  if (!value) {
    // Text after a complete value gets its own message: "[{}] 1" reports trailing JSON, while the
    // cut-off "[{}" reports that this is not an object array.
    if (value.error().kind == jsonstrict::DecodeErrorKind::Trailing ||
        value.error().kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(oc::ContractError("Object records contain trailing JSON"));
    }
    return std::unexpected(oc::ContractError("Object records are not an object array"));
  }
  std::vector<jsonstrict::Value> out;
  // null stands for no records and gives the same empty list as an empty array.
  if (value->is_null()) return out;
  if (!value->is_array()) return std::unexpected(oc::ContractError("Object records are not an object array"));
  out.reserve(value->size());
  for (auto& record : *value) {
    if (!record.is_object()) return std::unexpected(oc::ContractError("Object records are not an object array"));
    out.push_back(std::move(record));
  }
  return out;
}

// The returned views point into the caller's text, which must outlive them.
std::expected<std::vector<std::string_view>, errors::Error> rawChatAnalysisDownloadReadyRecords(
    std::string_view records) {
  const std::string_view text = strutil::TrimView(records);
  if (text == "null") return std::vector<std::string_view>{};
  const auto refused = [] { return std::unexpected(oc::ContractError("Object records are not an object array")); };
  // The first character settles the type because the text is already known to be JSON. Empty text
  // is refused here too.
  if (!text.starts_with('[')) return refused();
  std::vector<std::string_view> out = jsonstrict::RawElements(text);
  for (std::string_view record : out) {
    // The same reasoning applies to each element: an opening brace means an object. One other
    // element refuses the whole list.
    if (!record.starts_with('{')) return refused();
  }
  return out;
}

std::expected<jsonstrict::Value, errors::Error> decodeChatAnalysisDownloadReadyRecord(std::string_view record) {
  jsonstrict::DecodeOptions options;
  options.max_depth = 0;
  auto value = jsonstrict::Decode(record, options);
  // Malformed text and a value that is not an object share one message; trailing text is not told
  // apart here.
  if (!value || !value->is_object()) return std::unexpected(oc::ContractError("Object records are not an object array"));
  return std::move(*value);
}

// Early exits return counts with OK still false, and the sums in them may be partial.
CapturedAcquisitionCounts countCapturedAcquisitionData(const oc::LogicalKey& key, std::string_view bytes,
                                                       const om::FinalizeCapturedProof* proof) {
  CapturedAcquisitionCounts counts;
  const oc::ResourceLimits limits = oc::HardResourceLimits();
  const std::string& kind = key.ObjectKind();
  // Owns the records text when the object is decoded. It is declared outside the branches because
  // recordsText and the raw record views point into it until the function returns.
  std::string decodedRecords;
  std::string_view recordsText;
  // The proof's presence alone selects the short path; its fields are not read here.
  if (proof != nullptr && (kind == oc::ObjectKindMessage || kind == oc::ObjectKindConversation)) {
    // The capture decoded these very bytes whole: their records need no
    // second check of the object around them.
    recordsText = jsonstrict::RawMember(bytes, "records");
  } else if (kind == oc::ObjectKindMessage) {
    auto decoded = oc::DecodePersistedMessageObjectWithLimits(bytes, key, limits);
    if (!decoded) return counts;
    decodedRecords = std::move(decoded->Records);
    recordsText = decodedRecords;
  } else if (kind == oc::ObjectKindConversation) {
    auto decoded = oc::DecodePersistedConversationObjectWithLimits(bytes, key, limits);
    if (!decoded) return counts;
    decodedRecords = std::move(decoded->Records);
    recordsText = decodedRecords;
  } else {
    // An object of another kind cannot be counted, which makes build return nothing.
    return counts;
  }
  auto records = rawChatAnalysisDownloadReadyRecords(recordsText);
  if (!records) return counts;
  // The number of array elements is the answer, so conversation records are not decoded: four
  // records give 4.
  if (kind == oc::ObjectKindConversation) {
    counts.Conversations = static_cast<std::int64_t>(records->size());
    counts.OK = true;
    return counts;
  }
  jsonstrict::EncodeOptions compact;
  compact.sort_keys = true;
  compact.escape_html = true;
  for (std::string_view raw : *records) {
    auto decoded = decodeChatAnalysisDownloadReadyRecord(raw);
    if (!decoded) return counts;
    const jsonstrict::Value& record = *decoded;
    const jsonstrict::Value* messages = jsonstrict::Member(record, "messages");
    // A record without a messages array makes the object uncountable; an empty array is valid and
    // adds nothing.
    if (messages == nullptr || !messages->is_array()) return counts;
    for (const auto& message : *messages) {
      if (!message.is_object()) return counts;
      counts.Messages += 1;
      counts.MessageBytes += static_cast<std::int64_t>(jsonstrict::EncodedSize(message, compact));
    }
  }
  counts.OK = true;
  return counts;
}

// --- validation -------------------------------------------------------------

std::expected<void, errors::Error> validateAcquisitionStats(const std::optional<AcquisitionStats>& stats) {
  if (!stats) return acqFail("acquisitionStats is required");
  // Receipts with the two older versions stay readable, although build itself writes V3.
  if (stats->SchemaVersion != kAcquisitionStatsSchemaV1 && stats->SchemaVersion != kAcquisitionStatsSchemaV2 &&
      stats->SchemaVersion != kAcquisitionStatsSchemaV3) {
    return acqFail("acquisitionStats has an unsupported schemaVersion");
  }
  // Zero is valid. The counts are checked one by one, with no relation between them required.
  for (std::int64_t count :
       {stats->DownloadedConversations, stats->DownloadedMessages, stats->DownloadedMessageBytes,
        stats->ReusedConversations, stats->ReusedMessages, stats->ReusedMessageBytes, stats->ReadyConversations,
        stats->ReadyMessages, stats->FailedWorkItems}) {
    if (count < 0) return acqFail("acquisitionStats counts must be non-negative");
  }
  return {};
}

std::expected<void, errors::Error> validateAcquisitionStatsReceipt(const AcquisitionStatsReceipt& receipt) {
  if (receipt.SchemaVersion != kAcquisitionStatsReceiptSchema) {
    return acqFail("acquisition stats receipt has an unsupported schemaVersion");
  }
  SELLBOX_TRY(ValidateAnalysisRequestID(receipt.AnalysisRequestID));
  if (receipt.Status != "ready" && receipt.Status != "partial_ready") {
    return acqFail("acquisition stats receipt status must be ready or partial_ready");
  }
  // The reference is derived again from the request id and compared, so a well-formed reference to
  // another request's manifest is refused: "req-1" allows just ready/req-1/dataset_manifest.json.
  // The id is validated first because the derivation uses it.
  SELLBOX_ASSIGN_OR_RETURN(std::string ref, jobruntime::ReadyManifestRef(receipt.AnalysisRequestID));
  if (receipt.ReadyManifestRef != ref) return acqFail("acquisition stats receipt readyManifestRef is invalid");
  const std::string_view token = receipt.ReadyToken;
  // 71 is the 7 characters of "sha256:" plus 64 hex digits, so the scan starts at index 7.
  // Upper-case digits are refused.
  bool tokenOK = token.size() == 71 && token.starts_with("sha256:");
  for (std::size_t i = 7; tokenOK && i < token.size(); ++i) tokenOK = acqIsLowerHex(token[i]);
  if (!tokenOK) return acqFail("acquisition stats receipt readyToken is invalid");
  // Refuses both mismatches: available without stats, and stats present while flagged unavailable.
  if (receipt.Available != receipt.Stats.has_value()) {
    return acqFail("acquisition stats receipt available flag does not match acquisitionStats");
  }
  if (receipt.Stats) SELLBOX_TRY(validateAcquisitionStats(receipt.Stats));
  return {};
}

// --- JSON -------------------------------------------------------------------

static const auto& FieldsOf(std::type_identity<AcquisitionStatsReceipt>) {
  namespace f = jsonstrict::fields;
  using R = AcquisitionStatsReceipt;
  // Names and order here are the file format: keys are written in this order, and absent stats
  // leave their key out instead of writing null.
  static const auto table = f::Record<R>(
      "acquisition stats receipt", f::Bytes::Frozen, f::Member("schemaVersion", &R::SchemaVersion),
      f::Member("analysisRequestId", &R::AnalysisRequestID), f::Member("status", &R::Status),
      f::Member("readyManifestRef", &R::ReadyManifestRef), f::Member("readyToken", &R::ReadyToken),
      f::Member("available", &R::Available), f::Member("acquisitionStats", &R::Stats, f::Emit::OmitEmpty));
  return table;
}

jsonstrict::Value AcquisitionStatsToJSON(const AcquisitionStats& stats) { return jsonstrict::fields::Encode(stats); }

jsonstrict::Value AcquisitionStatsReceiptToJSON(const AcquisitionStatsReceipt& receipt) {
  return jsonstrict::fields::Encode(receipt);
}

// --- files ------------------------------------------------------------------

std::expected<void, errors::Error> persistAcquisitionStatsReceipt(const jobruntime::Storage* storage,
                                                                  const AcquisitionStatsReceipt& receipt) {
  if (storage == nullptr) return acqFail("persist acquisition stats receipt: runtime storage is required");
  // Validation comes before any directory is made, so a refused receipt leaves nothing on disk.
  SELLBOX_TRY(validateAcquisitionStatsReceipt(receipt));
  SELLBOX_TRY(jobruntime::validateAnalysisPlanIdentifier("analysisRequestId", receipt.AnalysisRequestID,
                                                              kMaxAnalysisRequestIDLength));
  const std::string runID = acqRunID(receipt.AnalysisRequestID);
  SELLBOX_ASSIGN_OR_RETURN(std::string dir, storage->RunDir(runID));
  SELLBOX_TRY(storage->EnsureDir(dir));
  SELLBOX_ASSIGN_OR_RETURN(std::string path,
                           storage->RunFilePath(runID, {std::string(kAcquisitionStatsReceiptFileName)}));
  // Persisting again for the same request replaces the earlier receipt.
  return storage->WriteJSON(path, AcquisitionStatsReceiptToJSON(receipt));
}

std::expected<AcquisitionStatsReceipt, errors::Error> ReadAcquisitionStatsReceiptFromStorage(
    const jobruntime::Storage* storage, std::string_view analysisRequestID) {
  if (storage == nullptr) return acqFail("read acquisition stats receipt: runtime storage is required");
  SELLBOX_TRY(ValidateAnalysisRequestID(analysisRequestID));
  SELLBOX_TRY(
      jobruntime::validateAnalysisPlanIdentifier("analysisRequestId", analysisRequestID, kMaxAnalysisRequestIDLength));
  const std::string runID = acqRunID(analysisRequestID);
  SELLBOX_ASSIGN_OR_RETURN(std::string path,
                           storage->RunFilePath(runID, {std::string(kAcquisitionStatsReceiptFileName)}));
  AcquisitionStatsReceipt receipt;
  // The decoder fills the local receipt by reference; a decode that fails midway may leave it half
  // filled, but then the error is returned in its place.
  auto read = storage->ReadJSONDecoded(path, [&](std::string_view data) { return oc::DecodeStrictFields(data, receipt); });
  if (!read) {
    // A missing file alone becomes the not-found kind. A damaged or unreadable one keeps its own
    // error, so callers can tell "no receipt" from "broken receipt".
    if (errors::Is(read.error(), errors::Condition::NotExist)) return std::unexpected(acqNotFound(analysisRequestID));
    return std::unexpected(read.error());
  }
  // Decoding settles field names and types; the values still need the checks made before writing.
  SELLBOX_TRY(validateAcquisitionStatsReceipt(receipt));
  return receipt;
}

std::expected<AcquisitionStatsReceipt, errors::Error> ReadAcquisitionStatsReceipt(std::string_view storeRoot,
                                                                                  std::string_view analysisRequestID) {
  // A malformed id fails here, before the store is opened.
  SELLBOX_TRY(ValidateAnalysisRequestID(analysisRequestID));
  auto opened = jobruntime::OpenExistingRuntimeStorage(storeRoot, oc::DefaultResourceLimits());
  if (!opened) {
    // A store that does not exist holds no receipt, so this is reported like a missing file.
    if (errors::Is(opened.error(), errors::Condition::NotExist)) {
      return std::unexpected(acqNotFound(analysisRequestID));
    }
    return std::unexpected(opened.error());
  }
  // The result is held by value, so it stays valid after the storage is closed, and the close
  // happens whether or not the read succeeded.
  auto receipt = ReadAcquisitionStatsReceiptFromStorage(&opened->Control, analysisRequestID);
  (void)opened->Close();  // read-only use: a close failure changes nothing read
  return receipt;
}

}  // namespace sellbox::chatdownload
