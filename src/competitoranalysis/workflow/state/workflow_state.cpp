// The state record, its loads and its save. Loads take no lock: the file is
// only ever replaced by a rename, so a reader sees the old or the new state.
// Saves are serialised by the run's state lock and guarded by the revision.
#include "competitoranalysis/workflow/state/workflow_state.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/workflow_codec.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/lock.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "strutil/random.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::competitoranalysis {

namespace {

namespace sf = jsonstrict::fields;
using Sojson = nlohmann::ordered_json;

constexpr std::string_view kStateLockOwner = "competitor-analysis-workflow-state";
// Passed to the lock manager as the age at which a lock counts as stale. A save holds the lock for
// one read, a few comparisons and one write, which normally takes far less than 300 seconds.
constexpr std::chrono::seconds kStateLockStaleAfter{300};

// The tool call's arguments: any JSON object, left out when absent or empty.
struct ToolArgumentsCodec {
  using T = std::shared_ptr<const nlohmann::json>;
  // The null pointer has to be tested first, since the other two tests dereference it.
  static bool Empty(const T& v) { return v == nullptr || v->is_null() || (v->is_object() && v->empty()); }
  // Compares the JSON values, not the pointers. A null pointer equals only another null pointer,
  // so it differs from an empty object even though Empty() is true for both.
  static bool Same(const T& a, const T& b) { return a == nullptr ? b == nullptr : b != nullptr && *a == *b; }
  // The two JSON types differ, so the value is converted through text. The plain json type keeps
  // its keys sorted, so arguments read as {"b":1,"a":2} are written back as {"a":2,"b":1}.
  static Sojson Write(const T& v) { return v ? Sojson::parse(v->dump()) : Sojson(); }
  template <class D>
  static sf::Result<D> Read(const Sojson& v, std::string_view key, T& out) {
    // An array, a string or a null is refused here, and `out` keeps its former value.
    if (!v.is_object()) return sf::detail::wrong<D>(key, sf::Expect::Map, v);
    out = std::make_shared<const nlohmann::json>(nlohmann::json::parse(v.dump()));
    return {};
  }
};

// Declared ahead to break a circle: the fallback codec calls these two, their bodies need the
// field table of a tool call, and that table names the codec.
Sojson toolCallJSON(const WorkflowExternalToolCall& call);
std::expected<WorkflowExternalToolCall, errors::Error> decodeToolCall(const Sojson& v);

// A nested fallback call (itself a tool call).
struct ToolFallbackCodec {
  using T = std::shared_ptr<const WorkflowExternalToolCall>;
  static bool Empty(const T& v) { return v == nullptr; }
  // Compares pointers, unlike the arguments codec: two fallbacks with equal content are the same
  // only if they share one object.
  static bool Same(const T& a, const T& b) { return a == b; }
  static Sojson Write(const T& v) { return v ? toolCallJSON(*v) : Sojson(); }
  template <class D>
  static sf::Result<D> Read(const Sojson& v, std::string_view, T& out) {
    // Goes back through the table that led here, so a fallback may carry a fallback of its own. An
    // error at an inner level is passed up unchanged and `out` is not touched.
    auto call = decodeToolCall(v);
    if (!call) return std::unexpected(call.error());
    out = std::make_shared<const WorkflowExternalToolCall>(std::move(*call));
    return {};
  }
};

}  // namespace

// One table serves both Encode and Decode, so a key added or renamed here changes reading and
// writing together. The return type is deduced, so the definition must come before code that uses
// it, which is why toolCallJSON and decodeToolCall have their bodies further down. The table is
// built on the first call and then shared.
const auto& FieldsOf(std::type_identity<WorkflowExternalToolCall>) {
  using R = WorkflowExternalToolCall;
  constexpr auto omit = sf::Emit::OmitEmpty;
  static const auto table =
      sf::Record<R>("tool_call", sf::Bytes::Frozen, sf::Member("tool", &R::Tool),
                    sf::MemberWith<ToolArgumentsCodec>("arguments", &R::Arguments, omit),
                    sf::Member("rules", &R::Rules, omit), sf::Member("fallback_when", &R::FallbackWhen, omit),
                    sf::MemberWith<ToolFallbackCodec>("fallback", &R::Fallback, omit));
  return table;
}

// The list carries no omit flag here, unlike the command_args of a next action.
const auto& FieldsOf(std::type_identity<WorkflowSubmitAction>) {
  using R = WorkflowSubmitAction;
  static const auto table =
      sf::Record<R>("submit_action", sf::Bytes::Frozen, sf::Member("command_args", &R::CommandArgs));
  return table;
}

