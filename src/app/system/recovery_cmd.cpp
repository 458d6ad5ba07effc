// The `recovery` commands over the store of captured failures: last, history and get read records; plan and execute
// plan the record --last or --event-id selects (the plan stored as a lifecycle event); finalize records the outcome
// with an optional execution file the agent wrote, read strictly, whose problems are reported as bad flag values.
#include "app/system/recovery_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <utility>

#include "app/frame/output/json_envelope.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/commands/version.hpp"
#include "app/system/flags.hpp"
#include "app/system/reasons.hpp"
#include "cobracmd/command.hpp"
#include "recovery/planner.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/json.hpp"
#include "validate/path.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app {
namespace {

using RecoveryCmdJSON = nlohmann::ordered_json;

// Used as a prefix in error messages and as the flag name in the path check, so it carries its
// dashes.
constexpr std::string_view kRecoveryExecutionFileFlag = "--execution-file";
// Marks attempts that legacyRecoveryAttempts made up from a bare count, apart from those an agent
// described one by one.
constexpr std::string_view kRecoveryLegacySource = "legacy_execution_file";

// Shared form for values that were readable but not acceptable: one reason id for agents to match
// on, with the message and hint varying by case.
errors::Error recoveryInvalidValue(std::string message, std::string hint) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(system::reasons::kInvalidParameterValue), errors::WithHint(std::move(hint))});
}

// --- execution file ------------------------------------------------------

// The members of an execution file this command reads; all optional.
struct RecoveryExecutionFilePayload {
  std::string EventID;
  std::string Outcome;
  std::string Action;
  std::vector<std::string> Actions;
  // A legacy count, read when `attempts` is absent or null. The default 0 yields no attempts.
  std::int64_t Attempt = 0;
  const RecoveryCmdJSON* Attempts = nullptr;  // points into the decoded document
  std::string Result;
  // Fallback for ErrorSummary; loadRecoveryExecution reads it when that one is blank.
  std::string Error;
  std::string ErrorSummary;
  std::string Notes;
  std::string DecisionOwner;
};

// Names the type for error messages. Whatever matches none of the checks is reported as null.
std::string recoveryJSONTypeName(const RecoveryCmdJSON& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

errors::Error recoveryMemberTypeError(std::string_view key, const RecoveryCmdJSON& v, std::string_view want) {
  return errors::New(fmt::format("cannot decode {} into member \"{}\" of type {}", recoveryJSONTypeName(v), key, want));
}

// Null and absent leave the text empty.
errors::Error recoveryReadText(const RecoveryCmdJSON& obj, std::string_view key, std::string& out) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return recoveryMemberTypeError(key, *it, "string");
  // The text is stored untrimmed; callers decide whether blanks matter.
  out = it->get<std::string>();
  return {};
}

// Accepts whole numbers that fit a signed 64-bit value. `3.0` is refused because it is a float,
// and so is 9223372036854775808, one above the maximum, which would otherwise wrap to a negative
// count.
std::expected<std::int64_t, errors::Error> recoveryInteger(const RecoveryCmdJSON& v, std::string_view what) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
    return v.get<std::int64_t>();
  return std::unexpected(errors::New(fmt::format("cannot decode {} {} as an integer", recoveryJSONTypeName(v), what)));
}

