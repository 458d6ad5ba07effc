// Acquisition statistics of a chat-analysis download: how much of the Ready
// dataset came from the remote tools and how much from the local store, the
// per-run collector that learns each plan item's origin, and the receipt the
// run stores beside its analysis files.
//
// Thread safety: a collector may be used from any number of threads; the
// free functions are pure or touch only the files they name.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobruntime/analysis_plan.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectmodel/finalize_capture.hpp"
#include "objectmodel/work_items_extra.hpp"
#include "objectmodel/worker_types.hpp"
#include "objectstore/storage.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::chatdownload {

inline constexpr std::string_view kAcquisitionStatsSchemaV1 = "chat_analysis_acquisition_stats_v1";
inline constexpr std::string_view kAcquisitionStatsSchemaV2 = "chat_analysis_acquisition_stats_v2";
inline constexpr std::string_view kAcquisitionStatsSchemaV3 = "chat_analysis_acquisition_stats_v3";
inline constexpr std::string_view kAcquisitionStatsReceiptSchema = "chat_analysis_acquisition_stats_receipt_v1";
inline constexpr std::string_view kAcquisitionStatsReceiptFileName = "acquisition_stats.json";

enum class AcquisitionOrigin : std::uint8_t { None = 0, Downloaded = 1, Reused = 2 };

// JSON keys in field order.
struct AcquisitionStats {
  std::string SchemaVersion;
  std::int64_t DownloadedConversations = 0;
  std::int64_t DownloadedMessages = 0;
  std::int64_t DownloadedMessageBytes = 0;
  std::int64_t ReusedConversations = 0;
  std::int64_t ReusedMessages = 0;
  std::int64_t ReusedMessageBytes = 0;
  std::int64_t ReadyConversations = 0;
  std::int64_t ReadyMessages = 0;
  std::int64_t FailedWorkItems = 0;
  friend bool operator==(const AcquisitionStats&, const AcquisitionStats&) = default;
};

// runs/<analysisRequestId>__analysis/acquisition_stats.json.
struct AcquisitionStatsReceipt {
  std::string SchemaVersion;
  std::string AnalysisRequestID;
  std::string Status;  // "ready" or "partial_ready"
  std::string ReadyManifestRef;
  std::string ReadyToken;
  bool Available = false;
  std::optional<AcquisitionStats> Stats;  // "acquisitionStats", left out when absent
  friend bool operator==(const AcquisitionStatsReceipt&, const AcquisitionStatsReceipt&) = default;
};

// "chat-analysis acquisition stats receipt was not found" (test with
// objectcontract::HasErrorKind).
[[nodiscard]] const errors::Error& ErrAcquisitionStatsReceiptNotFound();

class AcquisitionStatsCollector {
 public:
  // The chat source's report for one plan item.
  void observeSource(const jobruntime::AnalysisPlanItem& item, AcquisitionOrigin origin);
  // The stage loop's report after one stage's worker run.
  void observeWorkerSummary(const objectmodel::WorkerRunSummary& summary,
                            const objectmodel::StagePlan& stagePlan);
  // The one writer of the origin map; downloaded never becomes reused.
  void record(std::string_view logicalKey, AcquisitionOrigin origin, bool onlyIfUnknown);
  // Counts of the captured objects; nullopt when any object lacks an origin
  // or cannot be counted, when the capture is absent or failedCount < 0.
  // With `deferConversations`, a Conversation object is not read again and
  // counts nothing yet: addConversations adds it from what a build that
  // reads it anyway found.
  [[nodiscard]] std::optional<AcquisitionStats> build(const objectmodel::FinalizeCapture* capture,
                                                      std::int64_t failedCount,
                                                      bool deferConversations = false) const;
  // Adds the Conversation objects of `capture` to counts built with them
  // deferred, from `records` (captured key text -> the object's count of
  // records); a key missing there cannot be counted, and `stats` is reset.
  void addConversations(std::optional<AcquisitionStats>& stats, const objectmodel::FinalizeCapture& capture,
                        const std::map<std::string, std::int64_t, std::less<>>& records) const;
  [[nodiscard]] AcquisitionOrigin originOf(std::string_view logicalKey) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, AcquisitionOrigin, std::less<>> origins_;
};

// Null-tolerant forms: an absent collector does nothing and builds nothing.
void observeSource(AcquisitionStatsCollector* collector, const jobruntime::AnalysisPlanItem& item,
                   AcquisitionOrigin origin);
void observeWorkerSummary(AcquisitionStatsCollector* collector,
                          const objectmodel::WorkerRunSummary& summary,
                          const objectmodel::StagePlan& stagePlan);
[[nodiscard]] std::optional<AcquisitionStats> build(const AcquisitionStatsCollector* collector,
                                                    const objectmodel::FinalizeCapture* capture,
                                                    std::int64_t failedCount);

struct CapturedAcquisitionCounts {
  std::int64_t Conversations = 0;
  std::int64_t Messages = 0;
  std::int64_t MessageBytes = 0;
  bool OK = false;
};
// Counts the object of `key` in its canonical `bytes`, decoded with the
// object store's hard ceilings; OK false on any failure. With the capture's
// proof of those bytes only their records are decoded.
[[nodiscard]] CapturedAcquisitionCounts countCapturedAcquisitionData(
    const objectcontract::LogicalKey& key, std::string_view bytes,
    const objectmodel::FinalizeCapturedProof* proof = nullptr);

// Exactly one JSON array of objects (null: none), numbers kept as text.
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> decodeChatAnalysisDownloadReadyRecords(
    std::string_view records);

// The raw records of an object's records text, which its object's decoding
// has already proved to be JSON: only their form is checked (an array of
// objects, or null for none), with the failure of
// decodeChatAnalysisDownloadReadyRecords. A record is decoded by whoever
// reads it, one at a time, so a whole object's tree is never held.
[[nodiscard]] std::expected<std::vector<std::string_view>, errors::Error> rawChatAnalysisDownloadReadyRecords(
    std::string_view records);
// One raw record decoded as deep as it goes, numbers kept as text.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> decodeChatAnalysisDownloadReadyRecord(
    std::string_view record);

[[nodiscard]] std::expected<void, errors::Error> validateAcquisitionStats(const std::optional<AcquisitionStats>& stats);
[[nodiscard]] std::expected<void, errors::Error> validateAcquisitionStatsReceipt(
    const AcquisitionStatsReceipt& receipt);

// JSON forms, keys in field order.
[[nodiscard]] jsonstrict::Value AcquisitionStatsToJSON(const AcquisitionStats& stats);
[[nodiscard]] jsonstrict::Value AcquisitionStatsReceiptToJSON(const AcquisitionStatsReceipt& receipt);

[[nodiscard]] std::expected<void, errors::Error> persistAcquisitionStatsReceipt(
    const jobruntime::Storage* storage, const AcquisitionStatsReceipt& receipt);
[[nodiscard]] std::expected<AcquisitionStatsReceipt, errors::Error> ReadAcquisitionStatsReceipt(
    std::string_view storeRoot, std::string_view analysisRequestID);
[[nodiscard]] std::expected<AcquisitionStatsReceipt, errors::Error> ReadAcquisitionStatsReceiptFromStorage(
    const jobruntime::Storage* storage, std::string_view analysisRequestID);

}  // namespace sellbox::chatdownload
