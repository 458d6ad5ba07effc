// Progress of one dataset of a collect run, kept inside its manifest entry
// so that an interrupted, detached or failed run continues exactly where it
// stopped: the checkpoint, the pending async task, the submission journal
// and the command frozen for each adapter.
#pragma once

#include <algorithm>
#include <chrono>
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

#include "errors/error.hpp"
#include "ir/json_value.hpp"
#include "jsonstrict/json.hpp"
#include "storeengine/shared/record_spool.hpp"

namespace sellbox::storeengine {

using LocalStoreAnalyticsInstant = std::chrono::system_clock::time_point;

// Business keys in the order found. A run of many pages sees a key per
// item, so the keys stand in a record spool (memory for the newest, an
// unnamed scratch file for the rest), each behind a one-byte tag: a key
// that is a lower-case SHA-256 hex digest (what the business key digest
// gives) as its 32 bytes, any other text as it is. The list is also the
// set of keys a dataset has seen: an index of fingerprints and spool
// positions, built on the first look-up and kept by every later change,
// says which key may be known, and a fingerprint that matches is checked
// against the key itself, so a collision never passes a new key as seen.
class LocalStoreAnalyticsKeyList {
  static std::string text(const std::string& storedForm);

 public:
  using const_iterator = LocalStoreAnalyticsSpoolIterator<std::string, &LocalStoreAnalyticsKeyList::text>;