// Checks types and copies members, without judging their values; matching the id, the outcome and
// the owner is left to loadRecoveryExecution. Unknown members are ignored. The result points into
// `doc` through Attempts, so `doc` has to outlive it.
std::expected<RecoveryExecutionFilePayload, errors::Error> decodeRecoveryExecutionPayload(const RecoveryCmdJSON& doc) {
  RecoveryExecutionFilePayload p;
  // A file holding just `null` counts as an object with no members.
  if (doc.is_null()) return p;
  if (!doc.is_object()) {
    return std::unexpected(errors::New(fmt::format("cannot decode {} into an execution object", recoveryJSONTypeName(doc))));
  }
  // Pairs a member name with the field it fills. The first wrong type in this order ends the
  // decoding, so one error is reported even when several members are wrong.
  for (auto [key, dst] : {std::pair{"event_id", &p.EventID}, std::pair{"outcome", &p.Outcome},
                          std::pair{"action", &p.Action}, std::pair{"result", &p.Result},
                          std::pair{"error", &p.Error}, std::pair{"error_summary", &p.ErrorSummary},
                          std::pair{"notes", &p.Notes}, std::pair{"decision_owner", &p.DecisionOwner}}) {
    if (errors::Error e = recoveryReadText(doc, key, *dst)) return std::unexpected(e);
  }
  if (auto it = doc.find("actions"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(recoveryMemberTypeError("actions", *it, "list of strings"));
    for (const RecoveryCmdJSON& a : *it) {
      if (a.is_null()) {
        // A null entry keeps its place as an empty string, so `["a",null]` gives two actions.
        p.Actions.emplace_back();
      } else if (a.is_string()) {
        p.Actions.push_back(a.get<std::string>());
      } else {
        return std::unexpected(recoveryMemberTypeError("actions", a, "string"));
      }
    }
  }
  if (auto it = doc.find("attempt"); it != doc.end() && !it->is_null()) {
    auto n = recoveryInteger(*it, "attempt");
    if (!n) return std::unexpected(n.error());
    p.Attempt = *n;
  }
  // Stored without a type check, because an array, an integer and null are treated differently
  // later on in decodeRecoveryAttempts.
  if (auto it = doc.find("attempts"); it != doc.end()) p.Attempts = &*it;
  return p;
}

// Turns one element of the `attempts` array into an attempt with trimmed texts. Absent members
// stay empty; they are not filled from the file's top-level result or error_summary.
std::expected<recovery::ActionAttempt, errors::Error> decodeRecoveryAttemptObject(const RecoveryCmdJSON& v) {
  recovery::ActionAttempt a;
  // A null element still counts as an attempt, though a blank one.
  if (v.is_null()) return a;
  if (!v.is_object()) return std::unexpected(errors::New(fmt::format("cannot decode {} into an attempt object", recoveryJSONTypeName(v))));
  for (auto [key, dst] : {std::pair{"command_summary", &a.CommandSummary}, std::pair{"result", &a.Result},
                          std::pair{"error_summary", &a.ErrorSummary}, std::pair{"source", &a.Source}}) {
    if (errors::Error e = recoveryReadText(v, key, *dst)) return std::unexpected(e);
    *dst = strutil::Trim(*dst);
  }
  return a;
}

// --- commands --------------------------------------------------------------

StaticOutputField recoveryField(std::string name, std::string type, std::string description) {
  return StaticOutputField{std::move(name), std::move(type), std::move(description)};
}

// Kept in one place so that the commands looking up a record by id announce the same code and
// reason.
StaticExitCode recoveryNotFoundExit() {
  return {43, system::reasons::kRecoveryEventNotFound, "No recovery record exists for the requested event ID"};
}

// What a captured failure leaves: a remote read refused by the service, safe
// to replay.
StaticInputFile recoveryHistoryState() {
  return savedStateInput("recovery-history",
                         "The failures captured from earlier commands, kept in the configuration folder",
                         "sellbox workflow rfq quote-history --format json");
}

// Tells a caller where an id comes from: run `recovery last` and take `event_id` from its answer.
// Shared by the commands that need one.
StaticInputFile recoveryEventIdInput(std::string name) {
  return printedIdInput(std::move(name), "A captured failure's event_id, as recovery last or history prints it",
                        "sellbox recovery last --format json", "event_id");
}

// The contract plan and execute have in common; they differ in the output fields and the success
// text passed in.
StaticCommandContract recoverySelectorContract(std::vector<StaticOutputField> fields, std::string successText) {
  StaticCommandContract c;
  c.InputFiles = {recoveryHistoryState(), recoveryEventIdInput("event-id")};
  // Set for both commands, since even `plan` writes to the store by saving the plan it made.
  c.Mutating = true;
  c.OutputFields = std::move(fields);
  // Declares the choice for readers of the contract. The check that returns an error for none or
  // both is in loadRecoveryRecord.
  c.Constraints = {{"one_of", {"last", "event-id"}, "Provide either --last or --event-id to choose the source recovery record"}};
  c.ExitCodes = {{0, "success", std::move(successText)},
                 {39, system::reasons::kConflictingFlags, "Both --last and --event-id were supplied"},
                 {33, system::reasons::kMissingRequiredParameter, "No recovery selector (--last or --event-id) was supplied"},
                 recoveryNotFoundExit(),
                 {30, system::reasons::kRecoveryHistoryEmpty, "With --last: no execution failure has been captured yet"}};
  return c;
}

// The two ways to pick a record. A blank EventID counts as not given, so `--last --event-id " "`
// still selects the latest.
struct RecoverySelectorFlags {
  bool Last = false;
  std::string EventID;
};

// Hands addresses inside `flags` to the flag set, so the caller has to keep the struct alive as
// long as the command. newRecoveryPlannedCommand does this with a shared pointer that Run
// captures.
void registerRecoverySelectorFlags(cobracmd::Command& cmd, RecoverySelectorFlags& flags) {
  cmd.Flags().BoolVar(&flags.Last, "last", "", false, "Use the latest captured failure");
  cmd.Flags().StringVar(&flags.EventID, system::flagnames::kFlagEventId, "", "",
                        std::string("Load a captured failure by event ID") + std::string(kPrintedIdNote));
}

// The plan of a selected record, stored as a lifecycle event.
struct RecoveryPlanned {
  recovery::EventRecord record;
  recovery::FailureContext context;
  recovery::ActionPlan plan;
};

// Load, derive the context, plan, save, in that order. The answer is built after the save, so a
// caller sees a plan only once it has been stored. Running it again for the same record saves
// again.
std::expected<RecoveryPlanned, errors::Error> planRecoveryRecord(const recovery::Store& store,
                                                                 const RecoverySelectorFlags& flags) {
  auto record = loadRecoveryRecord(store, flags.Last, flags.EventID);
  if (!record) return std::unexpected(record.error());
  RecoveryPlanned out;
  // Also works for records without a stored context, for which a smaller one is built from the
  // snapshot.
  out.context = recoveryContextForRecord(*record);
  out.plan = recovery::Planner{}.Plan(out.context);
  // Uses the id from `record`, so it has to come before the move below.
  if (auto saved = store.SavePlan(record->Snapshot.EventID, out.plan); !saved) return std::unexpected(saved.error());
  // This is the record as loaded before the save; it is not read again to pick up the plan just
  // stored.
  out.record = std::move(*record);
  return out;
}

// Finds the replay arguments from the most direct source down: the first lifecycle event that
// carries a replay, then the captured bundle, then a minimal one made from the context.
recovery::Replay recoveryReplayFor(const RecoveryPlanned& planned) {
  for (const recovery::Event& event : planned.record.Events) {
    if (event.Replay) return *event.Replay;
  }
  if (planned.record.Bundle) return planned.record.Bundle->Replay;
  // Last resort. When the context itself came from the snapshot, recoveryContextForRecord set no
  // argument summary, so the replay then amounts to little more than the command path.
  recovery::Replay replay;
  replay.CommandPath = planned.context.CommandPath;
  replay.ArgsSummary = planned.context.ArgsSummary;
  return replay;
}

// Prints the newest snapshot alone, without the context and events that `get` adds. It takes no
// selector, and so needs its own wording when the history is empty.
std::unique_ptr<cobracmd::Command> newRecoveryLastCommand(std::shared_ptr<const recovery::Store> store) {
  auto cmd = cobracmd::NewCommand("last", "Show the last captured execution failure");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.OutputFields = {recoveryField("event_id", "string", "Recovery event identifier"),
                      recoveryField("recorded_at", "string", "Capture timestamp"),
                      recoveryField("command_path", "array", "Command path that failed"),
                      recoveryField("error", "string", "Captured error message"),
                      recoveryField("exit_code", "integer", "Captured process exit code")};
    c.InputFiles = {recoveryHistoryState()};
    c.ExitCodes = {{0, "success", "Last recovery snapshot returned successfully"},
                   {30, system::reasons::kRecoveryHistoryEmpty, "No execution failure has been captured yet"}};
    return c;
  });
  cmd->Run = [store](cobracmd::Command& self, const cobracmd::Args&) -> cobracmd::Result {
    auto last = store->LoadLast();
    if (!last) {
      errors::Error err = normalizeRecoveryLookupError(last.error());
      // Nothing captured yet. `last` takes no selector, so its hint names none.
      if (const errors::Structured* s = err.Find(); s != nullptr && s->Reason == system::reasons::kRecoveryHistoryEmpty) {
        // Copied out first, since `s` was obtained from `err`, which the next statement replaces.
        std::string message = s->Message;
        err = errors::NewValidation(
            std::move(message),
            {errors::WithReason(system::reasons::kRecoveryHistoryEmpty),
             errors::WithHint("Nothing has failed yet: a failed sellbox command is captured here, and `sellbox "
                              "recovery history` lists every capture.")});
      }
      // Other failures leave with the normalized error unchanged; the empty-history case alone had
      // its hint replaced.
      return std::unexpected(err);
    }
    return writeSuccessEnvelopeJSON(&self, recovery::ToJSON(*last));
  };
  return cmd;
}