// Only id and description go without the omit flag, so an action that needs no tool call or
// submission leaves those keys out. The nested tool_call and submit_action are described by their
// own tables above.
const auto& FieldsOf(std::type_identity<WorkflowNextAction>) {
  using R = WorkflowNextAction;
  constexpr auto omit = sf::Emit::OmitEmpty;
  static const auto table = sf::Record<R>(
      "next_action", sf::Bytes::Frozen, sf::Member("type", &R::Type, omit), sf::Member("id", &R::ID),
      sf::Member("description", &R::Description), sf::Member("command_args", &R::CommandArgs, omit),
      sf::Member("required_inputs", &R::RequiredInputs, omit), sf::Member("tool_call", &R::ToolCall, omit),
      sf::Member("selection_input_path", &R::SelectionInputPath, omit),
      sf::Member("submit_action", &R::SubmitAction, omit));
  return table;
}

// Load and save depend on four of these fields: schema_version, run_id, output_dir and revision.
// completed_stages uses NullWhenEmpty instead of omit, so its key stays in the file even when no
// stage is done. Renaming a key makes state files already on disk unreadable under the new name,
// so it calls for a new schema version or a migration.
const auto& FieldsOf(std::type_identity<WorkflowState>) {
  using R = WorkflowState;
  constexpr auto omit = sf::Emit::OmitEmpty;
  static const auto table = sf::Record<R>(
      "workflow_state", sf::Bytes::Frozen, sf::Member("schema_version", &R::SchemaVersion),
      sf::Member("run_id", &R::RunID), sf::Member("mode", &R::Mode), sf::Member("status", &R::Status),
      sf::Member("stage", &R::Stage), sf::Member("block_reason", &R::BlockReason, omit),
      sf::Member("partial_stages", &R::PartialStages, omit), sf::Member("delivery_status", &R::DeliveryStatus, omit),
      sf::Member("quality_status", &R::QualityStatus, omit),
      sf::Member("delivery_warnings", &R::DeliveryWarnings, omit),
      sf::Member("delivery_report_title", &R::DeliveryReportTitle, omit),
      sf::Member("delivery_report_stem", &R::DeliveryReportStem, omit),
      sf::Member("level_summary_title", &R::LevelSummaryTitle, omit),
      sf::Member("level_summary_file", &R::LevelSummaryFile, omit), sf::Member("output_dir", &R::OutputDir),
      sf::Member("request_file", &R::RequestFile), sf::Member("plan_file", &R::PlanFile),
      sf::Member("state_file", &R::StateFile), sf::Member("revision", &R::Revision),
      sf::Member("selection_submit_attempts", &R::SelectionSubmitAttempts, omit),
      sf::Member("missing_reason_indexes", &R::MissingReasonIndexes, omit),
      sf::Member("pending_selection_repair_sha256", &R::PendingSelectionRepairSHA256, omit),
      sf::Member("completed_stages", &R::CompletedStages, sf::Emit::NullWhenEmpty),
      sf::Member("artifacts", &R::Artifacts), sf::Member("next_action", &R::NextAction),
      sf::Member("created_at", &R::CreatedAt), sf::Member("updated_at", &R::UpdatedAt));
  return table;
}

namespace {

Sojson toolCallJSON(const WorkflowExternalToolCall& call) { return sf::Encode(call); }

// Uses the same dialect as the whole state, so a nested call is read by the same rules as the
// record around it. On an error the half-filled call is dropped.
std::expected<WorkflowExternalToolCall, errors::Error> decodeToolCall(const Sojson& v) {
  WorkflowExternalToolCall call;
  if (auto read = sf::Decode<WorkflowFileDialect>(v, call); !read) return std::unexpected(read.error());
  return call;
}

std::string stateNowText() { return strutil::FormatRFC3339(std::chrono::system_clock::now(), 0); }

// stat follows links, so a link to a directory counts as one. Every stat failure gives false,
// whatever its cause.
bool stateIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Used both by the check before locking and by the read under the lock, so a vanished file gives
// the same message whichever step notices it.
errors::Error stateFileGone(const std::string& path, const errors::Error& cause) {
  return errors::Wrap("competitor workflow state file no longer exists: " + path, cause);
}

// The file decoded into a state; the read error is returned as it is.
std::expected<WorkflowState, errors::Error> stateDecodeBytes(std::string_view bytes) {
  // Two steps can fail. Text that is not valid JSON gives a new error built from the parser's
  // message, and a document that does not fit the field table gives the table's own error. Callers
  // add the context.
  auto doc = jsonstrict::Decode(bytes);
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  return DecodeWorkflowState(*doc);
}

}  // namespace

