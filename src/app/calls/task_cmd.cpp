// The `task` commands over the async batches kept in the task directory:
// list, status, wait (polling resumed) and attach (a task started elsewhere
// taken under local management). A batch is its state file: every command
// loads it by id, and wait and attach write it back.
#include "app/calls/task_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcontract/answer.hpp"
#include "app/calls/reasons.hpp"
#include "catalogrun/catalog_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "asynctask/jsonpath.hpp"
#include "asynctask/poller.hpp"
#include "asynctask/render.hpp"
#include "asynctask/state.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "executor/runner.hpp"
#include "jsonstrict/json.hpp"
#include "output/format.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using TaskCmdJSON = nlohmann::ordered_json;

// These stand in when `task attach` gets no --success-state. They are plain candidates, not tied
// to one service, so checkStates asks that at least one be a status the poll command lists: a
// schema listing "Done" is met by "DONE", because namesState ignores case.
constexpr std::string_view kTaskDefaultSuccessStates[] = {"SUCCESS", "success", "DONE", "FINISHED", "1"};
constexpr std::string_view kTaskDefaultFailureStates[] = {"FAILED", "failed", "ERROR", "-1"};

// The submit tool a batch of `task attach` records (its file's submit_tool,
// which list and status print): its task was started elsewhere.
constexpr std::string_view kAttachedSubmitTool = "attached";

// Where a batch's tasks were started: by a submitting tool, or elsewhere and
// attached here. An attached batch's states and status path are the
// agent's, written against the answer the poll command prints.
enum class BatchOrigin { Submitted, Attached };

// The origin has no field of its own and is read back from the stored submit_tool. A later `task
// wait` process has just the state file to go by, so changing the "attached" literal would make
// batches already on disk count as submitted ones.
BatchOrigin originOf(const asynctask::BatchState& state) {
  return state.SubmitTool == kAttachedSubmitTool ? BatchOrigin::Attached : BatchOrigin::Submitted;
}

// The given states, or the defaults when none were given.
std::vector<std::string> statesOrDefault(const std::vector<std::string>& given,
                                         std::span<const std::string_view> defaults) {
  // One given state replaces the whole default set and is not added to it: `--success-state OK`
  // leaves "OK" as the single success state, and "SUCCESS" no longer ends a task well.
  if (!given.empty()) return given;
  return {defaults.begin(), defaults.end()};
}

// The attach flags write straight into these fields, so the object has to live as long as the
// command that parses into it. The values stay as typed; the code that uses them trims where it
// needs to.
struct AttachFlagValues {
  std::string TaskID;
  std::string PollCommand;
  std::string PollIDParam;
  std::string StatusPath;
  std::vector<std::string> SuccessStates;
  std::vector<std::string> FailureStates;
  std::string DefaultInterval;
  std::string DefaultTimeout;
};

// What every task command shares; built once per group.
struct CommandEnv {
  // One directory serves every load and every new batch of the group, so an id that attach prints
  // can be found by status and wait.
  std::string stateDir;
  // Wait and attach can reach their catalogs by different routes, so there are two loaders;
  // commandEnvFor makes them the same only when the caller injects one.
  TaskCatalogLoader loadWaitCatalog;
  TaskCatalogLoader loadAttachCatalog;
  // Borrowed, so the GlobalFlags object must outlive the commands. It is kept as a pointer because
  // the values are read when a command runs, after the flags have been parsed.
  GlobalFlags* flags = nullptr;
};

// Settles the directory and the two loaders before any command exists. The commands then share the
// result through a shared_ptr, so it lives as long as the last Run function that holds it.
std::shared_ptr<CommandEnv> commandEnvFor(std::shared_ptr<cache::Store> store, GlobalFlags& flags,
                                          std::shared_ptr<executor::Runner> runner, TaskCommandDeps deps) {
  auto env = std::make_shared<CommandEnv>();
  env->flags = &flags;
  env->stateDir = deps.stateDir.empty() ? asynctask::DefaultStateDir() : std::move(deps.stateDir);
  if (deps.loadCatalog) {
    // The copy has to come before the move on the next line; the other way round, the wait loader
    // would be built from a moved-from function.
    env->loadWaitCatalog = deps.loadCatalog;
    env->loadAttachCatalog = std::move(deps.loadCatalog);
  } else {
    // The loaders run long after this function has returned, so they hold the flags by pointer and
    // the store and runner by shared ownership, not references to the parameters.
    GlobalFlags* g = &flags;
    env->loadWaitCatalog = [store, g, runner](const ctx::Context& context) {
      return loadCommandCatalog(context, store.get(), *g, runner);
    };
    env->loadAttachCatalog = [store, g, runner](const ctx::Context& context) {
      return loadCatalogFromBackendWithBootstrap(context, store.get(), *g, runner, discovery::bootstrapCatalog);
    };
  }
  return env;
}

// Every load failure takes the same reason, a state file that exists but cannot be read as well as
// an id that names nothing. The loader's own text stays as the message, and it is what tells the
// two apart.
errors::Error batchNotFoundError(const errors::Error& loadError) {
  return errors::NewValidation(loadError.Text(), {errors::WithReason(calls::reasons::kBatchNotFound),
                                                  errors::WithHint("List local batches with `sellbox task list`.")});
}

// Trims the id, so one pasted with surrounding blanks still resolves. Status and wait come through
// here; the listing loads its ids directly, because there one bad file must not end the command.
std::expected<asynctask::BatchState, errors::Error> loadBatch(const CommandEnv& env, std::string_view rawID) {
  auto state = asynctask::LoadBatchState(env.stateDir, strutil::Trim(rawID));
  if (!state) return std::unexpected(batchNotFoundError(state.error()));
  return state;
}

// JSON when asked for, and for an agent reading through a pipe; text lines
// for a person (a terminal, or agent mode off without --format json).
bool printsEnvelope(cobracmd::Command& cmd) {
  // An empty value counts as "auto", so leaving --format out and passing `--format auto` behave
  // alike.
  std::string format = strutil::Trim(commandFormatValue(&cmd));
  if (format.empty()) format = "auto";
  const output::Format f = output::ResolveFormat(format);
  // An explicit JSON format wins on a terminal too. Auto gives JSON only with agent mode on and
  // output that is not a terminal; any other resolved format falls through to text.
  if (f == output::Format::JSON) return true;
  return f == output::Format::Auto && output::AgentModeFromEnv() && !output::IsTerminal(cmd.OutFD());
}