// Lists snapshots page by page. The `next_cursor` of one answer is what the caller passes as
// --cursor for the following page, and paging can stop when `has_more` is false.
std::unique_ptr<cobracmd::Command> newRecoveryHistoryCommand(std::shared_ptr<const recovery::Store> store) {
  auto cmd = cobracmd::NewCommand("history", "Show captured execution failure history");
  // The same 50 is given to IntVar below as the flag's default; change both together.
  auto limit = std::make_shared<int>(50);
  auto cursor = std::make_shared<std::string>();
  cmd->Flags().IntVar(limit.get(), "limit", "", 50, "Maximum history entries to return");
  cmd->Flags().StringVar(cursor.get(), "cursor", "", "", "Resume history listing after the supplied event ID");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Paginated = true;
    c.JQExample = ".data[].event_id";
    c.CursorParam = "cursor";
    c.LimitParam = "limit";
    c.OutputFields = {recoveryField("[]snapshot", "array", "Captured recovery snapshots in newest-first order")};
    c.ExitCodes = {{0, "success", "Recovery history returned successfully"}};
    return c;
  });
  cmd->Run = [store, limit, cursor](cobracmd::Command& self, const cobracmd::Args&) -> cobracmd::Result {
    const std::string trimmed = strutil::Trim(*cursor);
    // The limit goes to the store as typed, with no range check here.
    auto page = store->LoadHistoryPage(*limit, trimmed);
    if (!page) return std::unexpected(normalizeRecoveryLookupError(page.error()));
    RecoveryCmdJSON data = RecoveryCmdJSON::array();
    for (const recovery::Snapshot& s : page->Entries) data.push_back(recovery::ToJSON(s));
    RecoveryCmdJSON pagination = RecoveryCmdJSON::object();
    pagination["limit"] = *limit;
    // The number of entries on this page, which can be below the limit, for instance when the
    // history runs out.
    pagination["returned"] = page->Entries.size();
    pagination["has_more"] = page->HasMore;
    if (!cursor->empty()) pagination["cursor"] = trimmed;
    // Left out when the store offers no further cursor, so the member's presence can itself be
    // tested.
    if (!page->NextCursor.empty()) pagination["next_cursor"] = page->NextCursor;
    RecoveryCmdJSON meta = RecoveryCmdJSON::object();
    meta["pagination"] = std::move(pagination);
    return writeSuccessEnvelopeJSONWithMeta(&self, data, &meta);
  };
  return cmd;
}

