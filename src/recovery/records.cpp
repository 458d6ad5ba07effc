// JSON forms of the recovery records. Reading follows the rules of the
// files' original writer: any letter case in key names, the last of two
// keys that name one field wins, unknown keys are ignored, null is "empty".
#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "jsonstrict/fields_detail.hpp"
#include "recovery/recovery.hpp"

namespace sellbox::recovery {
namespace {

namespace f = jsonstrict::fields;

using Value = nlohmann::ordered_json;

// The policy that f::Decode is given for these records: how keys are matched, and how a mismatch
// becomes an error text. Changing a text here changes what FromJSON reports for each record type.
struct Dialect {
  using Error = errors::Error;
  // Document order decides which of several bad fields is reported: {"Phase":1,"ID":2} fails on
  // Phase, although ID comes first in the Event table.
  static constexpr f::Rules kRules{.keys = f::Keys::AnyCase, .order = f::Order::Document};

  static Error WrongType(const f::Mismatch& m) {
    std::string want;
    // Several expectations share one word, so a number out of range reads like one of the wrong
    // type: 4294967296 in ExitCode gives "cannot unmarshal number into field ExitCode of type
    // int". There is no default case, so an enumerator not listed here would leave the type name
    // empty.
    switch (m.expected) {
      case f::Expect::Object: want = "object"; break;
      case f::Expect::Text:
      case f::Expect::TextItem:
      case f::Expect::TextValue:
      case f::Expect::EnumName: want = "string"; break;
      case f::Expect::Bool: want = "bool"; break;
      case f::Expect::Integer:
      case f::Expect::IntegerRange: want = "int"; break;
      case f::Expect::Number: want = "float64"; break;
      // An empty item name stands for a list of strings. Arguments is thus reported as "[]string"
      // and Attempts as "[]RecoveryAttempt".
      case f::Expect::List: want = "[]" + std::string(m.item.empty() ? "string" : m.item); break;
      case f::Expect::Map: want = "map"; break;
    }
    return errors::New(
        fmt::format("json: cannot unmarshal {} into field {} of type {}", f::TypeWord(m.found), m.field, want));
  }
  static Error Missing(std::string_view key) { return errors::New(fmt::format("json: missing field {}", key)); }
  static Error Unknown(std::string_view /*record*/, std::string_view key) {
    return errors::New(fmt::format("json: unknown field \"{}\"", key));
  }
};

// Writes the key even when the field holds nothing: an empty string as "", an absent optional
// record as null.
constexpr auto A = f::Emit::Always;
// Used for the lists, where an empty one is written as null and not as [].
constexpr auto N = f::Emit::NullWhenEmpty;
// Used by the tables of the records that can also be read back; EventRecord, which is only
// written, takes Free.
constexpr auto kFrozen = f::Bytes::Frozen;

}  // namespace

// The tables: keys in the files' order. A record's name is what a value of
// the wrong type in its place is reported as.

static const auto& FieldsOf(std::type_identity<Snapshot>) {
  // The tag argument carries no data and only lets overload resolution pick the table by record
  // type. The table is built on the first call and shared afterwards; the language makes that
  // first build thread-safe.
  static const auto table =
      f::Record<Snapshot>("Snapshot", kFrozen, f::Member("event_id", &Snapshot::EventID, A),
                          f::Member("recorded_at", &Snapshot::RecordedAt, A),
                          f::Member("command_path", &Snapshot::CommandPath, f::Emit::OmitEmpty),
                          f::Member("error", &Snapshot::Error, A), f::Member("exit_code", &Snapshot::ExitCode, A));
  return table;
}

static const auto& FieldsOf(std::type_identity<FailureContext>) {
  using C = FailureContext;
  // The name differs from the C++ type and shows up in errors: {"Context":[]} is reported against
  // RecoveryContext. The last two members are left out when empty, so a context without them ends
  // at RawError; writing them always would change the bytes of such records.
  static const auto table =
      f::Record<C>("RecoveryContext", kFrozen, f::Member("EventID", &C::EventID, A),
                   f::Member("CommandPath", &C::CommandPath, N), f::Member("Product", &C::Product, A),
                   f::Member("Tool", &C::Tool, A), f::Member("OperationKind", &C::OperationKind, A),
                   f::Member("ErrorCategory", &C::ErrorCategory, A), f::Member("FailureReason", &C::FailureReason, A),
                   f::Member("ExitCode", &C::ExitCode, A), f::Member("TraceID", &C::TraceID, A),
                   f::Member("ArgsSummary", &C::ArgsSummary, A), f::Member("RawError", &C::RawError, A),
                   f::Member("ResumeArgv", &C::ResumeArgv, f::Emit::OmitEmpty),
                   f::Member("Retryable", &C::Retryable, f::Emit::OmitEmpty));
  return table;
}

static const auto& FieldsOf(std::type_identity<Replay>) {
  // The order of the members here, not the order in the struct, sets the key order in the output.
  static const auto table = f::Record<Replay>("Replay", kFrozen, f::Member("CommandPath", &Replay::CommandPath, N),
                                              f::Member("Arguments", &Replay::Arguments, N),
                                              f::Member("RedactedArgs", &Replay::RedactedArgs, N),
                                              f::Member("ArgsSummary", &Replay::ArgsSummary, A));
  return table;
}

// Confidence is written in its shortest round-trip form ("1", "0.98").
static const auto& FieldsOf(std::type_identity<ActionPlan>) {
  using P = ActionPlan;
  // The numbers and flags are always written, so a default plan still shows Confidence 0 and both
  // flags as false.
  static const auto table = f::Record<P>(
      "RecoveryPlan", kFrozen, f::Member("Category", &P::Category, A), f::Member("Confidence", &P::Confidence, A),
      f::Member("SafeActions", &P::SafeActions, N), f::Member("HumanActions", &P::HumanActions, N),
      f::Member("ShouldRetry", &P::ShouldRetry, A), f::Member("ShouldStop", &P::ShouldStop, A),
      f::Member("Evidence", &P::Evidence, N));
  return table;
}

static const auto& FieldsOf(std::type_identity<AnalysisBundle>) {
  using B = AnalysisBundle;
  // The nested records are written through their own tables, so a change to one of those also
  // changes the bytes of a bundle.
  static const auto table = f::Record<B>(
      "RecoveryBundle", kFrozen, f::Member("EventID", &B::EventID, A), f::Member("Context", &B::Context, A),
      f::Member("Replay", &B::Replay, A), f::Member("Plan", &B::Plan, A),
      f::Member("OperatorActions", &B::OperatorActions, N), f::Member("FinalizeHint", &B::FinalizeHint, A));
  return table;
}

static const auto& FieldsOf(std::type_identity<ActionAttempt>) {
  using T = ActionAttempt;
  static const auto table = f::Record<T>(
      "RecoveryAttempt", kFrozen, f::Member("CommandSummary", &T::CommandSummary, A),
      f::Member("Result", &T::Result, A), f::Member("ErrorSummary", &T::ErrorSummary, A),
      f::Member("Source", &T::Source, A));
  return table;
}

static const auto& FieldsOf(std::type_identity<ExecutionDetails>) {
  using E = ExecutionDetails;
  // The items of Attempts have their own table, whose name appears in errors: a number in the list
  // is reported against RecoveryAttempt with wanted type object.
  static const auto table = f::Record<E>(
      "RecoveryExecution", kFrozen, f::Member("EventID", &E::EventID, A), f::Member("Outcome", &E::Outcome, A),
      f::Member("AttemptedActions", &E::AttemptedActions, N), f::Member("Attempts", &E::Attempts, N),
      f::Member("Result", &E::Result, A), f::Member("ErrorSummary", &E::ErrorSummary, A),
      f::Member("Notes", &E::Notes, A), f::Member("DecisionOwner", &E::DecisionOwner, A));
  return table;
}

static const auto& FieldsOf(std::type_identity<Event>) {
  using E = Event;
  // The five optional records are written even when absent, as null, so an event line has all ten
  // keys whatever its phase.
  static const auto table = f::Record<E>(
      "RecoveryEvent", kFrozen, f::Member("ID", &E::ID, A), f::Member("EventID", &E::EventID, A),
      f::Member("Phase", &E::Phase, A), f::Member("Message", &E::Message, A),
      f::Member("RecordedAt", &E::RecordedAt, A), f::Member("Context", &E::Context, A),
      f::Member("Replay", &E::Replay, A), f::Member("Plan", &E::Plan, A), f::Member("Bundle", &E::Bundle, A),
      f::Member("Execution", &E::Execution, A));
  return table;
}

// Written only (LoadByEventID assembles it; it is never stored).
static const auto& FieldsOf(std::type_identity<EventRecord>) {
  using R = EventRecord;
  // Plan and Bundle come out as null when the event has none, and Events as null when the list is
  // empty.
  static const auto table = f::Record<R>(
      "RecoveryRecord", f::Bytes::Free, f::Member("Snapshot", &R::Snapshot, A), f::Member("Outcome", &R::Outcome, A),
      f::Member("Context", &R::Context, A), f::Member("Plan", &R::Plan, A), f::Member("Bundle", &R::Bundle, A),
      f::Member("Execution", &R::Execution, A), f::Member("Events", &R::Events, N));
  return table;
}

// Defines the encoder and decoder of one record type. Decode's result is turned into the
// convention of the header: an empty Error means success, so a caller tests the result for true to
// see a failure.
#define RECOVERY_RECORD_CODEC(T)                                                     \
  Value ToJSON(const T& value) { return f::Encode(value); }                          \
  errors::Error FromJSON(const Value& json, T& out) {                                \
    auto r = f::Decode<Dialect>(json, out);                                          \
    return r ? errors::Error{} : std::move(r.error());                               \
  }

// Each type listed needs a FieldsOf table above. EventRecord stays off the list because it has no
// decoder; its encoder is written out below.
RECOVERY_RECORD_CODEC(Snapshot)
RECOVERY_RECORD_CODEC(FailureContext)
RECOVERY_RECORD_CODEC(Replay)
RECOVERY_RECORD_CODEC(ActionPlan)
RECOVERY_RECORD_CODEC(AnalysisBundle)
RECOVERY_RECORD_CODEC(ActionAttempt)
RECOVERY_RECORD_CODEC(ExecutionDetails)
RECOVERY_RECORD_CODEC(Event)

#undef RECOVERY_RECORD_CODEC

Value ToJSON(const EventRecord& value) { return f::Encode(value); }

}  // namespace sellbox::recovery