// The batch's state file, its keys as stored, with its counts beside them.
std::expected<TaskCmdJSON, errors::Error> batchData(const asynctask::BatchState& state) {
  // Encoding and decoding again takes the keys from the same encoder as the state file, so a key
  // added there shows up in status and wait with no change here.
  auto doc = jsonstrict::Decode(asynctask::EncodeBatchState(state));
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  TaskCmdJSON data = std::move(*doc);
  const asynctask::Summary s = state.Summary();
  // The counts are derived at print time and are not part of the encoded state. They are set after
  // the move above, so a stored key named "counts" would be replaced by this object.
  data["counts"] = {{"total", s.Total}, {"ok", s.Succeeded}, {"failed", s.Failed},
                    {"submit_failed", s.SubmitFailed}, {"pending", s.Pending}};
  return data;
}

// The listing as one JSON answer: an agent that asks for JSON gets JSON,
// an empty listing included.
cobracmd::Result writeTaskListJSON(cobracmd::Command& cmd, const CommandEnv& env, const std::vector<std::string>& ids) {
  // Starts as an explicit array, since a default JSON value is null: with no ids the answer is
  // {"batches": []} and a reader can still iterate over it.
  nlohmann::ordered_json batches = nlohmann::ordered_json::array();
  for (const std::string& id : ids) {
    auto state = asynctask::LoadBatchState(env.stateDir, id);
    if (!state) {
      // An unreadable batch gets an entry with its id and the reason in place of the usual keys,
      // so one damaged file does not hide the others. Readers should test for `unreadable` before
      // they use the counts.
      batches.push_back({{"batch_id", id}, {"unreadable", state.error().Text()}});
      continue;
    }
    asynctask::Summary s = state->Summary();
    batches.push_back({{"batch_id", id},
                       {"product", state->Product},
                       {"submit_tool", state->SubmitTool},
                       {"ok", s.Succeeded},
                       {"failed", s.Failed},
                       {"pending", s.Pending}});
  }
  return writeSuccessEnvelopeJSON(&cmd, nlohmann::ordered_json{{"batches", std::move(batches)}});
}

cobracmd::Result runTaskList(cobracmd::Command& cmd, const CommandEnv& env) {
  auto ids = asynctask::ListBatches(env.stateDir);
  if (!ids) return std::unexpected(ids.error());
  // This comes before the check for an empty listing, because the "(no batches found)" line is
  // meant for text output and would break a JSON reader.
  if (printsEnvelope(cmd)) return writeTaskListJSON(cmd, env, *ids);
  std::ostream& out = cmd.OutOrStdout();
  if (ids->empty()) {
    out << "(no batches found)\n";
    return {};
  }
  for (const std::string& id : *ids) {
    auto state = asynctask::LoadBatchState(env.stateDir, id);
    if (!state) {
      // The same rule as in the JSON form: the bad batch is named on its own line, the loop goes
      // on, and the command still succeeds.
      out << fmt::format("{}  (unreadable: {})\n", id, state.error().Text());
      continue;
    }
    asynctask::Summary s = state->Summary();
    // A batch b1 of product ulvo and tool list with two tasks done and one open prints as `b1
    // ulvo.list  2 ok / 0 failed / 1 pending`.
    out << fmt::format("{}  {}.{}  {} ok / {} failed / {} pending\n", id, state->Product, state->SubmitTool,
                       s.Succeeded, s.Failed, s.Pending);
  }
  out.flush();
  return {};
}

// Reads the state file and nothing else: no catalog is loaded and no task polled. The counts are
// therefore those of the last save, and the command works even when the product has left the
// catalog.
cobracmd::Result runTaskStatus(cobracmd::Command& cmd, const CommandEnv& env, const std::string& rawID) {
  auto state = loadBatch(env, rawID);
  if (!state) return std::unexpected(state.error());
  std::ostream& out = cmd.OutOrStdout();
  if (printsEnvelope(cmd)) {
    // The state file's own keys, with the counts the text lines give.
    auto data = batchData(*state);
    if (!data) return std::unexpected(data.error());
    return writeSuccessEnvelopeJSON(&cmd, std::move(*data));
  }
  asynctask::Summary s = state->Summary();
  out << fmt::format("batch_id:    {}\n", state->BatchID);
  out << fmt::format("product:     {}\n", state->Product);
  out << fmt::format("submit_tool: {}\n", state->SubmitTool);
  // The total is printed from the summary and not added up from the three counts beside it: submit
  // failures have a count of their own, which only the JSON form shows separately.
  out << fmt::format("items:       {} total | {} ok | {} failed | {} pending\n", s.Total, s.Succeeded, s.Failed,
                     s.Pending);
  out.flush();
  return {};
}

// How a wait began: with no task pending (nothing was polled), or with
// tasks to poll.
enum class WaitBegan { AlreadyTerminal, WithPending };

// Both good endings of a wait print through here, so a reader gets one shape for both: the batch
// data plus `already_terminal`.
cobracmd::Result writeTaskWaitJSON(cobracmd::Command& cmd, const asynctask::BatchState& state, WaitBegan began,
                                   const std::string& line) {
  auto data = batchData(state);
  if (!data) return std::unexpected(data.error());
  (*data)["already_terminal"] = began == WaitBegan::AlreadyTerminal;
  // Only the already-terminal path passes a line. After real polling the string is empty and the
  // `message` key is left out, not printed as "".
  if (!line.empty()) (*data)["message"] = line;
  return writeSuccessEnvelopeJSON(&cmd, std::move(*data));
}

// An attached task's status path is written against the answer the poll
// command prints: its payload's members beside `success` (as an agent reads
// it), else that answer enveloped (`data.status`). Nothing when the path
// names nothing in either; the gateway's reply is read then.
std::optional<TaskCmdJSON> printedStatusView(const executor::Result& run, const std::string& statusPath) {
  // The outer check covers a payload that could not be read, the inner one a run that had none.
  // Neither is an error here: the caller goes on to the gateway's reply, which reports its own
  // failure.
  auto printed = run.OutputPayload();
  if (!printed || !printed->has_value()) return std::nullopt;
  const TaskCmdJSON& payload = **printed;
  // The lifted form is tried first. With the payload {"status":"DONE"}, path `status` is found
  // here, while `data.status` is not and is found in the enveloped form below.
  if (payload.is_object() && agentcontract::PayloadLiftable(payload, TaskCmdJSON::object())) {
    TaskCmdJSON lifted = payload;
    // A `success` member of the payload's own is kept; the added one only fills the gap, so a
    // status path that reads `success` sees the service's value when there is one.
    if (!lifted.contains("success")) lifted["success"] = true;
    if (asynctask::Extract(lifted, statusPath) != nullptr) return lifted;
  }
  // Each inner pair starts with a string, so the JSON library builds an object from this list and
  // not an array of arrays. The payload goes in whole, whether it is an object, a list or a
  // scalar.
  TaskCmdJSON enveloped = {{"success", true}, {"data", payload}};
  if (asynctask::Extract(enveloped, statusPath) != nullptr) return enveloped;
  return std::nullopt;
}