// Looks up one record by its positional id and prints it whole. Nothing is written, unlike with
// plan and execute.
std::unique_ptr<cobracmd::Command> newRecoveryGetCommand(std::shared_ptr<const recovery::Store> store) {
  auto cmd = cobracmd::NewCommand(
      "get <event-id>", "Show a captured execution failure by event ID", {}, cobracmd::ExactArgs(1));
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.OutputFields = {recoveryField("snapshot", "object", "Stored recovery snapshot"),
                      recoveryField("context", "object", "Recovery context details"),
                      recoveryField("events", "array", "Lifecycle events for the recovery record")};
    c.Positionals = {{"event-id", "string", std::string("Recovery event identifier") + std::string(kPrintedIdNote), true, {}}};
    c.InputFiles = {recoveryEventIdInput("event-id")};
    c.ExitCodes = {{0, "success", "Recovery record returned successfully"}, recoveryNotFoundExit()};
    return c;
  });
  cmd->Run = [store](cobracmd::Command& self, const cobracmd::Args& args) -> cobracmd::Result {
    // ExactArgs(1) refuses other argument counts before Run, so front() has an element. The id is
    // passed on untrimmed.
    auto record = store->LoadByEventID(args.front());
    if (!record) return std::unexpected(normalizeRecoveryLookupError(record.error()));
    return writeSuccessEnvelopeJSON(&self, recovery::ToJSON(*record));
  };
  return cmd;
}

// plan and execute: the record --last or --event-id selects is planned
// (the plan stored as a lifecycle event), then `respond` answers with it.
using RecoveryPlannedResponse =
    std::function<cobracmd::Result(cobracmd::Command&, const recovery::Store&, const RecoveryPlanned&)>;

// Common frame of plan and execute: it registers the selector flags, attaches the shared contract
// and runs the planning. `respond` is called after the plan was made and saved, and decides just
// what to add and print; an error from planning ends the command before that.
std::unique_ptr<cobracmd::Command> newRecoveryPlannedCommand(std::shared_ptr<const recovery::Store> store,
                                                             std::string use, std::string shortText,
                                                             std::vector<StaticOutputField> fields,
                                                             std::string successText, RecoveryPlannedResponse respond) {
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortText));
  // Shared because the flag set writes into it while parsing and Run reads it later, both after
  // this function has returned.
  auto flags = std::make_shared<RecoverySelectorFlags>();
  registerRecoverySelectorFlags(*cmd, *flags);
  // The fields and the text are captured by value, since the contract is built when the callback
  // is called. It passes copies on, so a further call gets the same contract.
  attachStaticContract(cmd.get(), [fields = std::move(fields), successText = std::move(successText)] {
    return recoverySelectorContract(fields, successText);
  });
  // Holding the store pointer in the lambda keeps the store alive for as long as the command
  // exists.
  cmd->Run = [store, flags, respond = std::move(respond)](cobracmd::Command& self,
                                                          const cobracmd::Args&) -> cobracmd::Result {
    auto planned = planRecoveryRecord(*store, *flags);
    if (!planned) return std::unexpected(planned.error());
    return respond(self, *store, *planned);
  };
  return cmd;
}

// Adds nothing to the common frame beyond the answer: the id, the context the plan was drawn from
// and the plan. The store reference is ignored because the plan is already saved by then.
std::unique_ptr<cobracmd::Command> newRecoveryPlanCommand(std::shared_ptr<const recovery::Store> store) {
  return newRecoveryPlannedCommand(
      std::move(store), "plan", "Generate a recovery plan from a captured failure",
      {recoveryField("event_id", "string", "Recovery event identifier"),
       recoveryField("context", "object", "Recovery context details"),
       recoveryField("plan", "object", "Generated recovery plan")},
      "Recovery plan generated successfully",
      [](cobracmd::Command& self, const recovery::Store&, const RecoveryPlanned& planned) -> cobracmd::Result {
        RecoveryCmdJSON data = RecoveryCmdJSON::object();
        data["event_id"] = planned.record.Snapshot.EventID;
        data["context"] = recovery::ToJSON(planned.context);
        data["plan"] = recovery::ToJSON(planned.plan);
        return writeSuccessEnvelopeJSON(&self, data);
      });
}