  LocalStoreAnalyticsKeyList() = default;
  LocalStoreAnalyticsKeyList(std::initializer_list<std::string_view> keys) {
    for (auto key : keys) push_back(key);
  }
  template <typename It>
  LocalStoreAnalyticsKeyList(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

  [[nodiscard]] std::size_t size() const { return spool_.size(); }
  [[nodiscard]] bool empty() const { return spool_.empty(); }
  // By position: reads up to a stride of keys; iterate for a run of them.
  [[nodiscard]] std::string operator[](std::size_t i) const;
  [[nodiscard]] std::string back() const;
  [[nodiscard]] const_iterator begin() const { return {spool_, 0}; }
  [[nodiscard]] const_iterator end() const { return {spool_, size()}; }
  // From position i on.
  [[nodiscard]] const_iterator from(std::size_t i) const { return {spool_, std::min(i, size())}; }
  void push_back(std::string_view key);
  // Appends the key unless the list holds it; true when appended.
  bool insertNew(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const;
  void clear() {
    spool_.clear();
    std::vector<std::uint64_t>().swap(slots_);
    indexed_ = 0;
    repeats_ = 0;
  }
  void swap(LocalStoreAnalyticsKeyList& other) noexcept {
    spool_.swap(other.spool_);
    slots_.swap(other.slots_);
    std::swap(indexed_, other.indexed_);
    std::swap(repeats_, other.repeats_);
  }
  // Every key in the order of the texts, repeats included, without a copy
  // of the list in memory (sorted runs in a scratch file, merged). A false
  // return from `visit` stops the walk and is returned.
  bool forEachSorted(const std::function<bool(const std::string&)>& visit) const;
  // Drops repeats, keeping the first of each in place. (The list is
  // written sorted whatever order it holds.)
  void dropRepeats();

  // A key has one form, so equal lists hold equal records.
  friend bool operator==(const LocalStoreAnalyticsKeyList& a, const LocalStoreAnalyticsKeyList& b) {
    return a.spool_ == b.spool_;
  }

 private:
  static void encode(std::string_view key, std::string& out);
  // The slot holding the stored form, or the empty slot where it belongs.
  [[nodiscard]] std::size_t slotOf(std::string_view storedForm, std::uint64_t hash) const;
  void indexAll() const;
  // Indexes the record at `position` unless its key is indexed already;
  // true when indexed.
  bool indexOne(std::string_view storedForm, std::uint64_t position) const;
  LocalStoreAnalyticsRecordSpool spool_{16};
  // Open addressing: 0 is empty, else a fingerprint (the hash's top 24
  // bits) over the record's position plus one; none until the first
  // look-up, at most four fifths full.
  mutable std::vector<std::uint64_t> slots_;
  mutable std::size_t indexed_ = 0;  // keys in the index
  mutable std::size_t repeats_ = 0;  // records the index found known
};

// The command frozen for one adapter when it was first called.
struct LocalStoreAnalyticsSourceSelection {
  std::string CommandPath{};  // "command_path"
  std::string SchemaHash{};   // "schema_hash": 64 hex digits

  friend bool operator==(const LocalStoreAnalyticsSourceSelection&,
                         const LocalStoreAnalyticsSourceSelection&) = default;
};

// The async task the active variant waits for.
struct LocalStoreAnalyticsTaskState {
  std::string TaskID{};                      // "task_id"
  std::string Status{};                      // "status"
  std::string PollPath{};                    // "poll_path"
  std::string PollIDParam{};                 // "poll_id_param"
  std::string StatusPath{};                  // "status_path"
  std::vector<std::string> SuccessStates{};  // "success_states"
  std::vector<std::string> FailureStates{};  // "failure_states"
  ir::JSONValue PollParams{};                // "poll_params", left out when absent or empty
  std::string SchemaHash{};                  // "schema_hash"
  std::int64_t Attempts = 0;               // "attempts"
  LocalStoreAnalyticsInstant SubmittedAt{};  // "submitted_at"
  LocalStoreAnalyticsInstant UpdatedAt{};    // "updated_at"

  friend bool operator==(const LocalStoreAnalyticsTaskState&, const LocalStoreAnalyticsTaskState&) = default;
};

// An async submission whose outcome was never recorded. This system never
// writes one; a checkpoint read back with one is refused on resume.
struct LocalStoreAnalyticsSubmissionState {
  std::string AdapterName{};               // "adapter"
  std::string IdempotencyKey{};            // "idempotency_key"
  std::string State{};                     // "state"
  LocalStoreAnalyticsInstant StartedAt{};  // "started_at"

  friend bool operator==(const LocalStoreAnalyticsSubmissionState&,
                         const LocalStoreAnalyticsSubmissionState&) = default;
};

using LocalStoreAnalyticsSourceSelections = std::map<std::string, LocalStoreAnalyticsSourceSelection>;

// Binding key of the ads report-SQL parameters and prefix of the per-adapter
// reported totals.
inline constexpr const char* kLocalStoreAnalyticsAdsReportSQLParamsBinding = "ads_report_sql_params";
inline constexpr const char* kLocalStoreAnalyticsPaginationTotalBindingPrefix = "pagination_total:";

struct LocalStoreAnalyticsCheckpoint {
  std::int64_t AdapterIndex = 0;                  // "adapter_index"
  std::string AdapterName{};                        // "adapter_name"
  std::string CommandPath{};                        // "command_path", left out when empty
  ir::JSONValue NextParams{};                       // "next_params", left out when absent or empty
  std::int64_t PageSequence = 0;                  // "page_sequence"
  std::int64_t VariantIndex = 0;                  // "variant_index"
  std::int64_t ItemsSeen = 0;                     // "items_seen"
  std::int64_t UniqueItems = 0;                   // "unique_items"
  LocalStoreAnalyticsKeyList SeenBusinessKeys{};    // "seen_business_keys" (written sorted); in the order found
  std::vector<std::string> CompletedAdapters{};     // "completed_adapters", plan order
  ir::JSONValue Bindings{};                         // "bindings", an object
  LocalStoreAnalyticsSourceSelections Selections{};  // "selections"
  std::vector<std::string> SeenContinuations{};     // "seen_continuations", order followed
  std::optional<LocalStoreAnalyticsTaskState> Task{};              // "task"
  std::optional<LocalStoreAnalyticsSubmissionState> Submission{};  // "submission_journal"

  friend bool operator==(const LocalStoreAnalyticsCheckpoint&, const LocalStoreAnalyticsCheckpoint&) = default;
};

// The checkpoint a dataset starts with: index 0, no lists, empty bindings
// and selections; `firstAdapterName` names adapter 0 ("" when none).
[[nodiscard]] LocalStoreAnalyticsCheckpoint newLocalStoreAnalyticsCheckpoint(const std::string& firstAdapterName);

// The bindings object, created empty when absent or not an object.
[[nodiscard]] jsonstrict::Value& localStoreAnalyticsCheckpointBindings(LocalStoreAnalyticsCheckpoint& checkpoint);

// Moves past the active adapter: its name joins `completed_adapters` (once), the
// index moves on, the name becomes the next adapter's (the last one's after
// the last), the variant index returns to 0, next parameters and task are
// cleared. `adapterNames` are the plan dataset's adapters in order.
void completeLocalStoreAnalyticsCheckpointAdapter(LocalStoreAnalyticsCheckpoint& checkpoint,
                                                  const std::vector<std::string>& adapterNames);

// RFC 3339 in UTC, fractional seconds only when not zero.
[[nodiscard]] std::string formatLocalStoreAnalyticsInstant(LocalStoreAnalyticsInstant instant);
[[nodiscard]] std::expected<LocalStoreAnalyticsInstant, errors::Error> parseLocalStoreAnalyticsInstant(
    const std::string& text, const std::string& field);

// JSON forms (keys as in the records; optional keys left out when empty)
// and the strict reader of a checkpoint: unknown keys, missing required
// keys and wrong types are refused with reason resume_manifest_invalid.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsSourceSelectionJSON(const LocalStoreAnalyticsSourceSelection& s);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsCheckpointJSON(const LocalStoreAnalyticsCheckpoint& checkpoint);
[[nodiscard]] std::expected<LocalStoreAnalyticsCheckpoint, errors::Error> localStoreAnalyticsCheckpointFromJSON(
    const jsonstrict::Value& value);

}  // namespace sellbox::storeengine