// Blanks and case are ignored on both sides, so " done " matches "DONE". The attach checks and the
// sorting of running states both use this, which keeps them agreed on what counts as the same
// status.
bool namesState(const std::vector<std::string>& states, std::string_view status) {
  return std::any_of(states.begin(), states.end(),
                     [&](const std::string& s) { return strutil::EqualFold(strutil::TrimView(s), strutil::TrimView(status)); });
}

// The property a path names below `members` (or `items` for an index), or
// nullptr where the schema does not describe it.
const ir::Property* propertyAt(const std::map<std::string, ir::Property>& members, const ir::Property* items,
                               std::span<const std::string> segments) {
  // An empty path names no property. This also guards the front() calls below, which need at least
  // one segment.
  if (segments.empty()) return nullptr;
  const ir::Property* next = nullptr;
  // A segment that starts with '[' is an index and goes to the list's item schema; every index
  // shares that one description, so the number itself does not matter.
  if (segments.front().front() == '[') {
    next = items;
  } else if (auto it = members.find(segments.front()); it != members.end()) {
    next = &it->second;
  }
  // Stops at the first undescribed step or at the last segment. For `result.status` the first call
  // finds `result`, the second looks up `status` among its members and returns it.
  if (next == nullptr || segments.size() == 1) return next;
  return propertyAt(next->Properties, next->Items.get(), segments.subspan(1));
}

// The statuses the poll command's schema lists for the field a status path
// reads (in any of the readings the path may take: the gateway's reply, the
// printed answer, that answer enveloped); empty when it lists none.
std::vector<std::string> statusEnum(const ir::Tool& tool, std::string_view path) {
  // With no output schema, or a path that does not parse, the answer is an empty list, which
  // callers take as "nothing known" and not as "no status allowed".
  if (!tool.OutputSchema) return {};
  auto segments = asynctask::PathSegments(path);
  if (!segments) return {};
  const ir::Schema& reply = *tool.OutputSchema;
  auto data = reply.Properties.find("data");
  const bool hasData = data != reply.Properties.end();
  // The payload is what sits under `data` when the schema describes such a member, else the reply
  // itself. checkStatusPath splits the schema the same way, and the two must stay in step so that
  // a path is checked and read under the same readings.
  const auto& payloadMembers = hasData ? data->second.Properties : reply.Properties;
  const ir::Property* payloadItems = hasData ? data->second.Items.get() : nullptr;
  const std::span<const std::string> all(*segments);
  // The readings are tried in order and the first that yields listed values wins. If the schema
  // has data.result.status, the path `data.result.status` is found here, while `result.status` is
  // found by the next lookup, among the members of `data`.
  const ir::Property* found = propertyAt(reply.Properties, nullptr, all);
  if (found == nullptr || found->Enum.empty()) found = propertyAt(payloadMembers, payloadItems, all);
  // Covers the enveloped reading, where `data` is the envelope's key and not the schema's. For a
  // reply described as {status}, the path `data.status` loses its first segment and finds
  // `status`. A path of `data` alone has nothing left to look up and is skipped.
  if ((found == nullptr || found->Enum.empty()) && all.front() == "data" && all.size() > 1) {
    found = propertyAt(payloadMembers, payloadItems, all.subspan(1));
  }
  if (found == nullptr) return {};
  return found->Enum;
}

// The statuses that say a task is still running: what the schema lists
// for the status field beside the terminal states, else the built-in words.
std::vector<std::string> runningStates(const std::vector<std::string>& listed, const ir::AsyncSpec& spec) {
  // The built-in words serve only when the schema lists nothing. Once there is a list it is taken
  // as complete, and a built-in word it leaves out does not count as running.
  if (listed.empty()) return asynctask::BuiltinRunningStates();
  std::vector<std::string> out;
  for (const std::string& status : listed) {
    // With RUNNING, SUCCESS and FAILED listed, and the last two as the terminal states, only
    // RUNNING is kept. A listed status that no terminal state names is thus treated as still
    // running, not as unknown.
    if (!namesState(spec.SuccessStates, status) && !namesState(spec.FailureStates, status)) {
      out.push_back(status);
    }
  }
  return out;
}

// A status none of the batch's states names. The states an agent gave at
// attach that miss a status outside any list are its input to correct; a
// status outside the schema's own list, or the tool's declared states
// missing one, is the service's answer the program cannot read.
errors::Error unknownStatusError(const asynctask::UnknownTaskStatusError& unknown, BatchOrigin origin,
                                 bool schemaListed) {
  // Both error forms carry the same details, so an agent can compare the status it met with all
  // three state lists without parsing the message.
  const TaskCmdJSON details = {{"batch_id", unknown.BatchID},           {"task_id", unknown.TaskID},
                               {"status", unknown.Status},              {"success_states", unknown.SuccessStates},
                               {"failure_states", unknown.FailureStates}, {"running_states", unknown.RunningStates}};
  const std::string again = fmt::format(
      "If it means the task is still running, run `sellbox task wait {}` again later.", unknown.BatchID);
  // Only this combination is an input error: the agent chose the states and no schema could
  // confirm them at attach. The remaining cases are reported as an API error, under another reason
  // and with another hint.
  if (origin == BatchOrigin::Attached && !schemaListed) {
    return errors::NewValidation(
        unknown.Text(),
        {errors::WithReason(calls::reasons::kInvalidParameterValue), errors::WithSubreason("unknown_task_status"),
         errors::WithDetails(details),
         errors::WithHint(fmt::format(
             "Status {} is none of the states this batch was attached with (error.details): if it is final, attach "
             "the task again with `sellbox task attach` naming it in --success-state or --failure-state. {}",
             strutil::Quote(unknown.Status), again))});
  }
  // Works on a copy, so that `cause` appears in the API form alone and the validation form above
  // keeps the plain details.
  TaskCmdJSON withCause = details;
  withCause["cause"] = unknown.Text();
  return errors::NewAPI(
      unknown.Text(),
      {errors::WithReason(calls::reasons::kMcpInvalidResponse), errors::WithSubreason("unknown_task_status"),
       errors::WithDetails(withCause),
       errors::WithHint(fmt::format("The poll answered status {}, which none of the batch's states names "
                                    "(error.details); {} If it stays so, report it to the MCP owner.",
                                    strutil::Quote(unknown.Status), again))});
}