// Goes one step further than `plan`: it joins context, replay and plan into an analysis bundle,
// stores that too and prints it. One call therefore saves twice, first the plan and then the
// analysis.
std::unique_ptr<cobracmd::Command> newRecoveryExecuteCommand(std::shared_ptr<const recovery::Store> store) {
  return newRecoveryPlannedCommand(
      std::move(store), "execute", "Generate a recovery analysis bundle from a captured failure",
      {recoveryField("event_id", "string", "Recovery event identifier"),
       recoveryField("context", "object", "Recovery context details"),
       recoveryField("replay", "object", "Reconstructed replay arguments"),
       recoveryField("plan", "object", "Generated recovery plan"),
       recoveryField("finalize_hint", "string", "Suggested final outcome state")},
      "Recovery analysis generated successfully",
      [](cobracmd::Command& self, const recovery::Store& store, const RecoveryPlanned& planned) -> cobracmd::Result {
        recovery::AnalysisBundle bundle =
            recovery::Executor{}.Execute(planned.context, recoveryReplayFor(planned), planned.plan);
        // The bundle is printed only after it was stored. If this save fails, the plan saved
        // earlier remains in the store.
        if (auto saved = store.SaveAnalysis(planned.record.Snapshot.EventID, bundle); !saved)
          return std::unexpected(saved.error());
        return writeSuccessEnvelopeJSON(&self, recovery::ToJSON(bundle));
      });
}

// Raw flag texts; Run trims the id, checks the outcome and loads the file.
struct RecoveryFinalizeFlags {
  std::string EventID;
  std::string Outcome;
  std::string ExecutionFile;
};

// Closes a recovery by recording its outcome, with details either from --execution-file or from a
// small default. The contract's file description and loadRecoveryExecution have to agree: a member
// added to one belongs in the other as well.
std::unique_ptr<cobracmd::Command> newRecoveryFinalizeCommand(std::shared_ptr<const recovery::Store> store) {
  auto cmd = cobracmd::NewCommand("finalize", "Finalize a recovery event outcome");
  cmd->Example =
      "  sellbox recovery finalize --event-id <event-id> --outcome <outcome>\n  sellbox recovery finalize --event-id "
      "<event-id> --outcome <outcome> --execution-file <execution-file> --format json";
  auto flags = std::make_shared<RecoveryFinalizeFlags>();
  cmd->Flags().StringVar(&flags->EventID, system::flagnames::kFlagEventId, "", "",
                         std::string("Recovery event ID") + std::string(kPrintedIdNote));
  cmd->Flags().StringVar(&flags->Outcome, "outcome", "", "", "Recovery outcome: recovered|failed|handoff");
  cmd->Flags().StringVar(&flags->ExecutionFile, "execution-file", "", "", "Recovery execution details JSON file");
  (void)describeInputFileFlag(*cmd, "execution-file", "JSON");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    // The schema lists both the current members and the older ones: `action` beside `actions`,
    // `error` beside `error_summary`, and a count given as `attempt` or as an integer `attempts`.
    c.InputFiles = {{"execution-file", "json",
                     "What the agent did to recover, written by the agent: one JSON object, every member optional; "
                     "event_id and outcome, when given, match --event-id and --outcome; actions (or one action) names "
                     "what was tried, attempts lists each try (or is a count), error_summary (or error) the last fault",
                     staticInputSchema(R"({"type":"object","properties":{
  "event_id":{"type":"string"},"outcome":{"type":"string","enum":["recovered","failed","handoff"]},
  "action":{"type":"string"},"actions":{"type":"array","items":{"type":"string"}},
  "attempts":{"type":["array","integer"],"items":{"type":"object","properties":{
    "command_summary":{"type":"string"},"result":{"type":"string"},"error_summary":{"type":"string"},
    "source":{"type":"string"}}}},
  "attempt":{"type":"integer"},"result":{"type":"string"},"error":{"type":"string"},
  "error_summary":{"type":"string"},"notes":{"type":"string"},
  "decision_owner":{"type":"string","enum":["unknown","user","rule"]}},
  "example":{"outcome":"recovered","actions":["refresh the login","retry the call"],
             "attempts":[{"command_summary":"reran the failed call after the login refresh","result":"ok"}],
             "result":"orders listed after the login refresh","decision_owner":"rule"}})"),
                     ""},
                    recoveryEventIdInput("event-id")};
    c.Mutating = true;
    c.RequiredFlags = {{"event-id", true}, {"outcome", true}};
    c.OutputFields = {recoveryField("event_id", "string", "Recovery event identifier"),
                      recoveryField("outcome", "string", "Finalized recovery outcome"),
                      recoveryField("execution_recorded", "boolean",
                                    "Whether execution details were loaded from --execution-file")};
    c.ExitCodes = {{0, "success", "Recovery event finalized successfully"},
                   {33, system::reasons::kMissingRequiredParameter, "--event-id or --outcome was not provided"},
                   {30, system::reasons::kInvalidParameterValue,
                    "--outcome is not one of recovered|failed|handoff, or --execution-file cannot be used"},
                   recoveryNotFoundExit()};
    return c;
  });
  // Checks run from cheap to costly, id first, then outcome, then file, and the store is reached
  // last. A call with bad input therefore changes no record.
  cmd->Run = [store, flags](cobracmd::Command& self, const cobracmd::Args&) -> cobracmd::Result {
    const std::string eventID = strutil::Trim(flags->EventID);
    if (eventID.empty()) return std::unexpected(newMissingEventIDError());
    // From here on the outcome is in its lower-case form, so ` Recovered ` is stored and printed
    // as `recovered`.
    auto outcome = parseRecoveryOutcome(flags->Outcome);
    if (!outcome) return std::unexpected(outcome.error());
    recovery::ExecutionDetails execution;
    execution.EventID = eventID;
    // Without a file the decision is credited to the user, with a fixed note.
    execution.DecisionOwner = std::string(recovery::owner::kUser);
    execution.Notes = "finalized via recovery command";
    // A blank path counts as no file and keeps the defaults above.
    const bool fromFile = !strutil::Blank(flags->ExecutionFile);
    if (fromFile) {
      auto loaded = loadRecoveryExecution(eventID, *outcome, flags->ExecutionFile);
      if (!loaded) return std::unexpected(loaded.error());
      // Replaces the whole struct, defaults included: a file without notes or decision_owner does
      // not inherit the fixed note or the user owner set above.
      execution = std::move(*loaded);
    }
    // A lookup failure, such as an unknown id, is normalized here to the same error the reading
    // commands give.
    if (auto done = store->Finalize(eventID, *outcome, execution); !done)
      return std::unexpected(normalizeRecoveryLookupError(done.error()));
    RecoveryCmdJSON data = RecoveryCmdJSON::object();
    data["event_id"] = eventID;
    data["outcome"] = *outcome;
    data["execution_recorded"] = fromFile;
    return writeSuccessEnvelopeJSON(&self, data);
  };
  return cmd;
}

}  // namespace

