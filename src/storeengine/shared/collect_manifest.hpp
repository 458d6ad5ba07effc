// The run manifest of a collect run (local-store-analytics-manifest/v3):
// the run's only state, read back on resume, as an incremental base and by
// the bundle builder. Its records, their JSON forms, the strict reader, and
// the loose conversions with which the seller's own account id is read from
// the stored member list. Verification of what a manifest binds lives in
// collect_manifest_verify.hpp.
//
// Nothing here writes; every function may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/shared/record_spool.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

inline constexpr std::string_view localStoreAnalyticsManifestSchema = "local-store-analytics-manifest/v3";

struct LocalStoreAnalyticsBaseReference {
  std::string RunID;           // "run_id"
  std::string ManifestPath;    // "manifest_path", workspace-relative
  std::string ManifestSHA256;  // "manifest_sha256"

  friend bool operator==(const LocalStoreAnalyticsBaseReference&, const LocalStoreAnalyticsBaseReference&) = default;
};

struct LocalStoreAnalyticsRequestedWindow {
  std::optional<std::string> StartDate;  // "start_date", null when absent
  std::string EndDate;                   // "end_date", inclusive

  friend bool operator==(const LocalStoreAnalyticsRequestedWindow&,
                         const LocalStoreAnalyticsRequestedWindow&) = default;
};

struct LocalStoreAnalyticsWorkspaceBinding {
  std::string RootFingerprint;  // "root_fingerprint"
  std::string RunDir;           // "run_dir", workspace-relative

  friend bool operator==(const LocalStoreAnalyticsWorkspaceBinding&,
                         const LocalStoreAnalyticsWorkspaceBinding&) = default;
};

struct LocalStoreAnalyticsWatermark {
  std::string Kind;   // "observed_date" or "observed_empty_window"
  std::string Value;  // a date

  friend bool operator==(const LocalStoreAnalyticsWatermark&, const LocalStoreAnalyticsWatermark&) = default;
};

// The file references of a manifest entry, in order. An entry lists every
// raw page of its dataset, so the references stand in a record spool (each
// as its compact JSON), not as records in memory, and are read as values:
// change one with `replace`.
class LocalStoreAnalyticsFileReferenceList {
  static LocalStoreAnalyticsFileReference decode(const std::string& record);

 public:
  using const_iterator =
      LocalStoreAnalyticsSpoolIterator<LocalStoreAnalyticsFileReference, &LocalStoreAnalyticsFileReferenceList::decode>;

  LocalStoreAnalyticsFileReferenceList() = default;
  LocalStoreAnalyticsFileReferenceList(std::initializer_list<LocalStoreAnalyticsFileReference> refs) {
    for (const auto& ref : refs) push_back(ref);
  }

  [[nodiscard]] std::size_t size() const { return spool_.size(); }
  [[nodiscard]] bool empty() const { return spool_.empty(); }
  [[nodiscard]] const LocalStoreAnalyticsFileReference operator[](std::size_t i) const;
  [[nodiscard]] const LocalStoreAnalyticsFileReference front() const { return (*this)[0]; }
  [[nodiscard]] const LocalStoreAnalyticsFileReference back() const { return (*this)[size() - 1]; }
  [[nodiscard]] const_iterator begin() const { return {spool_, 0}; }
  [[nodiscard]] const_iterator end() const { return {spool_, size()}; }
  void push_back(const LocalStoreAnalyticsFileReference& ref);
  template <typename It>
  LocalStoreAnalyticsFileReferenceList(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }
  // Rewrites the list with reference i replaced (a test's edit, say).
  void replace(std::size_t i, const LocalStoreAnalyticsFileReference& ref);
  template <typename Change>
  void edit(std::size_t i, Change&& change) {
    LocalStoreAnalyticsFileReference ref = (*this)[i];
    change(ref);
    replace(i, ref);
  }
  // Every reference no longer importable.
  void markNoneImportable();
  void clear() { spool_.clear(); }
  void swap(LocalStoreAnalyticsFileReferenceList& other) noexcept { spool_.swap(other.spool_); }