cobracmd::Result runTaskWait(cobracmd::Command& cmd, const CommandEnv& env, const std::string& rawID) {
  auto state = loadBatch(env, rawID);
  if (!state) return std::unexpected(state.error());
  const std::string batchID = state->BatchID;
  // Taken before polling starts, because the poll works on this same state object; the "Resuming"
  // line needs the number of tasks open at the start.
  asynctask::Summary before = state->Summary();
  // A finished batch is answered before the catalog is loaded, so it can still be read after its
  // product or poll tool is gone. This path succeeds even when the batch holds failed tasks,
  // whereas a wait that polls and ends in failures returns an error.
  if (state->AllTerminal()) {
    const std::string line =
        fmt::format("Batch {} already terminal: {} ok / {} failed", batchID, before.Succeeded, before.Failed);
    if (printsEnvelope(cmd)) return writeTaskWaitJSON(cmd, *state, WaitBegan::AlreadyTerminal, line);
    cmd.OutOrStdout() << line << "\n";
    cmd.OutOrStdout().flush();
    return {};
  }

  const ctx::Context context = cli::CommandContext();
  auto loaded = env.loadWaitCatalog(context);
  if (!loaded) return std::unexpected(loaded.error());
  // The pointer refers into `loaded->catalog`, so `loaded` has to stay alive and unchanged while
  // the product is in use.
  const ir::Product* product = loaded->catalog.FindProduct(state->Product);
  if (product == nullptr) {
    return std::unexpected(errors::NewDiscovery(
        fmt::format("product {} for batch {} no longer in catalog", strutil::Quote(state->Product), batchID),
        {errors::WithReason(calls::reasons::kProductMissing),
         errors::WithHint(
             "Refresh discovery (`sellbox cache refresh`) or verify the catalog still contains this product.")}));
  }
  // The state file holds the tool's name, not its definition, so the tool is looked up again in
  // the current catalog. Input and output schemas used below are therefore today's, not those of
  // the submit.
  std::optional<ir::Tool> pollTool = findToolByRef(state->Spec.PollTool, *product);
  if (!pollTool) {
    return std::unexpected(errors::NewDiscovery(
        fmt::format("poll tool {} for batch {} no longer in catalog", strutil::Quote(state->Spec.PollTool), batchID),
        {errors::WithReason(calls::reasons::kPollToolMissing)}));
  }
  // Checked before anything is printed or polled, because the runner is dereferenced below.
  if (!loaded->runner) return std::unexpected(errors::New("task wait requires a command runner"));

  std::ostream& err = cmd.ErrOrStderr();
  // Progress goes to stderr, which leaves stdout to the final answer: a reader piping JSON must
  // not find this line in it. The flush shows it before the first poll, which may take a while.
  err << fmt::format("Resuming batch {} ({} pending)...\n", batchID, before.Pending);
  err.flush();

  // Trimmed here because attach compares the trimmed name with the schema but stores it as typed;
  // the key sent to the tool has to be the bare name.
  const std::string idParam = strutil::Trim(state->Spec.PollIDParam);
  const BatchOrigin origin = originOf(*state);
  const std::string statusPath = state->Spec.StatusPath;
  executor::Runner& runner = *loaded->runner;
  const ir::Product pollProduct = *product;
  // Makes one call per task and poll round. It captures this function's locals by reference, which
  // holds only because the polling below finishes before the function returns; it must not be
  // stored anywhere that outlives it.
  asynctask::PollFunc poll = [&](const ctx::Context& c,
                                 const std::string& taskID) -> std::expected<TaskCmdJSON, errors::Error> {
    executor::Invocation inv;
    inv.Product = pollProduct;
    inv.Tool = *pollTool;
    // With idParam "taskId" and task "1" the call gets {"taskId":"1"}. Without a parameter name it
    // gets an empty object, not null, so the tool still receives an arguments object.
    inv.Params = idParam.empty() ? TaskCmdJSON::object() : TaskCmdJSON{{idParam, taskID}};
    inv.Async.Mode = executor::AsyncMode::Submit;  // a poll is one call, never a wait of its own
    auto run = runner.Run(c, std::move(inv));
    if (!run) return std::unexpected(run.error().Error);
    // Only attached batches go through the printed view, because their path was written against
    // printed output. A submitted batch's path comes from the tool's own declaration and is read
    // from the gateway's reply at once.
    if (origin == BatchOrigin::Attached) {
      if (std::optional<TaskCmdJSON> view = printedStatusView(*run, statusPath)) return std::move(*view);
    }
    auto payload = run->AsyncResolvePayload();
    if (!payload) return std::unexpected(payload.error());
    // A run with no payload gives JSON null, which holds no status at any path; the wait then
    // treats it as an unreadable answer.
    return payload->has_value() ? **payload : TaskCmdJSON();
  };

  // A status that says neither done, failed nor still running ends the
  // wait when it is first seen, not at the time-out.
  const std::vector<std::string> listed = statusEnum(*pollTool, statusPath);
  const std::vector<std::string> running = runningStates(listed, state->Spec);
  std::unique_ptr<asynctask::Renderer> renderer = selectStderrRenderer(cmd);
  // An answer with no status at its path reads nothing on a second poll:
  // the wait ends with it as unreadable rather than wait out the time-out.
  auto polled = asynctask::PollUntilTerminal(context, *state, poll, env.flags->PollInterval, env.flags->WaitTimeout,
                                             renderer.get(), {}, running, /*statusRequired=*/true);
  // The state printed here is the one the poll has just updated, so the counts are the final ones
  // and not those taken at the start.
  if (polled) {
    return printsEnvelope(cmd) ? writeTaskWaitJSON(cmd, *state, WaitBegan::WithPending, "") : cobracmd::Result{};
  }
  // This has to come before the check below: an unknown status is no failed task, and it would
  // otherwise get the general advice to resume in place of the hint that fits it.
  if (const asynctask::UnknownTaskStatusError* unknown = asynctask::FindUnknownTaskStatus(polled.error())) {
    return std::unexpected(unknownStatusError(*unknown, origin, !listed.empty()));
  }
  // Failed tasks are final and resuming would change nothing, so the advice is left out for them.
  // A time-out or an interruption leaves tasks open, and there the printed command picks the batch
  // up again.
  if (!asynctask::IsTasksFailed(polled.error())) {
    err << fmt::format("Polling stopped. Resume again with: sellbox task wait {}\n", batchID);
    err.flush();
  }
  return std::unexpected(polled.error());
}