// Resolves the selector of plan and execute to one full record. Both selectors together are an
// error, and so is neither; a blank id counts as absent.
std::expected<recovery::EventRecord, errors::Error> loadRecoveryRecord(const recovery::Store& store, bool last,
                                                                        std::string_view eventID) {
  const std::string id = strutil::Trim(eventID);
  // Tested before any load, so a contradictory call fails the same way whether or not something
  // was captured.
  if (last && !id.empty()) return std::unexpected(newMutuallyExclusiveFlagsError("--last", "--event-id"));
  if (last) {
    auto snapshot = store.LoadLast();
    if (!snapshot) return std::unexpected(normalizeRecoveryLookupError(snapshot.error()));
    // LoadLast yields just a snapshot. The second lookup by its id fetches the context, events and
    // bundle that planning and replay draw on.
    auto record = store.LoadByEventID(snapshot->EventID);
    if (!record) return std::unexpected(normalizeRecoveryLookupError(record.error()));
    return record;
  }
  if (!id.empty()) {
    auto record = store.LoadByEventID(id);
    if (!record) return std::unexpected(normalizeRecoveryLookupError(record.error()));
    return record;
  }
  // Reached when --last is off and the id is blank.
  return std::unexpected(newMissingRecoverySelectorError());
}

// Prefers the context stored with the record. Otherwise it builds one from the snapshot, which
// covers the id, the command path, the exit code and the error text; the remaining fields keep
// their defaults.
recovery::FailureContext recoveryContextForRecord(const recovery::EventRecord& record) {
  if (record.Context) return *record.Context;
  recovery::FailureContext c;
  c.EventID = record.Snapshot.EventID;
  c.CommandPath = record.Snapshot.CommandPath;
  c.ExitCode = record.Snapshot.ExitCode;
  // The snapshot has a single error text, so it serves both as the reason and as the raw error.
  c.FailureReason = record.Snapshot.Error;
  c.RawError = record.Snapshot.Error;
  return c;
}

// Trims and lower-cases before comparing, and returns that form, so ` FAILED ` yields `failed`.
// Blank text is an error here; a caller for whom the outcome is optional has to test for blank
// first, as loadRecoveryExecution does.
std::expected<std::string, errors::Error> parseRecoveryOutcome(std::string_view text) {
  const std::string v = strutil::Lower(strutil::Trim(text));
  if (v == recovery::outcome::kRecovered || v == recovery::outcome::kFailed || v == recovery::outcome::kHandoff)
    return v;
  // The error quotes the text as given, not the normalized form, so users recognize their own
  // input.
  return std::unexpected(newInvalidRecoveryOutcomeError(text));
}

// Same normalizing as for outcomes, but blank text is accepted and means unknown.
std::expected<std::string, errors::Error> parseDecisionOwner(std::string_view text) {
  const std::string v = strutil::Lower(strutil::Trim(text));
  if (v.empty()) return std::string(recovery::owner::kUnknown);
  if (v == recovery::owner::kUnknown || v == recovery::owner::kUser || v == recovery::owner::kRule) return v;
  return std::unexpected(recoveryInvalidValue(
      fmt::format("decision_owner must be one of unknown|user|rule, got {}", strutil::Quote(text)),
      "Use decision_owner values unknown, user, or rule."));
}

// Expands a bare count into that many identical attempts, since the old form told how often
// something was tried but not what happened each time. With count 3 and actions `a` and `b`, the
// result is three attempts whose command summary is `a, b`. It sets no upper limit;
// decodeRecoveryAttempts checks that before calling.
std::vector<recovery::ActionAttempt> legacyRecoveryAttempts(std::int64_t count,
                                                             const std::vector<std::string>& actions,
                                                             std::string_view result, std::string_view errorSummary) {
  std::vector<recovery::ActionAttempt> out;
  // Zero or a negative count means no attempts, not an error. It also keeps the cast below from
  // turning a negative number into a huge size.
  if (count < 1) return out;
  recovery::ActionAttempt a;
  a.CommandSummary = strutil::Trim(strutil::Join(actions, ", "));
  a.Result = std::string(result);
  a.ErrorSummary = std::string(errorSummary);
  a.Source = std::string(kRecoveryLegacySource);
  out.assign(static_cast<std::size_t>(count), a);
  return out;
}

