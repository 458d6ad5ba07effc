// Progress of one dataset of a collect run, kept inside its manifest entry
// so that an interrupted, detached or failed run continues exactly where it
// stopped: the checkpoint, the pending async task, the submission journal
// and the command frozen for each adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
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

namespace sellbox::storeengine {

using localStoreAnalyticsInstant = std::chrono::system_clock::time_point;

// Business keys in the order found, held compactly: a run of many pages
// sees a key per item, and a key that is a lower-case SHA-256 hex digest
// (what the business key digest gives) is held as its 32 bytes, any other
// text as it is, each behind a one-byte tag. The list is also the set of
// keys a dataset has seen: an index of positions into it is built on the
// first look-up and kept by every later change.
class localStoreAnalyticsKeyList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;
    const_iterator() = default;
    const_iterator(const localStoreAnalyticsKeyList* list, std::size_t i) : list_(list), i_(i) {}
    std::string operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const localStoreAnalyticsKeyList* list_ = nullptr;
    std::size_t i_ = 0;
  };

  localStoreAnalyticsKeyList() = default;
  localStoreAnalyticsKeyList(std::initializer_list<std::string_view> keys) {
    for (auto key : keys) push_back(key);
  }
  template <typename It>
  localStoreAnalyticsKeyList(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

  [[nodiscard]] std::size_t size() const { return starts_.size(); }
  [[nodiscard]] bool empty() const { return starts_.empty(); }
  [[nodiscard]] std::string operator[](std::size_t i) const;
  [[nodiscard]] std::string back() const { return (*this)[size() - 1]; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size()}; }
  void push_back(std::string_view key);
  // Appends the key unless the list holds it; true when appended.
  bool insertNew(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const;
  void clear() {
    bytes_.clear();
    starts_.clear();
    slots_.clear();
  }
  void swap(localStoreAnalyticsKeyList& other) noexcept {
    bytes_.swap(other.bytes_);
    starts_.swap(other.starts_);
    slots_.swap(other.slots_);
  }
  // The positions of the keys in the order of their texts.
  [[nodiscard]] std::vector<std::size_t> sortedOrder() const;
  // Sorts the keys by their texts and drops repeats.
  void sortUnique();

  // A key has one form, so equal lists hold equal bytes.
  friend bool operator==(const localStoreAnalyticsKeyList& a, const localStoreAnalyticsKeyList& b) {
    return a.bytes_ == b.bytes_ && a.starts_ == b.starts_;
  }

 private:
  [[nodiscard]] std::string_view stored(std::size_t i) const;
  static void encode(std::string_view key, std::string& out);
  // The slot holding the stored form, or the empty slot where it belongs.
  [[nodiscard]] std::size_t slotOf(std::string_view storedForm) const;
  void indexAll() const;
  void appendStored(std::string_view storedForm, std::size_t emptySlot);
  std::string bytes_;
  std::vector<std::size_t> starts_;
  // Open addressing: 0 is empty, else a position plus one; none until the
  // first look-up, at most half full.
  mutable std::vector<std::uint32_t> slots_;
};

// The command frozen for one adapter when it was first called.
struct localStoreAnalyticsSourceSelection {
  std::string CommandPath{};  // "command_path"
  std::string SchemaHash{};   // "schema_hash": 64 hex digits

  friend bool operator==(const localStoreAnalyticsSourceSelection&,
                         const localStoreAnalyticsSourceSelection&) = default;
};

// The async task the active variant waits for.
struct localStoreAnalyticsTaskState {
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
  localStoreAnalyticsInstant SubmittedAt{};  // "submitted_at"
  localStoreAnalyticsInstant UpdatedAt{};    // "updated_at"

  friend bool operator==(const localStoreAnalyticsTaskState&, const localStoreAnalyticsTaskState&) = default;
};