// Gives the attach refusals one reason and tells them apart by subreason: unknown_poll_id_param,
// invalid_status_path and unknown_task_state. attachContract documents these names, so a change
// has to be made in both places.
errors::Error attachBadValue(std::string message, std::string subreason, std::string hint) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(calls::reasons::kInvalidParameterValue),
                                errors::WithSubreason(std::move(subreason)), errors::WithHint(std::move(hint))});
}

std::expected<void, errors::Error> checkPollIDParam(const ir::Tool& tool, const std::string& pollCommand,
                                                    std::string_view given) {
  const std::vector<std::string> names = tool.InputParamNames();
  const std::string wanted = strutil::Trim(given);
  // A tool that lists no parameters passes, since there is nothing to check against. Otherwise the
  // match is exact once blanks are trimmed: "taskid" is refused where the schema says "taskId",
  // unlike states, which ignore case.
  if (names.empty() || std::find(names.begin(), names.end(), wanted) != names.end()) return {};
  return std::unexpected(attachBadValue(
      fmt::format("--poll-id-param {} is not a parameter of {}; it takes: {}", strutil::Quote(wanted), pollCommand,
                  strutil::Join(names, ", ")),
      "unknown_poll_id_param",
      fmt::format("Pass --poll-id-param with the parameter of {} that receives the task id (one of: {}); `sellbox "
                  "schema {}` describes them.",
                  pollCommand, strutil::Join(names, ", "), pollCommand)));
}

// Whether a value the schema describes can hold the path: false only where
// the schema lists an object's members, or gives a scalar or list type, and
// the path's next step is not there.
bool schemaMayHold(const std::string& type, const std::map<std::string, ir::Property>& members,
                   const ir::Property* items, std::span<const std::string> segments) {
  // The whole path was followed without a contradiction. Doubt counts as yes throughout this
  // function, whereas propertyAt returns nothing for what the schema leaves out.
  if (segments.empty()) return true;
  const std::string& seg = segments.front();
  if (seg.front() == '[') {
    // An index needs a list. An empty type says nothing and passes, but a described "string" or
    // "object" rules out `[0]`.
    if (!type.empty() && type != "array") return false;
    if (items == nullptr) return true;
    return schemaMayHold(items->Type, items->Properties, items->Items.get(), segments.subspan(1));
  }
  // A named member needs an object. With `result.status` described as a string, the path
  // `result.status.code` fails at this check on its last step.
  if (!type.empty() && type != "object") return false;
  // An object described without members may hold anything, so the rest of the path is accepted
  // unread. Only where members are listed does a missing name refute the path.
  if (members.empty()) return true;
  auto it = members.find(seg);
  if (it == members.end()) return false;
  return schemaMayHold(it->second.Type, it->second.Properties, it->second.Items.get(), segments.subspan(1));
}

std::expected<void, errors::Error> checkStatusPath(const ir::Tool& tool, const std::string& pollCommand,
                                                   std::string_view path) {
  // Built ahead of the checks because both refusals below use it, the one for a malformed path and
  // the one for a path that leads nowhere.
  const std::string hint = fmt::format(
      "Pass --status-path as the member of the answer {} prints that holds the task status (`status` for "
      "{{\"status\":...}}, `data.status` for the enveloped answer); `sellbox schema {}` describes its output.",
      pollCommand, pollCommand);
  auto segments = asynctask::PathSegments(path);
  if (!segments) {
    return std::unexpected(attachBadValue(fmt::format("--status-path {} cannot name a task status: {}",
                                                      strutil::Quote(strutil::Trim(path)), segments.error().Text()),
                                          "invalid_status_path", hint));
  }
  // The syntax has been checked by now; without an output schema nothing more can be known before
  // the first poll, so the path is accepted.
  if (!tool.OutputSchema) return {};
  const ir::Schema& reply = *tool.OutputSchema;
  // The gateway's reply, the answer as printed (the reply's data, or the
  // reply itself, lifted) and that answer enveloped under "data".
  auto data = reply.Properties.find("data");
  const bool hasData = data != reply.Properties.end();
  const std::string& payloadType = hasData ? data->second.Type : reply.Type;
  const auto& payloadMembers = hasData ? data->second.Properties : reply.Properties;
  const ir::Property* payloadItems = hasData ? data->second.Items.get() : nullptr;
  const std::span<const std::string> all(*segments);
  // One reading that may hold the path is enough. For a reply described as {data: {status}}, the
  // path `status` fails the first reading and passes the second; for a reply described as
  // {status}, `data.status` passes only the third.
  if (schemaMayHold(reply.Type, reply.Properties, nullptr, all) ||
      schemaMayHold(payloadType, payloadMembers, payloadItems, all) ||
      (all.front() == "data" && schemaMayHold(payloadType, payloadMembers, payloadItems, all.subspan(1)))) {
    return {};
  }
  std::vector<std::string> holds;
  // Lists the names an agent can put in the path, which are the payload's members. When `data` is
  // described without members, the reply's own names are the best there is to show.
  for (const auto& [name, property] : payloadMembers.empty() ? reply.Properties : payloadMembers) {
    holds.push_back(name);
  }
  return std::unexpected(
      attachBadValue(fmt::format("--status-path {} names nothing in the answer of {}; its answer holds: {}",
                                 strutil::Quote(strutil::Trim(path)), pollCommand, strutil::Join(holds, ", ")),
                     "invalid_status_path", hint));
}

