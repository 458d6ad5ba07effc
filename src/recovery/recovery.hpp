// The recovery store: a durable record of failed invocations and of what was
// later done about each of them, kept in <base>/recovery:
//   last_error.json  the newest Snapshot (indented JSON, replaced whole)
//   history.jsonl    one Snapshot per line, oldest first (appended)
//   events.jsonl     one Event per line, oldest first (appended)
// The directory is 0700, the files 0600. Nothing is ever rewritten in place
// or removed; the store takes no lock. Event ids compare byte for byte and are
// never trimmed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::recovery {

// Values of the string fields below, fixed by the code that writes them.
namespace phase {
inline constexpr std::string_view kCaptured = "captured";
inline constexpr std::string_view kPlanned = "planned";
inline constexpr std::string_view kAnalyzed = "analyzed";
inline constexpr std::string_view kFinalized = "finalized";
}  // namespace phase

namespace category {
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kPermission = "permission";
inline constexpr std::string_view kRateLimit = "rate_limit";
inline constexpr std::string_view kResourceNotFound = "resource_not_found";
// A run a signal or a cancel stopped before it finished.
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace category

namespace operation {
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kMutate = "mutate";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace operation

namespace outcome {
inline constexpr std::string_view kRecovered = "recovered";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kHandoff = "handoff";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace outcome

namespace owner {
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kRule = "rule";
}  // namespace owner

// One captured failure. JSON keys: event_id, recorded_at, command_path (left
// out when empty), error, exit_code.
struct Snapshot {
  std::string EventID;
  std::string RecordedAt;  // RFC 3339 UTC, up to nine fractional digits
  std::vector<std::string> CommandPath;
  std::string Error;
  int ExitCode = 0;
};

// The records below use their field names as JSON keys, in this order; an
// empty list is written as null and an absent record as null.
struct FailureContext {
  std::string EventID;
  std::vector<std::string> CommandPath;
  std::string Product;
  std::string Tool;
  std::string OperationKind;
  std::string ErrorCategory;
  std::string FailureReason;
  int ExitCode = 0;
  std::string TraceID;
  std::string ArgsSummary;
  std::string RawError;
  // The command line that resumes the failed run from its saved state, when
  // the run knows one (left out of the record when empty).
  std::vector<std::string> ResumeArgv;
  // Whether the run's own answer said it may be run again (its error's
  // `retryable`); unset when the answer said nothing (left out of the record).
  std::optional<bool> Retryable;
};

struct Replay {
  std::vector<std::string> CommandPath;
  std::vector<std::string> Arguments;
  std::vector<std::string> RedactedArgs;
  std::string ArgsSummary;
};

struct ActionPlan {
  std::string Category;
  double Confidence = 0;
  std::vector<std::string> SafeActions;
  std::vector<std::string> HumanActions;
  bool ShouldRetry = false;
  bool ShouldStop = false;
  std::vector<std::string> Evidence;
};

// Context, Replay and Plan are always written as objects.
struct AnalysisBundle {
  std::string EventID;
  FailureContext Context;
  recovery::Replay Replay;
  ActionPlan Plan;
  std::vector<std::string> OperatorActions;
  std::string FinalizeHint;
};

struct ActionAttempt {
  std::string CommandSummary;
  std::string Result;
  std::string ErrorSummary;
  std::string Source;
};

struct ExecutionDetails {
  std::string EventID;
  std::string Outcome;
  std::vector<std::string> AttemptedActions;
  std::vector<ActionAttempt> Attempts;
  std::string Result;
  std::string ErrorSummary;
  std::string Notes;
  std::string DecisionOwner;
};

// One line of events.jsonl. ID is the record's own id, EventID the captured
// failure it belongs to.
struct Event {
  std::string ID;
  std::string EventID;
  std::string Phase;
  std::string Message;
  std::string RecordedAt;
  std::optional<FailureContext> Context;
  std::optional<recovery::Replay> Replay;
  std::optional<ActionPlan> Plan;
  std::optional<AnalysisBundle> Bundle;
  std::optional<ExecutionDetails> Execution;
};

// Everything known about one event, assembled by LoadByEventID (never stored).
struct EventRecord {
  recovery::Snapshot Snapshot;
  std::string Outcome;
  std::optional<FailureContext> Context;
  std::optional<ActionPlan> Plan;
  std::optional<AnalysisBundle> Bundle;
  std::optional<ExecutionDetails> Execution;
  std::vector<Event> Events;  // file order
};

struct HistoryPage {
  std::vector<Snapshot> Entries;  // newest first
  std::string NextCursor;         // set only when HasMore
  bool HasMore = false;
};

class Store {
 public:
  explicit Store(std::string baseDir) : baseDir_(std::move(baseDir)) {}