  friend bool operator==(const LocalStoreAnalyticsFileReferenceList& a, const LocalStoreAnalyticsFileReferenceList& b) {
    return a.spool_ == b.spool_;
  }

 private:
  static std::string encode(const LocalStoreAnalyticsFileReference& ref);
  LocalStoreAnalyticsRecordSpool spool_{1};
};

struct LocalStoreAnalyticsDatasetManifest {
  std::string Dataset;
  std::string DataShape;
  std::string Status;
  std::string FetchMode;
  std::string ApplyMode;
  std::vector<std::string> BusinessKeys;  // null reads as empty
  LocalStoreAnalyticsRequestedWindow RequestedWindow;
  LocalStoreAnalyticsRequestedWindow EffectiveFetchWindow;
  std::int64_t OverlapDays = 0;
  std::optional<LocalStoreAnalyticsWatermark> WatermarkBefore;
  std::optional<LocalStoreAnalyticsWatermark> WatermarkAfter;
  bool TaskComplete = false;
  bool SourceComplete = false;
  std::int64_t ItemsSeen = 0;
  std::int64_t UniqueItems = 0;
  std::int64_t DuplicateItems = 0;
  std::string StopReason;
  bool Unchanged = false;
  std::vector<std::string> SourcePaths;
  LocalStoreAnalyticsFileReferenceList Files;
  LocalStoreAnalyticsSourceSelections SourceSelections;
  std::optional<LocalStoreAnalyticsCheckpoint> Checkpoint;
  jsonstrict::Value Error;  // null, or {reason, subreason?, hint?}
};

struct LocalStoreAnalyticsManifest {
  std::string Schema;
  std::string RunID;
  std::string SyncMode;
  LocalStoreAnalyticsInstant CreatedAt;
  LocalStoreAnalyticsInstant UpdatedAt;
  std::optional<LocalStoreAnalyticsInstant> CompletedAt;
  std::string Status;
  std::string PlanHash;
  std::optional<LocalStoreAnalyticsBaseReference> Base;
  LocalStoreAnalyticsRequestedWindow RequestedWindow;
  LocalStoreAnalyticsWorkspaceBinding WorkspaceBinding;
  LocalStoreAnalyticsFileReference ExecutionPlan;
  std::string SourceIdentityPath;
  std::optional<LocalStoreAnalyticsFileReference> SourceIdentityFile;
  std::optional<LocalStoreAnalyticsSourceSelection> IdentitySelection;
  std::vector<LocalStoreAnalyticsDatasetManifest> Datasets;
  // The sync request records, kept as written (always a list, [] when none).
  std::vector<jsonstrict::Value> SyncRequests;
};

// --- JSON forms ---------------------------------------------------------------

// Keys as in the file; optional members left out or null as the format says.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsBaseReferenceJSON(const LocalStoreAnalyticsBaseReference& b);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsRequestedWindowJSON(const LocalStoreAnalyticsRequestedWindow& w);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsWorkspaceBindingJSON(const LocalStoreAnalyticsWorkspaceBinding& b);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsWatermarkJSON(const LocalStoreAnalyticsWatermark& w);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsDatasetManifestJSON(const LocalStoreAnalyticsDatasetManifest& d);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsManifestJSON(const LocalStoreAnalyticsManifest& m);

// The reverse, lenient about keys the records do not declare, strict about
// types; null counts as absent. Errors are plain texts naming the field.
[[nodiscard]] std::expected<LocalStoreAnalyticsBaseReference, errors::Error> localStoreAnalyticsBaseReferenceFromJSON(
    const jsonstrict::Value& value);