// The states must be statuses the poll command can return where its schema
// lists them: a state it never answers is never reached, and without a
// success state among them no task of the batch can succeed.
std::expected<void, errors::Error> checkStates(const ir::Tool& tool, const std::string& pollCommand,
                                               const AttachFlagValues& v, const ir::AsyncSpec& spec) {
  // Reads the same list as runTaskWait does later. An empty one ends the check with success,
  // because then no state can be shown to be wrong.
  const std::vector<std::string> listed = statusEnum(tool, v.StatusPath);
  if (listed.empty()) return {};
  const std::string hint = fmt::format(
      "Pass --success-state and --failure-state as statuses {} answers at {} (one of: {}); `sellbox schema {}` "
      "describes its output.",
      pollCommand, strutil::Trim(v.StatusPath), strutil::Join(listed, ", "), pollCommand);
  // Only states the agent gave are checked one by one. The defaults are left out on purpose: they
  // hold several spellings of one meaning, and no service is expected to list them all.
  for (const auto& [flag, given] : {std::pair{"--success-state", &v.SuccessStates},
                                    std::pair{"--failure-state", &v.FailureStates}}) {
    for (const std::string& state : *given) {
      if (namesState(listed, state)) continue;
      return std::unexpected(attachBadValue(fmt::format("{} {} is not a status {} can return at {}; it returns: {}",
                                                        flag, strutil::Quote(strutil::Trim(state)), pollCommand,
                                                        strutil::Trim(v.StatusPath), strutil::Join(listed, ", ")),
                                            "unknown_task_state", hint));
    }
  }
  // Checks the states in effect, defaults included. If the schema lists RUNNING and COMPLETED and
  // no flag is given, none of the defaults matches and attach is refused until `--success-state
  // COMPLETED` is passed. Failure states have no such rule, so a batch may have none that can
  // occur.
  if (std::none_of(spec.SuccessStates.begin(), spec.SuccessStates.end(),
                   [&](const std::string& state) { return namesState(listed, state); })) {
    return std::unexpected(
        attachBadValue(fmt::format("none of the success states ({}) is a status {} can return at {}; it returns: {}",
                                   strutil::Join(spec.SuccessStates, ", "), pollCommand, strutil::Trim(v.StatusPath),
                                   strutil::Join(listed, ", ")),
                       "unknown_task_state", hint));
  }
  return {};
}