// An async submission whose outcome was never recorded. This system never
// writes one; a checkpoint read back with one is refused on resume.
struct localStoreAnalyticsSubmissionState {
  std::string AdapterName{};               // "adapter"
  std::string IdempotencyKey{};            // "idempotency_key"
  std::string State{};                     // "state"
  localStoreAnalyticsInstant StartedAt{};  // "started_at"

  friend bool operator==(const localStoreAnalyticsSubmissionState&,
                         const localStoreAnalyticsSubmissionState&) = default;
};

using localStoreAnalyticsSourceSelections = std::map<std::string, localStoreAnalyticsSourceSelection>;

// Binding key of the ads report-SQL parameters and prefix of the per-adapter
// reported totals.
inline constexpr const char* kLocalStoreAnalyticsAdsReportSQLParamsBinding = "ads_report_sql_params";
inline constexpr const char* kLocalStoreAnalyticsPaginationTotalBindingPrefix = "pagination_total:";

struct localStoreAnalyticsCheckpoint {
  std::int64_t AdapterIndex = 0;                  // "adapter_index"
  std::string AdapterName{};                        // "adapter_name"
  std::string CommandPath{};                        // "command_path", left out when empty
  ir::JSONValue NextParams{};                       // "next_params", left out when absent or empty
  std::int64_t PageSequence = 0;                  // "page_sequence"
  std::int64_t VariantIndex = 0;                  // "variant_index"
  std::int64_t ItemsSeen = 0;                     // "items_seen"
  std::int64_t UniqueItems = 0;                   // "unique_items"
  localStoreAnalyticsKeyList SeenBusinessKeys{};    // "seen_business_keys" (written sorted); in the order found
  std::vector<std::string> CompletedAdapters{};     // "completed_adapters", plan order
  ir::JSONValue Bindings{};                         // "bindings", an object
  localStoreAnalyticsSourceSelections Selections{};  // "selections"
  std::vector<std::string> SeenContinuations{};     // "seen_continuations", order followed
  std::optional<localStoreAnalyticsTaskState> Task{};              // "task"
  std::optional<localStoreAnalyticsSubmissionState> Submission{};  // "submission_journal"

  friend bool operator==(const localStoreAnalyticsCheckpoint&, const localStoreAnalyticsCheckpoint&) = default;
};

// The checkpoint a dataset starts with: index 0, no lists, empty bindings
// and selections; `firstAdapterName` names adapter 0 ("" when none).
[[nodiscard]] localStoreAnalyticsCheckpoint newLocalStoreAnalyticsCheckpoint(const std::string& firstAdapterName);

// The bindings object, created empty when absent or not an object.
[[nodiscard]] jsonstrict::Value& localStoreAnalyticsCheckpointBindings(localStoreAnalyticsCheckpoint& checkpoint);

// Moves past the active adapter: its name joins `completed_adapters` (once), the
// index moves on, the name becomes the next adapter's (the last one's after
// the last), the variant index returns to 0, next parameters and task are
// cleared. `adapterNames` are the plan dataset's adapters in order.
void completeLocalStoreAnalyticsCheckpointAdapter(localStoreAnalyticsCheckpoint& checkpoint,
                                                  const std::vector<std::string>& adapterNames);

// RFC 3339 in UTC, fractional seconds only when not zero.
[[nodiscard]] std::string formatLocalStoreAnalyticsInstant(localStoreAnalyticsInstant instant);
[[nodiscard]] std::expected<localStoreAnalyticsInstant, errors::Error> parseLocalStoreAnalyticsInstant(
    const std::string& text, const std::string& field);

// JSON forms (keys as in the records; optional keys left out when empty)
// and the strict reader of a checkpoint: unknown keys, missing required
// keys and wrong types are refused with reason resume_manifest_invalid.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsSourceSelectionJSON(const localStoreAnalyticsSourceSelection& s);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsCheckpointJSON(const localStoreAnalyticsCheckpoint& checkpoint);
[[nodiscard]] std::expected<localStoreAnalyticsCheckpoint, errors::Error> localStoreAnalyticsCheckpointFromJSON(
    const jsonstrict::Value& value);

}  // namespace sellbox::storeengine