Sojson WorkflowStateJSON(const WorkflowState& state) { return sf::Encode(state); }

// Only maps fields. Schema version, run id and directory are not checked here, so a caller that
// reads a file has to do that itself, as the load and the save below do.
std::expected<WorkflowState, errors::Error> DecodeWorkflowState(const Sojson& value) {
  WorkflowState state;
  if (auto read = sf::Decode<WorkflowFileDialect>(value, state); !read) return std::unexpected(read.error());
  return state;
}

// The id is "ca_", the UTC time to the second, "_" and random hex. The hex part tells apart runs
// started within the same second, so a failed random source is an error and not an id without it.
std::expected<std::string, errors::Error> NewCompetitorWorkflowRunID() {
  const auto hex = strutil::RandomHex(8);
  if (!hex) {
    return std::unexpected(errors::Wrapf("generate competitor workflow run id", errors::New("random source failed")));
  }
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024 and 03. Zero padding
  // keeps the time part at a fixed width, so ids sort by start time as plain text.
  std::string id = fmt::format("ca_{:04}{:02}{:02}T{:02}{:02}{:02}_", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                               utc.tm_hour, utc.tm_min, utc.tm_sec);
  return id + *hex;
}

namespace {

// The bytes of a run's file; a read fault is wrapped in `what`, and a
// context ended meanwhile wins over the bytes.
std::expected<std::string, errors::Error> runFileBytes(const ctx::Context& context, const std::string& path,
                                                       const char* what) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(errors::Wrapf(what, bytes.error()));
  // The context's error is returned without `what`, so callers get the cancellation itself and not
  // a read fault.
  if (errors::Error err = ContextErr(context)) return std::unexpected(err);
  return bytes;
}

}  // namespace

// Stops at the first failure and reports it in Err. The directory is used as given, whereas the
// state load below resolves it to its canonical form first.
WorkflowPlanLoad LoadCompetitorWorkflowPlanContext(const ctx::Context& context, const std::string& outputDir) {
  WorkflowPlanLoad out;
  auto bytes = runFileBytes(context, pathutils::JoinPath(outputDir, kWorkflowPlanFile), "read competitor workflow plan");
  if (!bytes) {
    out.Err = bytes.error();
    return out;
  }
  auto doc = jsonstrict::Decode(*bytes);
  if (!doc) {
    out.Err = errors::Wrapf("decode competitor workflow plan", errors::New(doc.error().message));
    return out;
  }
  auto plan = DecodeWorkflowPlan(*doc);
  if (!plan) {
    out.Err = errors::Wrapf("decode competitor workflow plan", plan.error());
    return out;
  }
  // Stored before validation, so a plan that decodes but breaks a rule comes back together with
  // Err. A filled Plan is therefore no sign of success; check Err.
  out.Plan = std::move(*plan);
  if (auto ok = ValidateCompetitorWorkflowPlan(out.Plan); !ok) {
    out.Err = errors::Wrapf("validate competitor workflow plan", ok.error());
  }
  return out;
}

// The canonical directory is needed twice: to find the file, and to compare with the output_dir
// recorded inside it.
WorkflowStateLoad LoadCompetitorWorkflowStateContext(const ctx::Context& context, const std::string& outputDir) {
  WorkflowStateLoad out;
  auto dir = canonicalCompetitorWorkflowOutputDir(outputDir);
  if (!dir) {
    out.Err = errors::Wrapf("resolve competitor workflow output dir", dir.error());
    return out;
  }
  auto bytes = runFileBytes(context, pathutils::JoinPath(*dir, kWorkflowStateFile), "read competitor workflow state");
  if (!bytes) {
    out.Err = bytes.error();
    return out;
  }
  auto state = stateDecodeBytes(*bytes);
  if (!state) {
    out.Err = errors::Wrapf("decode competitor workflow state", state.error());
    return out;
  }
  // From here on State is filled even when a check below sets Err. After an earlier failure it is
  // still the default value.
  out.State = std::move(*state);
  const WorkflowState& s = out.State;
  // The first failed check decides the error. The schema comes first because the other fields mean
  // something certain only under a known schema.
  if (s.SchemaVersion != kWorkflowStateSchema) {
    out.Err = errors::New("unsupported competitor workflow state schema_version " + strutil::Quote(s.SchemaVersion));
  } else if (!sameCompetitorWorkflowPath(s.OutputDir, *dir)) {
    // A state file copied from one run directory to another is refused here, because it still
    // names the directory it was saved for.
    out.Err = errors::New("competitor workflow state does not belong to the requested output dir");
  } else if (strutil::Blank(s.RunID) || strutil::Blank(s.Stage)) {
    // Blank also covers text made of spaces, so a run id of " " counts as missing.
    out.Err = errors::New("competitor workflow state identity is incomplete");
  }
  return out;
}