[[nodiscard]] std::expected<LocalStoreAnalyticsRequestedWindow, errors::Error>
localStoreAnalyticsRequestedWindowFromJSON(const jsonstrict::Value& value);
[[nodiscard]] std::expected<LocalStoreAnalyticsWorkspaceBinding, errors::Error>
localStoreAnalyticsWorkspaceBindingFromJSON(const jsonstrict::Value& value);
[[nodiscard]] std::expected<LocalStoreAnalyticsWatermark, errors::Error> localStoreAnalyticsWatermarkFromJSON(
    const jsonstrict::Value& value);
[[nodiscard]] std::expected<LocalStoreAnalyticsManifest, errors::Error> localStoreAnalyticsManifestFromJSON(
    const jsonstrict::Value& value);

// --- strict reading -----------------------------------------------------------

// The one JSON value of `bytes` (numbers exact), mapped by `decode`; `noun`
// ("manifest", "execution plan") names the document in the messages "parse
// local store analytics <noun>: ..." and "... trailing data: ...".
[[nodiscard]] std::expected<void, errors::Error> decodeLocalStoreAnalyticsStrictDocument(
    std::string_view bytes, std::string_view noun,
    const std::function<std::expected<void, errors::Error>(const jsonstrict::Value&)>& decode);

// The same for a document that is one record, mapped by `fromJSON`.
template <typename Record>
[[nodiscard]] std::expected<Record, errors::Error> decodeLocalStoreAnalyticsStrictRecord(
    std::string_view bytes, std::string_view noun,
    std::expected<Record, errors::Error> (*fromJSON)(const jsonstrict::Value&)) {
  Record record;
  auto decoded = decodeLocalStoreAnalyticsStrictDocument(
      bytes, noun, [&](const jsonstrict::Value& value) -> std::expected<void, errors::Error> {
        auto mapped = fromJSON(value);
        if (!mapped) return std::unexpected(std::move(mapped.error()));
        record = std::move(*mapped);
        return {};
      });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return record;
}

// The bytes of the file at `absolutePath`; a failure is "read local store
// analytics <noun>: <cause>".
[[nodiscard]] std::expected<std::string, errors::Error> readLocalStoreAnalyticsDocument(const std::string& absolutePath,
                                                                                      std::string_view noun);

// That file's one record, read as decodeLocalStoreAnalyticsStrictRecord reads bytes.
template <typename Record>
[[nodiscard]] std::expected<Record, errors::Error> readLocalStoreAnalyticsStrictRecord(
    const std::string& absolutePath, std::string_view noun,
    std::expected<Record, errors::Error> (*fromJSON)(const jsonstrict::Value&)) {
  auto bytes = readLocalStoreAnalyticsDocument(absolutePath, noun);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decodeLocalStoreAnalyticsStrictRecord(*bytes, noun, fromJSON);
}

// The file at `absolutePath` read whole; a failure is "read local store
// analytics manifest: <cause>".
[[nodiscard]] std::expected<LocalStoreAnalyticsManifest, errors::Error> readLocalStoreAnalyticsManifest(
    const std::string& absolutePath);
[[nodiscard]] std::expected<LocalStoreAnalyticsManifest, errors::Error> decodeLocalStoreAnalyticsManifest(
    std::string_view bytes);

// --- loose values and identity --------------------------------------------------

// 64 hex digits (either case) after trimming.
[[nodiscard]] bool isLocalStoreAnalyticsSHA256(std::string_view text);

// A boolean itself; a text equal, trimmed and ignoring case, to "true" or
// "false". Anything else (numbers included): nullopt.
[[nodiscard]] std::optional<bool> localStoreAnalyticsIdentitySelf(const jsonstrict::Value* value);

// The one distinct zelId (zel_id when zelId is empty) among the self=true
// members anywhere in an account-member list response.
[[nodiscard]] std::expected<std::string, errors::Error> uniqueLocalStoreAnalyticsSelfZelID(std::string_view bytes);

}  // namespace sellbox::storeengine