// Reads the attempts in whichever form the file used. An array gives one attempt per element; an
// integer is a legacy count; absent or null falls back to `attempt`. For example
// `{"attempts":null,"attempt":2}` yields two attempts, while `{"attempts":[{}],"attempt":2}`
// yields one, because the array wins and `attempt` is not looked at.
std::expected<std::vector<recovery::ActionAttempt>, errors::Error> decodeRecoveryAttempts(
    const RecoveryCmdJSON* attempts, std::int64_t attempt, const std::vector<std::string>& actions,
    std::string_view result, std::string_view errorSummary) {
  auto legacy = [&](std::int64_t count) -> std::expected<std::vector<recovery::ActionAttempt>, errors::Error> {
    // Checked before the expansion, so a huge count in a small file cannot make the program
    // allocate that many attempts. The limit applies to both count members but not to the array
    // form.
    if (count > kMaxLegacyRecoveryAttempts) {
      return std::unexpected(recoveryInvalidValue(
          fmt::format("execution file attempts count {} exceeds the limit of {}", count, kMaxLegacyRecoveryAttempts),
          "Use attempts as an array of attempt objects, or a legacy integer count."));
    }
    return legacyRecoveryAttempts(count, actions, result, errorSummary);
  };
  if (attempts == nullptr || attempts->is_null()) return legacy(attempt);
  if (attempts->is_array()) {
    std::vector<recovery::ActionAttempt> out;
    for (const RecoveryCmdJSON& item : *attempts) {
      auto decoded = decodeRecoveryAttemptObject(item);
      // One bad element rejects the whole file; the attempts decoded before it are discarded.
      if (!decoded) {
        return std::unexpected(recoveryInvalidValue(
            fmt::format("execution file attempts must be a JSON array: {}", decoded.error().Text()),
            "Use attempts as an array of {command_summary,result,error_summary,source}."));
      }
      out.push_back(std::move(*decoded));
    }
    return out;
  }
  // Strings, booleans, objects and fractions end up here and fail, as recoveryInteger takes whole
  // numbers only.
  auto count = recoveryInteger(*attempts, "attempts");
  if (!count) {
    return std::unexpected(recoveryInvalidValue(
        fmt::format("execution file attempts must be an array or integer: {}", count.error().Text()),
        "Use attempts as an array of attempt objects, or a legacy integer count."));
  }
  return legacy(*count);
}

// Wraps a decoding failure of the execution file as a bad flag value. The message depends on what
// `err` holds: a JSONDecodeError brings line, column and byte offset, a plain error brings text
// alone. The original stays attached as the cause in both cases.
errors::Error executionFileJSONError(std::string_view path, const errors::Error& err) {
  constexpr std::string_view kOneObjectHint =
      "Fix the JSON syntax in the file. Keep exactly one JSON object in the execution file.";
  constexpr std::string_view kSyntaxHint =
      "Fix the JSON syntax in the file. Do not change shell quoting; regenerate the execution file if needed.";
  std::string message;
  std::string_view hint = kSyntaxHint;
  // The pointer is null when `err` holds no such error, which selects the branch without a
  // position.
  if (const validate::JSONDecodeError* decode = errors::As<validate::JSONDecodeError>(err)) {
    message = fmt::format("{} {} {} at line {} column {} (byte {}): {}", kRecoveryExecutionFileFlag,
                          strutil::Quote(path), decode->Expectation, decode->Line, decode->Column,
                          decode->ByteOffset, decode->Text());
    // Chosen when a single JSON value was expected, where the advice is to keep one object rather
    // than to regenerate the file.
    if (decode->Expectation == validate::kExpectOneJSONValue) hint = kOneObjectHint;
  } else {
    // Wrong member types found by decodeRecoveryExecutionPayload come this way, since that
    // function returns plain errors without a position.
    message = fmt::format("{} {} {}: {}", kRecoveryExecutionFileFlag, strutil::Quote(path),
                          validate::kExpectValidJSON, err.Text());
  }
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(system::reasons::kInvalidParameterValue),
                                errors::WithSubreason("params_file_invalid_json"), errors::WithHint(std::string(hint)),
                                errors::WithCause(err)});
}