namespace {

// Another live run is updating this run's state: the same answer as any
// write another run holds (retry once it ends), its holder named from the
// lock file.
errors::Error stateUpdateHeld(const std::string& dir) {
  // Must name the same file the lock manager uses for kWorkflowStateLockName in this directory, or
  // the holder cannot be found.
  const std::string lockPath = pathutils::JoinPath(dir, std::string(kWorkflowStateLockName) + ".lock");
  std::int64_t pid = 0;
  std::string host;
  // Read after the attempt to lock has failed, so the holder may have finished and removed the
  // file meanwhile. Then pid stays 0 and host empty, and the hint says "another process".
  if (auto meta = objectstore::ReadLockMetadata(lockPath)) {
    pid = meta->PID;
    host = meta->Hostname;
  }
  const std::string who = pid > 0 ? fmt::format("process {}", pid) : std::string("another process");
  return errors::NewValidation(
      "competitor workflow state update is already active",
      {errors::WithReason(std::string(writeclaim::kReasonInProgress)), errors::WithRetryable(true),
       errors::WithSnapshot(lockPath),
       errors::WithDetails(nlohmann::ordered_json{{"lockPath", lockPath}, {"holderPid", pid}, {"holderHost", host}}),
       errors::WithHint(fmt::format("Another run ({}) is updating this run's state: wait for it to finish, then run "
                                    "the command again.",
                                    who))});
}

// Another run saved this run's state after this one read it: the same
// answer as a state update another run still holds, since what this run
// computed from the older revision is stale and running it again reads the
// newer one. Who saved it is gone with its lock, so only the revisions are
// named.
errors::Error stateRevisionMoved(const std::string& statePath, std::int64_t expected, std::int64_t found) {
  // For example, two runs both read revision 4. The first save writes 5, and the second, still
  // holding 4, gets "expected 4, found 5".
  return errors::NewValidation(
      fmt::format("competitor workflow state revision conflict: expected {}, found {}", expected, found),
      {errors::WithReason(std::string(writeclaim::kReasonInProgress)), errors::WithRetryable(true),
       errors::WithSnapshot(statePath),
       errors::WithDetails(
           nlohmann::ordered_json{{"statePath", statePath}, {"expectedRevision", expected}, {"foundRevision", found}}),
       errors::WithHint(fmt::format("Another run saved this run's state (revision {}) after this one read revision "
                                    "{}: its state change was not saved; run the command again.",
                                    found, expected))});
}

}  // namespace