// Goes from cheap checks to costly ones: blank flags first, then the catalog, then the poll
// command's schema. The state file is written last, so a refused attach leaves nothing behind.
cobracmd::Result runTaskAttach(cobracmd::Command& cmd, const CommandEnv& env, const AttachFlagValues& v) {
  if (strutil::Blank(v.TaskID)) {
    return std::unexpected(errors::NewValidation(
        "task id is required", {errors::WithReason(calls::reasons::kMissingRequiredParameter),
                                errors::WithHint("Pass --task-id from the upstream business response.")}));
  }
  // Blank includes values made only of spaces, which a check for emptiness would let through. The
  // three are reported together, so an agent can supply them all in one further try.
  if (strutil::Blank(v.PollCommand) || strutil::Blank(v.PollIDParam) || strutil::Blank(v.StatusPath)) {
    return std::unexpected(errors::NewValidation(
        "poll command, poll id parameter, and status path are required",
        {errors::WithReason(calls::reasons::kMissingRequiredParameter),
         errors::WithHint("Pass --poll-command, --poll-id-param, and --status-path.")}));
  }
  const ctx::Context context = cli::CommandContext();
  auto loaded = env.loadAttachCatalog(context);
  if (!loaded) return std::unexpected(loaded.error());
  auto resolved = catalogrun::resolveCatalogCommand(loaded->catalog, loaded->runner.get(), v.PollCommand);
  if (!resolved) return std::unexpected(resolved.error());
  // Checked before any poll: a batch that polls with the wrong parameter or
  // reads its status where none is only ends at its time-out.
  const std::string pollCommand = strutil::Trim(v.PollCommand);
  // The parameter comes first because each check stops the command at its first finding;
  // checkStates comes last, as it builds on a status path that has already been accepted.
  if (auto checked = checkPollIDParam(resolved->Tool, pollCommand, v.PollIDParam); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = checkStatusPath(resolved->Tool, pollCommand, v.StatusPath); !checked) {
    return std::unexpected(checked.error());
  }

  ir::AsyncSpec spec;
  // Attach makes no submit call whose reply this path could be applied to; the task id is put into
  // the batch's item directly, further down.
  spec.TaskIDPath = "$.task_id";
  // Together with the product id stored below, this name is what `task wait` hands to
  // findToolByRef. The full command path the agent typed is not kept.
  spec.PollTool = resolved->Tool.CLIName;
  spec.PollIDParam = v.PollIDParam;
  spec.StatusPath = v.StatusPath;
  // Has to be filled in before checkStates runs, because that check judges the states in effect
  // and not only the ones given by flag.
  spec.SuccessStates = statesOrDefault(v.SuccessStates, kTaskDefaultSuccessStates);
  spec.FailureStates = statesOrDefault(v.FailureStates, kTaskDefaultFailureStates);
  spec.DefaultInterval = v.DefaultInterval;
  spec.DefaultTimeout = v.DefaultTimeout;
  if (auto checked = checkStates(resolved->Tool, pollCommand, v, spec); !checked) {
    return std::unexpected(checked.error());
  }

  TaskCmdJSON input = TaskCmdJSON::object();
  // The item's input is recorded as the poll parameter with the task id, for example
  // {"taskId":"1"}, since the input of the real submit is not known here.
  input[v.PollIDParam] = v.TaskID;
  asynctask::BatchState state =
      asynctask::NewBatchState(env.stateDir, asynctask::NewBatchID("attached"), resolved->Product.ID,
                               std::string(kAttachedSubmitTool), {input}, spec);
  // One input makes a batch of one item, which is why index 0 is used. The id must be set before
  // the save below, or the file would hold a batch with no task to poll.
  state.Items[0].TaskID = strutil::Trim(v.TaskID);
  // The first save draws a new id when this one is taken by another batch.
  if (auto saved = state.Save(); !saved) return std::unexpected(saved.error());

  // The answer is put together only after the save, because saving may change state.BatchID; built
  // earlier, it could print an id that belongs to another batch.
  TaskCmdJSON data = TaskCmdJSON::object();
  data["batch_id"] = state.BatchID;
  data["task_id"] = v.TaskID;
  data["next_action"] = "Resume polling with `sellbox task wait " + state.BatchID + " --format json`.";
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

StaticPositionalArg batchIDArg() {
  return {"batch_id", "string", std::string("Batch id printed at submit or attach time") + std::string(kPrintedIdNote),
          true, {}};
}

StaticInputFile batchIDInput() {
  // The sample attach command uses the same poll command, parameter and status path as the samples
  // in attachContract; when one of them changes, the other should follow.
  return printedIdInput("batch_id", "The batch_id an async submit or task attach printed",
                        "sellbox task attach --poll-command ulvo.storefront.get-task-status --poll-id-param taskId "
                        "--status-path result.status --task-id 1 --format json",
                        "batch_id");
}

StaticCommandContract listContract() {
  StaticCommandContract c;
  c.Idempotent = true;
  // Has to match the keys writeTaskListJSON emits, including the form with `unreadable` that takes
  // the place of product and counts.
  c.OutputFields = {{"batches", "array",
                     "One object per local batch, newest first: batch_id, product, submit_tool, ok, failed, pending "
                     "(or unreadable with the reason); on a terminal, or with SELLBOX_AGENT_MODE=0 and no --format "
                     "json, one text line per batch instead"}};
  c.ExitCodes = {{0, "success", "Local batches listed"}};
  // What --jq reads is the JSON form, not the text lines.
  c.JQExample = ".data.batches";
  return c;
}

// The batch state file's keys, as `status` and `wait` print them.
std::vector<StaticOutputField> batchFields() {
  // Status and wait share this list because both print batchData. All but `counts` are keys of the
  // encoded state; `counts` is added there, so its members are to be kept equal to the ones named
  // here.
  return {{"batch_id", "string", "Batch id"},
          {"created_at", "string", "When the batch was made (RFC 3339, UTC)"},
          {"updated_at", "string", "When its state was last saved"},
          {"product", "string", "Product of the submitting tool"},
          {"submit_tool", "string", "Tool that submitted the batch (attached for task attach)"},
          {"spec", "object", "How its tasks are polled: poll_tool, poll_id_param, status_path, states, defaults"},
          {"items", "array", "One per task: local_idx, input, task_id, status, last_seen_status, error, updated_at"},
          {"counts", "object", "Item counts: total, ok, failed, submit_failed, pending"}};
}

StaticCommandContract statusContract() {
  StaticCommandContract c;
  // Status only reads the state file, so running it again changes nothing.
  c.Idempotent = true;
  c.Positionals = {batchIDArg()};
  c.InputFiles = {batchIDInput()};
  c.OutputFields = batchFields();
  c.ExitCodes = {{0, "success",
                  "Batch status printed: the batch state's keys and its counts (four text lines on a terminal, or "
                  "with SELLBOX_AGENT_MODE=0 and no --format json)"},
                 {30, calls::reasons::kBatchNotFound, "No readable local batch has this id"},
                 {30, calls::reasons::kInvalidArgumentCount, "Exactly one batch id is required"}};
  return c;
}

StaticCommandContract attachContract() {
  StaticCommandContract c;
  // Each run draws a new batch id and writes a new file, so attaching the same task twice leaves
  // two batches. That is why this contract is marked mutating, where the other three are marked
  // idempotent.
  c.Mutating = true;
  // The same four flags that runTaskAttach refuses when blank. States, interval and timeout are
  // not among them because each has a default.
  c.RequiredFlags = {{"task-id", true}, {"poll-command", true}, {"poll-id-param", true}, {"status-path", true}};
  // A poll tool of the seed catalog and its task-id parameter, so the example runs as written.
  c.Samples = {{"poll-command", "ulvo.storefront.get-task-status"}, {"poll-id-param", "taskId"}, {"status-path", "result.status"}};
  c.OutputFields = {{"batch_id", "string", "New local batch id"},
                    {"task_id", "string", "Attached business task id"},
                    {"next_action", "string", "The task wait command that resumes polling"}};
  c.ExitCodes = {{0, "success", "Task attached as a new local batch"},
                 gatewayTokenMissingExit(),
                 {33, calls::reasons::kMissingRequiredParameter, "Task id, poll command, poll id parameter or status path missing"},
                 {30, calls::reasons::kInvalidParameterValue,
                  "--poll-id-param is not a parameter of the poll command (subreason unknown_poll_id_param), "
                  "--status-path cannot name a member of its answer (subreason invalid_status_path), or a "
                  "--success-state/--failure-state is not a status its schema lists, or no success state is "
                  "(subreason unknown_task_state)"},
                 {70, calls::reasons::kCliUnclassifiedError, "The poll command is unknown or the batch could not be saved"}};
  return c;
}

StaticCommandContract waitContract() {
  StaticCommandContract c;
  // Repeating a wait is harmless: it takes up whatever is still pending, and once nothing is, it
  // answers from the state file without polling.
  c.Idempotent = true;
  c.Positionals = {batchIDArg()};
  c.InputFiles = {batchIDInput()};
  c.OutputFields = batchFields();
  // These two are added by writeTaskWaitJSON and so are not in the shared list. `already_terminal`
  // is in every JSON answer of wait, `message` only when it is true.
  c.OutputFields.push_back({"already_terminal", "boolean", "No task was pending: nothing was polled"});
  c.OutputFields.push_back({"message", "string", "With already_terminal: \"Batch <id> already terminal: ...\""});
  c.ExitCodes = {{0, "success",
                  "Every task succeeded, or the batch was already terminal: the batch state and its counts (a text "
                  "line on a terminal, or with SELLBOX_AGENT_MODE=0 and no --format json; progress on stderr)"},
                 {30, calls::reasons::kBatchNotFound, "No readable local batch has this id"},
                 {30, calls::reasons::kInvalidArgumentCount, "Exactly one batch id is required"},
                 {30, calls::reasons::kProductMissing, "The batch's product is no longer in the catalog"},
                 {30, calls::reasons::kPollToolMissing, "The batch's poll tool is no longer in the catalog"},
                 gatewayTokenMissingExit(),
                 {10, calls::reasons::kTimeout,
                  "--wait-timeout (else the batch's default) ran out with tasks pending (subreason poll_timeout); "
                  "resume with the same command"},
                 {70, calls::reasons::kCliUnclassifiedError, "Some tasks failed"},
                 {30, calls::reasons::kInvalidParameterValue,
                  "An attached task answered a status none of its states names nor a still-running word (subreason "
                  "unknown_task_status; the status and the states in error.details)"},
                 {12, calls::reasons::kMcpInvalidResponse,
                  "A task answered a status outside its poll command's listed statuses, or one its tool's declared "
                  "states do not name (subreason unknown_task_status)"},
                 {130, calls::reasons::kCliWaitCancelled, "Interrupted (SIGINT); resume with the same command"},
                 {143, calls::reasons::kCliWaitCancelled, "Stopped (SIGTERM); resume with the same command"}};
  return c;
}

std::unique_ptr<cobracmd::Command> newTaskAttachCommandWithEnv(std::shared_ptr<CommandEnv> env) {
  auto cmd = cobracmd::NewCommand(
      "attach", "Attach an existing business task id to local task management",
      "Attach an existing business task id to local task management.\n\n--status-path reads the answer the poll "
      "command prints: `status` (or `$.status`) for {\"status\":...}, `data.status` for the same answer enveloped. "
      "--poll-id-param is the poll command's parameter that takes the task id; both are checked against the poll "
      "command before anything is saved.");
  // The flag set keeps raw pointers into this object. The Run function below holds a shared_ptr to
  // it, which keeps the fields valid for as long as the command can parse or run.
  auto values = std::make_shared<AttachFlagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->TaskID, "task-id", "", "", "Business task id/request key to attach");
  f.StringVar(&values->PollCommand, "poll-command", "", "", "Command path used to poll the task");
  f.StringVar(&values->PollIDParam, "poll-id-param", "", "", "Poll command parameter that receives the task id");
  f.StringVar(&values->StatusPath, "status-path", "", "", "JSONPath used to read task status from poll response");
  // The default is an empty list, not the built-in states, so that statesOrDefault can tell "not
  // given" from a choice and checkStates does not hold the defaults against the agent.
  f.StringSliceVar(&values->SuccessStates, "success-state", "", {},
                   "Terminal success state; may be repeated or comma-separated");
  f.StringSliceVar(&values->FailureStates, "failure-state", "", {},
                   "Terminal failure state; may be repeated or comma-separated");
  // Interval and timeout are stored in the batch as text and serve later waits; `--wait-timeout`
  // on the wait command takes precedence over the stored one.
  f.StringVar(&values->DefaultInterval, "default-interval", "", "5s", "Default poll interval");
  f.StringVar(&values->DefaultTimeout, "default-timeout", "", "30m", "Default wait timeout");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), attachContract);
  cmd->Run = [env, values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runTaskAttach(c, *env, *values);
  };
  return cmd;
}