  [[nodiscard]] const std::string& BaseDir() const { return baseDir_; }
  // <base>/recovery.
  [[nodiscard]] std::string Dir() const;

  // Records a failure: last_error.json is replaced (through a temporary file
  // and a rename, so readers never see a partial file), the snapshot is
  // appended to the history and a "captured" event to the event log. The
  // context's event id is kept; a new one is made when it has none. A step
  // that fails stops the capture; what earlier steps wrote stays.
  [[nodiscard]] std::expected<Snapshot, errors::Error> Capture(const FailureContext& context,
                                                               const Replay& replay) const;

  // The newest snapshot. A missing file is the file system's not-exist error;
  // "decode recovery snapshot: ..." when it does not decode.
  [[nodiscard]] std::expected<Snapshot, errors::Error> LoadLast() const;

  // History newest first, after the entry whose id is `cursor` (from the
  // newest when empty); limit <= 0 means no limit. No history file gives an
  // empty page; an unknown cursor fails with "recovery event not found: <id>".
  // Lines that do not decode are skipped.
  [[nodiscard]] std::expected<HistoryPage, errors::Error> LoadHistoryPage(int limit, std::string_view cursor) const;

  // The snapshot and every lifecycle event of the id; the latest context,
  // plan, bundle and execution win. Fails with "recovery event not found: <id>"
  // when neither the history nor the event log knows the id.
  [[nodiscard]] std::expected<EventRecord, errors::Error> LoadByEventID(std::string_view eventID) const;

  // Lifecycle saves: each appends one event to the event log of an existing
  // event ("recovery event id is required", "recovery event not found: <id>").
  // A record carrying another event id fails with
  // "<label> event id \"x\" does not match \"y\""; an empty one is set.
  [[nodiscard]] std::expected<void, errors::Error> SavePlan(std::string_view eventID, const ActionPlan& plan) const;
  [[nodiscard]] std::expected<void, errors::Error> SaveAnalysis(std::string_view eventID,
                                                                const AnalysisBundle& bundle) const;
  // The outcome is stored as given and replaces any earlier one.
  [[nodiscard]] std::expected<void, errors::Error> Finalize(std::string_view eventID, std::string_view outcome,
                                                            const ExecutionDetails& execution) const;

 private:
  std::string baseDir_;
};

[[nodiscard]] Store NewStore(std::string baseDir);

// "evt_" and 16 lower-case hex digits from the cryptographic random source;
// "evt_" and the Unix time in nanoseconds when that source fails.
[[nodiscard]] std::string newEventID();

// The JSON forms of the records, exactly as the store writes them. A
// non-finite Confidence is written as null (the store refuses to write one).
[[nodiscard]] nlohmann::ordered_json ToJSON(const Snapshot& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const FailureContext& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const Replay& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const ActionPlan& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const AnalysisBundle& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const ActionAttempt& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const ExecutionDetails& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const Event& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const EventRecord& value);

// Reads a record from its JSON form: key names match in any letter case,
// unknown keys are ignored and null leaves a field empty; a value of another
// JSON type fails. Returns an empty Error on success.
[[nodiscard]] errors::Error FromJSON(const nlohmann::ordered_json& json, Snapshot& out);
[[nodiscard]] errors::Error FromJSON(const nlohmann::ordered_json& json, FailureContext& out);
[[nodiscard]] errors::Error FromJSON(const nlohmann::ordered_json& json, Replay& out);
[[nodiscard]] errors::Error FromJSON(const nlohmann::ordered_json& json, ActionPlan& out);
[[nodiscard]] errors::Error FromJSON(const nlohmann::ordered_json& json, AnalysisBundle& out);
[[nodiscard]] errors::Error FromJSON(const nlohmann::ordered_json& json, ActionAttempt& out);
[[nodiscard]] errors::Error FromJSON(const nlohmann::ordered_json& json, ExecutionDetails& out);
[[nodiscard]] errors::Error FromJSON(const nlohmann::ordered_json& json, Event& out);

}  // namespace sellbox::recovery