// Updates an existing state file and never creates the first one. It takes the lock, reads the
// file again, compares identity and revision, and writes the state with the next revision. Callers
// must carry on with the returned state: the one they passed in keeps its old revision, so saving
// it again would end in a conflict.
std::expected<WorkflowState, errors::Error> SaveCompetitorWorkflowStateContext(const ctx::Context& context,
                                                                               const WorkflowState& state) {
  if (state.SchemaVersion != kWorkflowStateSchema) {
    return std::unexpected(
        errors::New("unsupported competitor workflow state schema_version " + strutil::Quote(state.SchemaVersion)));
  }
  auto dir = canonicalCompetitorWorkflowOutputDir(state.OutputDir);
  if (!dir) return std::unexpected(errors::Wrapf("resolve workflow state directory", dir.error()));
  // The lock manager would make a missing directory; a run that was moved
  // or deleted under us must not come back as a lone state file, and no
  // lock file is left where no run is.
  const std::string statePath = pathutils::JoinPath(*dir, kWorkflowStateFile);
  if (!stateIsDir(*dir)) {
    return std::unexpected(
        errors::WithCondition("competitor workflow output dir no longer exists: " + *dir, errors::Condition::NotExist));
  }
  // An early look so that no lock is taken for a missing file. Only ENOENT is answered here; other
  // lstat failures are left to the read below. lstat does not follow links, so a dangling link
  // also gets past this point and fails at that read.
  if (struct stat st{}; ::lstat(statePath.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(stateFileGone(statePath, errors::FromErrno("lstat", statePath, ENOENT)));
  }

  objectstore::LockOptions options;
  options.Owner = std::string(kStateLockOwner);
  options.StaleAfter = kStateLockStaleAfter;
  // Without this, a lock left behind by a run that died could block later saves of the same state.
  options.RecoverOrphaned = true;
  auto lock = objectstore::NewLockManagerAt(*dir).Acquire(kWorkflowStateLockName, options);
  if (!lock) {
    // Only a lock held by another run becomes the retryable answer. Other failures, such as a
    // directory that cannot be written, are returned as plain errors, since waiting would not cure
    // them.
    if (objectcontract::HasErrorKind(lock.error(), objectstore::ErrDownloadRuntimeLockHeld())) {
      return std::unexpected(stateUpdateHeld(*dir));
    }
    return std::unexpected(errors::Wrapf("lock competitor workflow state", lock.error()));
  }
  // Gives the lock back on every return below, whether the save worked or not. It has to be a
  // named object, as a temporary would release the lock at once. The result of Release is dropped
  // because the outcome of the save is already settled.
  struct Releaser {
    objectstore::LockHandle handle;
    ~Releaser() { (void)handle.Release(); }
  } release{*lock};

  // This read has to happen under the lock. Otherwise another run could save between the revision
  // check and the write, and its change would be overwritten.
  auto bytes = readFileContext(context, statePath);
  if (!bytes) {
    // The file can still disappear between the check before locking and this read.
    if (errors::Is(bytes.error(), errors::Condition::NotExist)) {
      return std::unexpected(stateFileGone(statePath, bytes.error()));
    }
    return std::unexpected(errors::Wrapf("read current competitor workflow state", bytes.error()));
  }
  // An unreadable file, another schema, another run id and another directory all give this one
  // error, without the decode cause. The test for `current` comes first because the others
  // dereference it.
  auto current = stateDecodeBytes(*bytes);
  if (!current || current->SchemaVersion != kWorkflowStateSchema || current->RunID != state.RunID ||
      !sameCompetitorWorkflowPath(current->OutputDir, *dir)) {
    return std::unexpected(errors::New("current competitor workflow state identity is invalid"));
  }
  // Any difference is a conflict, not just a newer file: a state at revision 7 is refused when the
  // file holds 8, and also when it holds 6.
  if (current->Revision != state.Revision) {
    return std::unexpected(stateRevisionMoved(statePath, state.Revision, current->Revision));
  }

  // The changes go into a copy, so the caller's state is untouched if the write fails. The
  // canonical directory is stored to match what later loads compare with. Revision 7 in memory is
  // written as 8.
  WorkflowState saved = state;
  saved.OutputDir = *dir;
  saved.Revision = state.Revision + 1;
  saved.UpdatedAt = stateNowText();
  if (auto written = writeJSONAtomicContext(context, statePath, WorkflowStateJSON(saved)); !written) {
    return std::unexpected(errors::Wrapf("write competitor workflow state", written.error()));
  }
  return saved;
}

// An empty path is a valid answer: the plan has no output level or wants the full report, so there
// is no summary file. Otherwise the path is only built, and whether the file exists is not
// checked.
std::expected<std::string, errors::Error> CompetitorWorkflowLevelSummaryPath(const WorkflowState& state,
                                                                             const WorkflowPlan& plan) {
  if (plan.OutputLevel.empty() || plan.OutputLevel == "full_report") return std::string();
  // A name recorded in the state wins over the default. With a blank name and the level "brief"
  // the result is "competitor_brief_summary.md".
  std::string name = strutil::Trim(state.LevelSummaryFile);
  if (name.empty()) name = "competitor_" + plan.OutputLevel + "_summary.md";
  // The length test guards the subtraction, which would wrap around for a name shorter than three
  // characters. Case is ignored, so "Report.MD" passes.
  const bool markdown = name.size() >= 3 && strutil::EqualFold(std::string_view(name).substr(name.size() - 3), ".md");
  // Both kinds of slash are refused so that the joined path stays directly inside the output
  // directory: "../x.md" ends in .md but fails here. The default name goes through the same test,
  // because the level in it comes from the plan.
  if (!markdown || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    return std::unexpected(errors::New("workflow level summary file must be one safe Markdown filename"));
  }
  return pathutils::JoinPath(state.OutputDir, name);
}

}  // namespace sellbox::competitoranalysis