// Loads the file, checks that it belongs to this event and outcome, then fills the details.
// `outcome` must already be in the form parseRecoveryOutcome returns, because the file's outcome
// is normalized and compared with it directly. The id and outcome stored come from the arguments;
// the file can merely confirm them.
std::expected<recovery::ExecutionDetails, errors::Error> loadRecoveryExecution(std::string_view eventID,
                                                                                std::string_view outcome,
                                                                                std::string_view path) {
  auto checked = validate::SafeInputPathForFlag(path, kRecoveryExecutionFileFlag);
  if (!checked) return std::unexpected(checked.error());
  // Reads the path the check returned, not the text the user typed.
  auto text = pathutils::ReadInputFile(*checked, {.bound = pathutils::kJSONInput});
  // Converted before decoding, so the JSON decoder is given UTF-8 text.
  if (text) text = textencoding::DecodeToUTF8(*text);
  // The message names the file without its directories; the underlying error is attached as the
  // cause.
  if (!text) {
    // Reported as a bad flag value, like every other execution file problem.
    return std::unexpected(errors::NewValidation(
        fmt::format("read execution file {}: {}", std::filesystem::path(*checked).filename().string(),
                    text.error().Text()),
        {errors::WithReason(system::reasons::kInvalidParameterValue),
         errors::WithHint("Check that the execution file exists and is readable."), errors::WithCause(text.error())}));
  }
  auto doc = validate::DecodeSingleJSONValue(*text);
  if (!doc) return std::unexpected(executionFileJSONError(path, doc.error()));
  // `payload` keeps a pointer into `doc`, so both stay alive until the attempts are decoded near
  // the end.
  auto payload = decodeRecoveryExecutionPayload(*doc);
  if (!payload) return std::unexpected(executionFileJSONError(path, payload.error()));

  const std::string id = strutil::Trim(eventID);
  const std::string fileID = strutil::Trim(payload->EventID);
  // The file may leave the id out, but one it does give has to match after trimming. This catches
  // a file written for a different failure.
  if (!fileID.empty() && fileID != id) {
    return std::unexpected(recoveryInvalidValue(
        fmt::format("execution file event_id {} does not match {}", strutil::Quote(fileID), strutil::Quote(id)),
        "Use an execution file generated for the same recovery event."));
  }
  // Optional like the id. A value such as `Recovered` is normalized first and so agrees with
  // `--outcome recovered`, while an unknown word fails even before the comparison.
  if (!strutil::Blank(payload->Outcome)) {
    auto fileOutcome = parseRecoveryOutcome(payload->Outcome);
    if (!fileOutcome) return std::unexpected(fileOutcome.error());
    if (*fileOutcome != outcome) {
      return std::unexpected(recoveryInvalidValue(
          fmt::format("execution file outcome {} does not match --outcome {}", strutil::Quote(payload->Outcome),
                      strutil::Quote(outcome)),
          "Keep the execution file outcome aligned with the explicit --outcome flag."));
    }
  }

  recovery::ExecutionDetails ex;
  ex.EventID = id;
  ex.Outcome = std::string(outcome);
  // Taken over as they are, neither trimmed nor filtered, so an empty entry from a null stays.
  ex.AttemptedActions = payload->Actions;
  // The single `action` stands in only when the list is empty: `{"action":" retry "}` gives one
  // action, `retry`, but next to a filled `actions` it is ignored.
  if (ex.AttemptedActions.empty() && !strutil::Blank(payload->Action))
    ex.AttemptedActions.push_back(strutil::Trim(payload->Action));
  ex.Result = strutil::Trim(payload->Result);
  ex.ErrorSummary = strutil::Trim(payload->ErrorSummary);
  // `error_summary` takes precedence and the older `error` fills in when it is blank after
  // trimming.
  if (ex.ErrorSummary.empty()) ex.ErrorSummary = strutil::Trim(payload->Error);
  ex.Notes = strutil::Trim(payload->Notes);
  // A blank owner is skipped, so parseDecisionOwner's own rule for blank text does not come into
  // play and the field keeps its default.
  if (!strutil::Blank(payload->DecisionOwner)) {
    auto owner = parseDecisionOwner(payload->DecisionOwner);
    if (!owner) return std::unexpected(owner.error());
    ex.DecisionOwner = *owner;
  }
  // Has to follow the lines above: a legacy count copies the final actions, result and error
  // summary into its attempts, including what came from the `action` and `error` fallbacks.
  auto attempts = decodeRecoveryAttempts(payload->Attempts, payload->Attempt, ex.AttemptedActions, ex.Result,
                                         ex.ErrorSummary);
  if (!attempts) return std::unexpected(attempts.error());
  ex.Attempts = std::move(*attempts);
  return ex;
}

// Moves the store into one shared, constant instance that the six subcommands capture. It lives
// until the last of them is gone, and the caller need not keep anything.
std::unique_ptr<cobracmd::Command> newRecoveryCommand(recovery::Store store) {
  auto shared = std::make_shared<const recovery::Store>(std::move(store));
  auto group = newCommandGroup("recovery", "Recovery utilities");
  // An empty contract for the group itself, as the memory group has, so that schema can walk
  // through it to the subcommands.
  attachStaticContract(group.get(), StaticCommandContract{});
  group->AddCommand(newRecoveryLastCommand(shared));
  group->AddCommand(newRecoveryHistoryCommand(shared));
  group->AddCommand(newRecoveryGetCommand(shared));
  group->AddCommand(newRecoveryPlanCommand(shared));
  group->AddCommand(newRecoveryExecuteCommand(shared));
  group->AddCommand(newRecoveryFinalizeCommand(shared));
  return group;
}

}  // namespace sellbox::app