// `name <batch_id>`: runs `run` over the batch the one argument names.
std::unique_ptr<cobracmd::Command> newTaskBatchCommand(
    std::string_view name, std::string shortText, std::shared_ptr<CommandEnv> env,
    cobracmd::Result (*run)(cobracmd::Command&, const CommandEnv&, const std::string&), StaticContractFunc contract) {
  // ExactArgs(1) turns away a missing or extra argument before Run is called, and it is what makes
  // args.front() valid there.
  auto cmd = cobracmd::NewCommand(std::string(name) + " <batch_id>", std::move(shortText), {}, cobracmd::ExactArgs(1));
  // Captures the function pointer and the shared env by value, since the parameters are gone by
  // the time the command runs.
  cmd->Run = [env, run](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    return run(c, *env, args.front());
  };
  refuseUnknownFlags(attachStaticContract(cmd.get(), std::move(contract)));
  return cmd;
}

}  // namespace

// Accepts either of a tool's two names, so a reference stored as CLI name or as RPC name resolves.
// The match is exact apart from outer blanks. The tool is returned as a copy, so the result does
// not depend on the product staying alive.
std::optional<ir::Tool> findToolByRef(std::string_view ref, const ir::Product& product) {
  const std::string wanted = strutil::Trim(ref);
  // A blank reference must not go into the loop, where it would match a tool that has one of its
  // names empty.
  if (wanted.empty()) return std::nullopt;
  for (const ir::Tool& tool : product.Tools) {
    // The first tool in catalog order wins. If one tool's CLI name equals a later tool's RPC name,
    // the earlier one is returned.
    if (tool.CLIName == wanted || tool.RPCName == wanted) return tool;
  }
  return std::nullopt;
}

std::unique_ptr<asynctask::Renderer> selectStderrRenderer(cobracmd::Command& cmd) {
  // The renderer keeps a pointer to the command's error stream and does not own it, so it must not
  // be used after the command is gone. In runTaskWait it is a local and ends first.
  return std::make_unique<asynctask::LineRenderer>(&cmd.ErrOrStderr());
}

std::unique_ptr<cobracmd::Command> newTaskAttachCommand(std::shared_ptr<cache::Store> store, GlobalFlags& flags,
                                                        std::shared_ptr<executor::Runner> runner,
                                                        TaskCommandDeps deps) {
  // Builds an env of its own, so this attach command works without the `task` group around it.
  return newTaskAttachCommandWithEnv(commandEnvFor(std::move(store), flags, std::move(runner), std::move(deps)));
}

std::unique_ptr<cobracmd::Command> newTaskCommand(std::shared_ptr<cache::Store> store, GlobalFlags& flags,
                                                  std::shared_ptr<executor::Runner> runner, TaskCommandDeps deps) {
  // One env for all four subcommands, so they agree on the state directory and flags. It is passed
  // on by copying the shared_ptr; moving it into one command would leave the later ones with null.
  auto env = commandEnvFor(std::move(store), flags, std::move(runner), std::move(deps));
  auto group = newCommandGroup("task", "Manage long-running async tasks (list, status, wait)");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  group->Long =
      "Inspect and resume async tasks submitted by tools that declare\nthe \"async\" metadata. Each submission "
      "persists state to ~/.sellbox/tasks/\nand is referenced by a batch_id printed at submit time.";

  auto list = cobracmd::NewCommand("list", "List recent batches stored locally");
  list->Run = [env](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return runTaskList(c, *env); };
  refuseUnknownFlags(attachStaticContract(list.get(), listContract));
  group->AddCommand(std::move(list));

  group->AddCommand(newTaskBatchCommand("status", "Print current status of a batch (one-shot, no polling)", env,
                                        runTaskStatus, statusContract));
  group->AddCommand(newTaskAttachCommandWithEnv(env));
  group->AddCommand(
      newTaskBatchCommand("wait", "Resume polling a batch until terminal status", env, runTaskWait, waitContract));
  return group;
}

}  // namespace sellbox::app
