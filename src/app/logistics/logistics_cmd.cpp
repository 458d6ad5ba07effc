// The `workflow logistics` commands: start hands a task to the remote logistics assistant, poll reads its progress
// and stores the cursor, cancel ends it, with the session kept in files of the state directory. Start and cancel are
// writes sent once under two claims (the state folder's and the request's own); an answer lost keeps both and makes
// the outcome unknown, so a rerun never starts or cancels again on its own.
#include "app/logistics/logistics.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "app/logistics/reasons.hpp"
#include "catalogrun/catalog_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/global_flags.hpp"
#include "jsonstrict/strict.hpp"
#include "jsonstrict/values.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/version.hpp"
#include "app/logistics/logistics_state.hpp"
#include "cli/tool_output.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ctx/context.hpp"
#include "errors/rate_limit.hpp"
#include "executor/runner.hpp"
#include "executor/write_answer.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "writeclaim/claim_errors.hpp"
#include "writeclaim/door.hpp"
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::app::logistics {
namespace {

using Json = jsonstrict::Value;

struct WorkflowOptions {
  std::string StateDir;
  std::int64_t MaxTotalMS = kDefaultMaxTotalMS;
};

// What one subcommand run works with; built after the catalog load.
struct WorkflowExecutor {
  ctx::Context context;
  LoadedCatalog loaded;
  WorkflowOptions opts;
  StateFiles files;
  std::string conversationID;
  std::function<std::int64_t()> now;
  // --debug: the service's raw reply may be shown.
  bool debug = false;
};

struct Reply {
  Json P;  // the service object, or the whole envelope for flat replies
  Json D;  // the detail, an object
  bool refused = false;  // code -1
};

std::string trimmed(std::string_view text) { return std::string(strutil::TrimSpace(text)); }

std::string joinArgs(const cobracmd::Args& args, std::size_t from) {
  std::vector<std::string> parts;
  for (std::size_t i = from; i < args.size(); ++i) parts.push_back(args[i]);
  return trimmed(strutil::Join(parts, " "));
}

std::int64_t systemNowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string defaultTraceContext() {
  const char* raw = std::getenv("TARVO_TRACE_CONTEXT");
  return raw == nullptr ? std::string() : std::string(raw);
}

errors::Error missingLogisticsParameter(std::string message) {
  return errors::NewValidation(std::move(message), {errors::WithReason(reasons::kMissingRequiredParameter)});
}

// The kind of a reply that is no object, for the error text.
std::string replyKind(const ir::JSONValue& value) {
  if (!value.has_value() || value->is_null()) return "null";
  if (value->is_array()) return "array";
  if (value->is_string()) return "string";
  if (value->is_boolean()) return "boolean";
  if (jsonstrict::IsNumber(*value)) return "number";
  return "binary";
}

// The one tool, resolved before anything is claimed or sent.
std::expected<executor::CatalogCommandMatch, errors::Error> resolveLogisticsTool(const WorkflowExecutor& ex) {
  auto match = catalogrun::resolveCatalogCommand(ex.loaded.catalog, ex.loaded.runner.get(), kToolPath);
  if (!match) return std::unexpected(match.error());
  if (!ex.loaded.runner) return std::unexpected(errors::New("logistics workflow requires a command runner"));
  return match;
}

// Whether an operation changes the assistant's state: such a call is sent
// once, never again after an answer that may mean it arrived.
enum class Effect { Read, Write };

// The tool's arguments for one operation: its name, and its parameters as
// JSON text.
Json toolArgs(std::string_view apiName, const Json& params) {
  Json args = Json::object();
  args["apiName"] = std::string(apiName);
  args["params"] = params.is_object() ? jsonstrict::Encode(params) : std::string("{}");
  return args;
}

// What a write of `apiName` with `params` leaves as, named as the tool
// command names the identical request (the catalog's schema and defaults):
// the workflow's write and the tool command's meet one claim.
std::expected<writeclaim::Outgoing, errors::Error> outgoing(const WorkflowExecutor& ex,
                                                                     std::string_view apiName, const Json& params) {
  auto match = resolveLogisticsTool(ex);
  if (!match) return std::unexpected(match.error());
  ir::Tool tool = match->Tool;
  tool.MutatingOverride = true;
  return catalogrun::catalogOutgoing(ex.context, *ex.loaded.runner, toolArgs(apiName, params), match->Product,
                                     tool);
}

// A write goes with the `ticket` of its claimed request; `answer`, when
// given, receives the tool's own answer, as the reader of writes reads it.
std::expected<Json, errors::Error> call(WorkflowExecutor& ex, std::string_view apiName,
                                                 const Json& params, Effect effect,
                                                 std::optional<writeclaim::SentUnderClaim> ticket = std::nullopt,
                                                 Json* answer = nullptr) {
  auto match = resolveLogisticsTool(ex);
  if (!match) return std::unexpected(match.error());
  const Json args = toolArgs(apiName, params);
  // The tool's name says nothing of the operation its apiName selects.
  ir::Tool tool = match->Tool;
  if (effect == Effect::Write) tool.MutatingOverride = true;
  auto ran = catalogrun::runCatalogCommandWithReply(ex.context, *ex.loaded.runner, args, match->Product, tool,
                                                    std::move(ticket));
  if (!ran) return std::unexpected(ran.error());
  if (!ran->Envelope.has_value() || !ran->Envelope->is_object()) {
    return std::unexpected(
        errors::New(fmt::format("logistics tool returned {}, want object", replyKind(ran->Envelope))));
  }
  Json envelope = std::move(*ran->Envelope);
  if (answer != nullptr) {
    *answer = ran->ToolReply.has_value() && !ran->ToolReply->is_null() ? *ran->ToolReply : envelope;
  }
  // The response mapping takes a service reply's `data` out and drops its
  // `code`: the assistant's refusal (code -1) lives there, so the reply is
  // read from the tool's own answer when that is a service object.
  if (ran->ToolReply.has_value() && ran->ToolReply->is_object() && ran->ToolReply->contains("code")) {
    envelope["data"] = std::move(*ran->ToolReply);
  }
  return envelope;
}

// A failed call as the poll tells it: what the gateway or the service said
// (already redacted) follows the class's own text, so a lasting refusal reads
// apart from a passing fault.
std::string callErrorText(const errors::Error& err) {
  std::string text = err.Text();
  const errors::Structured* record = err.Find();
  if (record != nullptr && !strutil::TrimSpace(record->UpstreamMessage).empty() &&
      !strutil::Contains(text, record->UpstreamMessage)) {
    text += ": " + record->UpstreamMessage;
  }
  return text;
}

Reply readLogisticsReply(const Json& r) {
  Reply reply;
  const Json* data = jsonstrict::Member(r, "data");
  const bool service = data != nullptr && data->is_object() && (data->contains("code") || data->contains("data"));
  reply.P = service ? *data : r;
  const std::optional<std::int64_t> code = int64FromAny(jsonstrict::Member(reply.P, "code"));
  reply.refused = code.has_value() && *code == -1;
  const Json* detail = jsonstrict::Member(reply.P, "data");
  reply.D = detail != nullptr && detail->is_object() ? *detail : Json::object();
  return reply;
}

std::string detailText(const Json& object, std::string_view key) {
  return jsonstrict::stringFromAny(jsonstrict::Member(object, key));
}

// A start's or cancel's answer as every write's is read: the call's failure
// (a refusal with the service's words, a limit, or a loss), or the tool's
// own answer (an unreadable one leaves the outcome unknown). The
// assistant's own refusal (code -1) is read on top of a made answer.
executor::WriteAnswer readWrite(const WorkflowExecutor& ex, const std::expected<Json, errors::Error>& replied,
                                const Json& answer) {
  auto match = resolveLogisticsTool(ex);
  const ir::Product product = match ? match->Product : ir::Product{};
  const ir::Tool tool = match ? match->Tool : ir::Tool{};
  if (!replied) {
    return executor::ReadWriteAnswer(std::expected<std::string, errors::Error>(std::unexpected(replied.error())),
                                     {}, product, tool);
  }
  return executor::ReadWriteAnswer(answer, {}, product, tool);
}

// The assistant's words in its refusal (code -1), or `fallback`.
std::string refusalText(const Json& reply, std::string_view fallback) {
  std::string words = detailText(reply, "message");
  if (words.empty()) words = executor::RefusalWords(reply);
  return words.empty() ? std::string(fallback) : words;
}

// The words of a refusal the reader found: the service's own, else the
// failure's text.
std::string refusedWords(const executor::WriteAnswer& read) {
  return read.Words.empty() ? callErrorText(read.Error) : read.Words;
}

bool detailBool(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  if (v == nullptr) return false;
  return jsonstrict::boolFromAny(*v).value_or(false);
}

std::expected<Json, errors::Error> sendStart(WorkflowExecutor& ex, const Json& params, const std::string& lang,
                                             errors::Error* unrecorded, writeclaim::SentUnderClaim ticket);

// The session a start's answer (the payload, or a kept answer of the
// request) hands its task to; "" when none.
std::string startedSession(std::string_view answer) {
  auto decoded = jsonstrict::Decode(answer);
  if (!decoded || !decoded->is_object()) return "";
  if (std::string sid = detailText(*decoded, "session_id"); !sid.empty()) return sid;
  return detailText(readLogisticsReply(*decoded).D, "session_id");
}

// The session a kept answer holds: the slot keeps the session itself.
std::string keptSession(const std::string& kept) {
  std::string sid = startedSession(kept);
  return sid.empty() ? kept : sid;
}

// The answer of a start that handed its task to session `sid`.
Json startedAnswer(const std::string& sid, const std::string& lang, bool reused) {
  Json out = Json::object();
  out["ok"] = true;
  out["task_id"] = sid;
  out["session_id"] = sid;
  out["lang"] = lang;
  out["status"] = "running";
  out["progress"] = lang == "zh" ? "思考中..." : "Thinking...";
  out["reused"] = reused;
  return out;
}

// A start's claim and its kept answer are named so, then by the task: the
// sweep of old answers leaves the folder's other files alone.
constexpr std::string_view kStartPrefix = "lg-start-";

// The service's reply as debug output shows it: secrets masked.
Json maskedReply(const Json& reply) {
  auto masked = jsonstrict::Decode(cli::redactDebugRaw(jsonstrict::Encode(reply)));
  return masked ? std::move(*masked) : Json(cli::redactDebugRaw(jsonstrict::Encode(reply)));
}

// What left a start's outcome unknown, in its own words: below the catalog
// call's outcome-unknown error (which names the tool, not this command) when
// there is one.
errors::Error lostCause(const errors::Error& err) {
  errors::Error cause = err;
  for (int depth = 0; depth < 2; ++depth) {
    const errors::Structured* s = cause.Find();
    if (s == nullptr || !s->Cause || !writeclaim::IsOutcomeUnknown(cause)) break;
    cause = s->Cause;
  }
  return cause;
}

// A start hands the task to the remote assistant, so one killed during the
// call may have started it: the start is claimed in the state directory
// under a name of its task and conversation, and a rerun that finds the
// claim of a dead run stops instead of starting the task again. The name is
// what the caller asked (the words and the conversation), fixed before the
// conversation's session is read: an identical run in flight changes that
// session, and must still meet this claim and its kept answer. Words are
// told apart as the joined arguments' ends are: a run of white space inside
// names the task as one blank does (the words are sent as given).
std::expected<Json, errors::Error> runStart(WorkflowExecutor& ex, const std::string& task) {
  const std::string lang = taskLanguage(task);
  const std::string words = strutil::Join(strutil::SpaceFields(task), " ");
  // The claim's file keeps the name it always had; its target says which
  // conversation, or that there is none.
  const std::string legacyTarget = fmt::format("logistics_start conversation={}", ex.conversationID);
  const std::string startTarget =
      ex.conversationID.empty() ? std::string("logistics_start (no conversation)") : legacyTarget;
  // What is sent: the words, and the conversation's session as it stands
  // when the start goes (read under the claim where there is one).
  const auto paramsNow = [&] {
    Json params = Json::object();
    params["task_input"] = task;
    if (!ex.conversationID.empty()) {
      const WorkflowState conversation = ex.files.ReadConversation(ex.conversationID);
      if (!conversation.ActiveTindroSID.empty()) params["session_id"] = conversation.ActiveTindroSID;
    }
    return params;
  };
  Json out = Json::object();
  // Without the tool nothing can be sent: nothing is claimed either.
  auto tool = resolveLogisticsTool(ex);
  if (!tool) {
    out["ok"] = false;
    out["error"] = "start 失败: " + tool.error().Text();
    return out;
  }
  // The name holds the conversation too: the same words in another
  // conversation are another task.
  const std::string stem =
      fmt::format("{}{}", kStartPrefix, strutil::SHA256Hex(legacyTarget + "\n" + strutil::SHA256Hex(words)).substr(0, 16));
  writeclaim::Slot slot = writeclaim::SlotAt(pathutils::JoinPath(ex.files.Dir(), stem + ".claim"), startTarget, words,
                                             writeclaim::AnswerName::Record);
  // No command reads the assistant's tasks: the check is the assistant's own.
  // The request's claim is named as the start now stands (its session may
  // change under the claim; the answer of a lost start names it as sent).
  auto first = outgoing(ex, "logistics_start", paramsNow());
  if (!first) return std::unexpected(first.error());
  std::string alsoRequest;
  if (auto request = writeclaim::DoorOf(ex.context, *first)) {
    alsoRequest = fmt::format(" (and {}, the request's claim, where it stands)", request->Request.Path());
  }
  const std::string check = fmt::format(
      "No sellbox command can show whether a start reached the assistant (none lists its tasks, and a poll needs the "
      "session id the lost answer held): check in the logistics assistant itself whether the task \"{}\" runs. "
      "Only when it does not, delete {}{} and rerun start (`sellbox workflow logistics start` with the same words).",
      strutil::TruncateUTF8(words, 120), slot.File.Path(), alsoRequest);
  const writeclaim::UnknownOutcome named{
      .What = "an earlier start of this task was interrupted before its answer: the assistant may be running it, "
              "so it was not started again",
      .Resend = check,
      .Reason = "",
      .Subreason = "logistics_start_outcome_unknown"};
  auto door = writeclaim::DoorOf(ex.context, std::move(*first));
  if (!door) return std::unexpected(door.error());
  door->Rules.Unknown = named;
  door->Made = "the logistics start";
  // A run launched with this one is answered by its kept answer; this
  // process's own earlier start is not (one run starts one task).
  door->Kept.OwnRun = false;
  door->Lost = "`sellbox workflow logistics start` of this task";
  Json params = paramsNow();
  slot.SweepPrefix = std::string(kStartPrefix);
  // The request is named as the start stands under the slot: an identical
  // run in flight may have changed the conversation's session meanwhile.
  slot.SendsNow = [&]() -> std::expected<writeclaim::Outgoing, errors::Error> {
    params = paramsNow();
    return outgoing(ex, "logistics_start", params);
  };
  // Only a start that made a session is kept, and its session is this run's
  // answer while the conversation still uses it (a cancel since ended it).
  slot.KeepOf = [](const writeclaim::Reading& read) { return startedSession(read.Answer); };
  slot.Answers = [&](const std::string& kept) {
    return !kept.empty() && (ex.conversationID.empty() || detailText(paramsNow(), "session_id") == kept);
  };
  door->InSlot = std::move(slot);
  std::expected<Json, errors::Error> sent = Json::object();
  errors::Error unrecorded;
  door->Send = [&](writeclaim::SentUnderClaim ticket) -> std::expected<std::string, errors::Error> {
    unrecorded = {};
    sent = sendStart(ex, params, lang, &unrecorded, std::move(ticket));
    if (!sent) return std::unexpected(sent.error());
    return jsonstrict::Encode(*sent);
  };
  door->Read = [&](const std::expected<std::string, errors::Error>& reply) {
    writeclaim::Reading read;
    if (!reply) {
      const errors::Structured* why = reply.error().Find();
      if (why != nullptr && why->Reason == writeclaim::kReasonOutcomeUnknown) {
        read.Is = writeclaim::Verdict::Unknown;
        read.Error = lostCause(reply.error());
      } else {
        read.Is = errors::FindRateLimit(reply.error()) ? writeclaim::Verdict::Limited : writeclaim::Verdict::Refused;
        read.Error = reply.error();
      }
      return read;
    }
    read.Answer = *reply;
    // A payload without a session started nothing: ok false, in its words.
    read.Is = startedSession(*reply).empty() ? writeclaim::Verdict::Refused : writeclaim::Verdict::Made;
    read.Unrecorded = unrecorded;
    return read;
  };
  const writeclaim::Outcome done = writeclaim::Perform(ex.context, *door);
  switch (done.What) {
    case writeclaim::Happened::Answered:
      if (auto answer = jsonstrict::Decode(done.Answer)) return std::move(*answer);
      return std::unexpected(errors::NewInternal("the logistics start's answer could not be read back"));
    case writeclaim::Happened::FoundDone:
      return startedAnswer(keptSession(done.Answer), lang, true);
    case writeclaim::Happened::Refused:
      if (!done.Why) {
        if (auto answer = jsonstrict::Decode(done.Answer)) return std::move(*answer);
      }
      return std::unexpected(done.Why);
    case writeclaim::Happened::Unknown: {
      errors::Error err = done.Why;
      // The service's reply to a start answered without its session.
      const errors::Structured* why = sent ? nullptr : sent.error().Find();
      const errors::Structured* made = err.Find();
      if (why != nullptr && why->Details && why->Details->contains("_debug_raw") && made != nullptr &&
          made->Details) {
        errors::Structured record = *made;
        auto details = std::make_shared<nlohmann::ordered_json>(*record.Details);
        (*details)["_debug_raw"] = why->Details->at("_debug_raw");
        record.Details = std::move(details);
        err = errors::FromStructured(std::move(record));
      }
      return std::unexpected(std::move(err));
    }
    default:
      return std::unexpected(done.Why);
  }
}

// Sends one start and keeps its session. A call whose answer was lost is the
// outcome-unknown error; a refusal or a reply without a session is ok false.
std::expected<Json, errors::Error> sendStart(WorkflowExecutor& ex, const Json& params, const std::string& lang,
                                             errors::Error* unrecorded, writeclaim::SentUnderClaim ticket) {
  const bool claimed = unrecorded != nullptr;
  Json out = Json::object();
  Json answer;
  auto replied = call(ex, "logistics_start", params, Effect::Write, std::move(ticket), &answer);
  const executor::WriteAnswer read = readWrite(ex, replied, answer);
  switch (read.Verdict) {
    case executor::WriteVerdict::Limited:
      // A limit turned the start away: nothing started, and the run ends
      // with the limit and its delay, not with a refusal to rework.
      return std::unexpected(read.Error);
    case executor::WriteVerdict::Refused:
      // Nothing started: the payload says so in the service's words.
      out["ok"] = false;
      out["error"] = "start 失败: " + refusedWords(read);
      return out;
    case executor::WriteVerdict::Unknown:
      if (!replied) {
        if (claimed) {
          return std::unexpected(errors::newError(errors::Category::API, replied.error().Text(),
                                                  {errors::WithReason(std::string(writeclaim::kReasonOutcomeUnknown)),
                                                   errors::WithCause(replied.error())}));
        }
        out["ok"] = false;
        out["error"] = "start 失败: " + callErrorText(replied.error());
        return out;
      }
      break;
    case executor::WriteVerdict::Made:
      break;
  }
  const Reply reply = readLogisticsReply(*replied);
  if (read.Verdict == executor::WriteVerdict::Made && reply.refused) {
    out["ok"] = false;
    out["error"] = refusalText(reply.P, "start failed (-1)");
    return out;
  }
  const std::string sid = read.Verdict == executor::WriteVerdict::Made ? detailText(reply.D, "session_id") : "";
  if (sid.empty() && claimed) {
    // The service answered without the session the start makes (or with an
    // answer that cannot be read): whether a task now runs is unknown, so
    // the claim stays and no rerun starts it again on its own.
    std::vector<errors::Option> options{errors::WithReason(std::string(writeclaim::kReasonOutcomeUnknown))};
    if (ex.debug) options.push_back(errors::WithDetails(Json{{"_debug_raw", maskedReply(reply.P)}}));
    return std::unexpected(errors::newError(
        errors::Category::API,
        read.Verdict == executor::WriteVerdict::Unknown
            ? "start 未返回 session_id: " + read.Words
            : std::string("start 未返回 session_id: the start was answered without the session it creates"),
        std::move(options)));
  }
  if (sid.empty()) {
    // The service said yes but gave nothing to poll: a reply this program
    // cannot use, not a refusal to read up on.
    out["ok"] = false;
    out["error"] = "start 未返回 session_id";
    out["reason"] = reasons::kMcpInvalidResponse;
    out["cause"] = out["error"];
    out["error_hint"] =
        "The logistics service answered the start without a session id, so there is no task to poll; run `sellbox "
        "workflow logistics start` again later, and if it keeps answering so, rerun it with --debug and report "
        "error.details._debug_raw.";
    if (ex.debug) out["_debug_raw"] = maskedReply(reply.P);
    return out;
  }
  const std::int64_t now = ex.now();
  Json started = startedAnswer(sid, lang, detailBool(reply.D, "reused"));
  // The task runs now: a state file that cannot be written is reported with
  // the session, never as a failed start.
  // The door says the start made and its record failed.
  const auto notRecorded = [&](const errors::Error& err) -> std::expected<Json, errors::Error> {
    if (claimed) *unrecorded = err;
    return started;
  };
  if (!ex.conversationID.empty()) {
    WorkflowState conversation;
    conversation.ActiveTindroSID = sid;
    conversation.LastTurnAt = now;
    if (auto w = ex.files.WriteConversation(ex.conversationID, conversation); !w) return notRecorded(w.error());
  }
  {
    auto lock = ex.files.LockSession(sid);
    WorkflowState session = ex.files.ReadSession(sid);
    session.Lang = lang;
    if (session.StartedAt == 0) session.StartedAt = now;
    if (auto w = ex.files.WriteSession(sid, session); !w) return notRecorded(w.error());
  }
  return started;
}

std::expected<Json, errors::Error> pollTask(WorkflowExecutor& ex, const std::string& id,
                                            WorkflowState& session);

std::expected<Json, errors::Error> runPoll(WorkflowExecutor& ex, const std::string& id) {
  // Held from the read to the write, so a concurrent poll of the same task
  // sends the cursor this one stores.
  auto lock = ex.files.LockSession(id);
  WorkflowState session = ex.files.ReadSession(id);
  const std::int64_t now = ex.now();
  const std::int64_t elapsed = session.StartedAt > 0 ? now - session.StartedAt : 0;
  Json out = Json::object();

  if (session.StartedAt > 0 && elapsed > ex.opts.MaxTotalMS) {
    Json params = Json::object();
    params["session_id"] = id;
    params["reason"] = "client_timeout";
    // Without the tool no cancel can go: the poll says so as any poll
    // without it does, and the session stays for the cancel once it is back.
    if (!resolveLogisticsTool(ex)) return pollTask(ex, id, session);
    // Claimed in the store as `workflow logistics cancel` claims its cancel:
    // sent once, and a lost answer is an unknown outcome that keeps the
    // session (and the claim), so no later poll cancels again on its own.
    auto request = outgoing(ex, "logistics_cancel", params);
    if (!request) return std::unexpected(request.error());
    auto door = writeclaim::DoorOf(ex.context, std::move(*request));
    if (!door) return std::unexpected(door.error());
    door->Kept.OwnRun = false;
    door->Rules.Unknown = {
        .What = fmt::format("the automatic cancel of task {} on the client's total timeout", id),
        .Resend = fmt::format("Run `sellbox workflow logistics poll {}` once the assistant is reachable: a task the "
                              "cancel reached polls as \"cancelled\". Only when it still runs, delete {} and poll "
                              "again to cancel it.",
                              id, door->Request.Path()),
        .Reason = "",
        .Subreason = "logistics_cancel_outcome_unknown"};
    // An earlier poll's cancel whose outcome is unknown: this poll reads the
    // task's state instead of cancelling again, and lets the claim go once
    // the task is seen to have ended.
    std::optional<std::expected<Json, errors::Error>> polledInstead;
    door->Reconcile = [&](bool) -> std::expected<writeclaim::Decision, errors::Error> {
      polledInstead = pollTask(ex, id, session);
      const std::expected<Json, errors::Error>& polled = *polledInstead;
      const std::string status = polled ? polled->value("status", "") : std::string();
      const bool ended = polled && !polled->contains("error_hint") &&
                         (status == "cancelled" || status == "done" || status == "failed");
      return writeclaim::Decision{.Needed = !ended, .DoneBy = status};
    };
    std::expected<Json, errors::Error> cancelled = Json::object();
    door->Send = [&](writeclaim::SentUnderClaim ticket) -> std::expected<std::string, errors::Error> {
      cancelled = call(ex, "logistics_cancel", params, Effect::Write, std::move(ticket));
      if (!cancelled) return std::unexpected(cancelled.error());
      return jsonstrict::Encode(*cancelled);
    };
    door->Read = [&](const std::expected<std::string, errors::Error>& reply) {
      writeclaim::Reading read;
      read.Answer = reply.value_or("");
      read.Is = reply ? writeclaim::Verdict::Made
                : !writeclaim::RefusedOutright(reply.error()) ? writeclaim::Verdict::Unknown
                : errors::FindRateLimit(reply.error())        ? writeclaim::Verdict::Limited
                                                              : writeclaim::Verdict::Refused;
      read.Error = reply ? errors::Error{} : read.Is == writeclaim::Verdict::Unknown ? lostCause(reply.error())
                                                                                      : reply.error();
      return read;
    };
    const writeclaim::Outcome done = writeclaim::Perform(ex.context, *door);
    if (done.What == writeclaim::Happened::FoundDone && polledInstead) {
      if (done.Answer == "cancelled") {
        ex.files.DeleteSession(id);
        if (!ex.conversationID.empty()) ex.files.DeleteConversation(ex.conversationID);
      }
      return *polledInstead;
    }
    if (done.What == writeclaim::Happened::NotSent || done.What == writeclaim::Happened::Unknown) {
      return std::unexpected(done.Why);
    }
    // A cancel the service turned away (a limit above all) cancelled
    // nothing: the task keeps its session, for the next poll to cancel.
    if (!cancelled) return std::unexpected(cancelled.error());
    ex.files.DeleteSession(id);
    if (!ex.conversationID.empty()) ex.files.DeleteConversation(ex.conversationID);
    out["status"] = "failed";
    out["error"] = fmt::format("客户端总超时 {}s，已自动取消", ex.opts.MaxTotalMS / 1000);
    return out;
  }

  return pollTask(ex, id, session);
}

// The poll's read of the task's state, its cursor kept in `session`.
std::expected<Json, errors::Error> pollTask(WorkflowExecutor& ex, const std::string& id,
                                            WorkflowState& session) {
  const std::string lang = session.Lang.empty() ? std::string("zh") : session.Lang;
  const std::int64_t elapsed = session.StartedAt > 0 ? ex.now() - session.StartedAt : 0;
  Json out = Json::object();
  Json params = Json::object();
  params["session_id"] = id;
  params["cursor"] = session.Cursor;
  params["lang"] = lang;
  params["elapsed_ms"] = elapsed;
  params["hb_emitted"] = session.HBEmitted;
  auto replied = call(ex, "logistics_poll", params, Effect::Read);
  if (!replied) {
    out["status"] = "running";
    out["progress"] = "";
    out["error_hint"] = callErrorText(replied.error());
    return out;
  }
  const Reply reply = readLogisticsReply(*replied);
  if (reply.refused) {
    out["status"] = "failed";
    out["error"] = jsonstrict::firstNonEmptyString({detailText(reply.P, "message"), "poll failed (-1)"});
    // The poll itself was turned down: the command ends with the refusal,
    // as a refused start does.
    out["reason"] = "poll_refused";
    return out;
  }
  // An answer without the task's state says nothing of it: read as "running"
  // it would be polled for ever. Nothing of it is stored.
  const std::string status = detailText(reply.D, "status");
  if (strutil::TrimSpace(status).empty()) {
    return std::unexpected(errors::NewAPI(
        "the logistics assistant's poll answer holds no task status",
        {errors::WithReason(reasons::kMcpInvalidResponse), errors::WithSubreason("logistics_poll_status_missing"),
         errors::WithHint(fmt::format("The assistant answered without the state of task {}; its session was left as "
                                      "it was. Check the gateway and the assistant, or end the task with `sellbox "
                                      "workflow logistics cancel {}`.",
                                      id, id))}));
  }
  if (auto cursor = int64FromAny(jsonstrict::Member(reply.D, "next_cursor"))) session.Cursor = *cursor;
  if (const Json* hb = jsonstrict::Member(reply.D, "hb_emitted")) {
    if (auto flag = jsonstrict::boolFromAny(*hb)) session.HBEmitted = *flag;
  }
  session.Lang = lang;
  // A poll's cursor lost only repeats a few progress lines on the next poll.
  (void)ex.files.WriteSession(id, session);

  if (status == "done") {
    out["status"] = "done";
    out["result"] = detailText(reply.D, "result");
    if (session.StartedAt > 0) out["duration_ms"] = elapsed;
  } else if (status == "failed") {
    out["status"] = "failed";
    out["error"] = jsonstrict::firstNonEmptyString({detailText(reply.D, "error"), "failed"});
  } else if (status == "cancelled") {
    out["status"] = "cancelled";
  } else {
    out["status"] = "running";
    out["progress"] = detailText(reply.D, "progress");
  }
  return out;
}

// A cancel may reach the assistant though its answer is lost: it is claimed
// in the state directory under a name of what is sent (the session and the
// reason), and a rerun that finds the claim of a run that ended before its
// answer stops instead of cancelling again.
std::expected<Json, errors::Error> runCancel(WorkflowExecutor& ex, const std::string& id,
                                             const std::string& reason) {
  Json params = Json::object();
  params["session_id"] = id;
  params["reason"] = reason.empty() ? std::string("user cancel") : reason;
  const std::string cancelTarget = fmt::format("logistics_cancel session={}", id);
  const std::string cancelSent = jsonstrict::Encode(params, {.sort_keys = true});
  const auto forget = [&] {
    {
      auto lock = ex.files.LockSession(id);
      ex.files.DeleteSession(id);
    }
    if (!ex.conversationID.empty()) ex.files.DeleteConversation(ex.conversationID);
  };
  const auto callFailed = [&](std::string text) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::move(text);
    out["task_id"] = id;
    return out;
  };
  // Without the tool nothing can be sent, so nothing is claimed: the
  // payload says so, as a start's does, and the task is no longer followed.
  auto tool = resolveLogisticsTool(ex);
  if (!tool) {
    forget();
    return callFailed(tool.error().Text());
  }
  const std::string stem = fmt::format("lg-cancel-{}", strutil::SHA256Hex(cancelSent).substr(0, 16));
  writeclaim::Slot slot =
      writeclaim::SlotAt(pathutils::JoinPath(ex.files.Dir(), stem + ".claim"), cancelTarget, cancelSent);
  // The request's own claim in the configuration folder, named as the tool
  // command names the same call: a cancel from another state folder, or the
  // tool command sending the very request, meets it.
  auto requestOut = outgoing(ex, "logistics_cancel", params);
  if (!requestOut) return std::unexpected(requestOut.error());
  auto door = writeclaim::DoorOf(ex.context, std::move(*requestOut));
  if (!door) return std::unexpected(door.error());
  door->Rules.Unknown = {
      .What = "an earlier cancel of this task ended before its answer: the assistant may have cancelled it, so it "
              "was not cancelled again",
      .Resend = fmt::format("Run `sellbox workflow logistics poll {}`: a task the cancel reached polls as "
                            "\"cancelled\". Only when it still runs, delete {} (and {}, the request's claim, where it "
                            "stands) and run `sellbox workflow logistics cancel {}` again.",
                            id, slot.File.Path(), door->Request.Path(), id),
      .Reason = "",
      .Subreason = "logistics_cancel_outcome_unknown"};
  door->Lost = "`sellbox workflow logistics cancel` of this task";
  door->Kept.OwnRun = false;
  // The request's kept answer answers a run launched with this one, from any
  // folder: the slot keeps none.
  slot.KeepOf = [](const writeclaim::Reading&) { return std::string(); };
  door->InSlot = std::move(slot);
  std::expected<Json, errors::Error> replied = Json::object();
  executor::WriteAnswer read;
  bool sentHere = false;
  door->Send = [&](writeclaim::SentUnderClaim ticket) -> std::expected<std::string, errors::Error> {
    sentHere = true;
    Json answer;
    replied = call(ex, "logistics_cancel", params, Effect::Write, std::move(ticket), &answer);
    read = readWrite(ex, replied, answer);
    if (!replied) return std::unexpected(replied.error());
    return jsonstrict::Encode(*replied);
  };
  door->Read = [&](const std::expected<std::string, errors::Error>& sent) {
    writeclaim::Reading reading;
    reading.Answer = sent.value_or("");
    switch (read.Verdict) {
      case executor::WriteVerdict::Made:
        reading.Is = writeclaim::Verdict::Made;
        break;
      case executor::WriteVerdict::Refused:
        reading.Is = writeclaim::Verdict::Refused;
        reading.Words = refusedWords(read);
        reading.Error = replied ? errors::Error{} : replied.error();
        break;
      case executor::WriteVerdict::Limited:
        reading.Is = writeclaim::Verdict::Limited;
        reading.Error = read.Error;
        break;
      case executor::WriteVerdict::Unknown:
        reading.Is = writeclaim::Verdict::Unknown;
        reading.Error = replied ? read.Error : lostCause(replied.error());
        break;
    }
    return reading;
  };
  const writeclaim::Outcome done = writeclaim::Perform(ex.context, *door);
  switch (done.What) {
    case writeclaim::Happened::NotSent:
      return std::unexpected(done.Why);
    case writeclaim::Happened::Unknown:
      // This run's own cancel went out: the task is no longer followed.
      if (sentHere) forget();
      return std::unexpected(done.Why);
    case writeclaim::Happened::FoundDone:
      // A run launched with this one cancelled it: its answer is this run's.
      if (auto kept = jsonstrict::Decode(done.Answer); kept && kept->is_object()) {
        replied = std::move(*kept);
        read.Verdict = executor::WriteVerdict::Made;
      }
      break;
    default:
      break;
  }
  // A limit turned the cancel away: the task still runs and keeps its
  // session, for the same cancel once the delay has passed.
  if (read.Verdict == executor::WriteVerdict::Limited) return std::unexpected(read.Error);
  forget();
  // Refused: nothing was cancelled, in the service's words.
  if (read.Verdict == executor::WriteVerdict::Refused) return callFailed(refusedWords(read));
  if (!replied) return callFailed(callErrorText(replied.error()));
  Json out = Json::object();
  const Reply reply = readLogisticsReply(*replied);
  out["ok"] = true;
  out["cancelled"] = detailBool(reply.D, "cancelled");
  out["task_id"] = id;
  // A refusal that cancelled nothing keeps the fields above and says, in the
  // service's words, why.
  if (reply.refused && !out["cancelled"].get<bool>()) {
    out["refused"] = true;
    out["error"] = refusalText(reply.P, "cancel refused (-1)");
  } else if (!out["cancelled"].get<bool>()) {
    // Answered, but not with a cancel: the caller must not read it as one.
    out["note"] =
        "the assistant answered without confirming the cancel (its answer holds no cancelled: true): the task may "
        "still run there; this program no longer follows it";
  }
  return out;
}

// What the three subcommands share: the deps and the group's flag values.
struct Group {
  WorkflowDeps deps;
  WorkflowOptions flags;
};

std::expected<WorkflowExecutor, errors::Error> newLogisticsExecutor(const Group& group) {
  WorkflowExecutor ex{.context = cli::CommandContext(), .loaded = {}, .opts = group.flags,
                               .files = StateFiles(""), .conversationID = {}, .now = group.deps.nowMS};
  if (!group.deps.loadCatalog) return std::unexpected(errors::New("logistics workflow requires a catalog loader"));
  auto loaded = group.deps.loadCatalog(ex.context);
  if (!loaded) return std::unexpected(loaded.error());
  ex.loaded = std::move(*loaded);
  ex.opts.StateDir = trimmed(ex.opts.StateDir);
  if (ex.opts.StateDir.empty()) {
    ex.opts.StateDir = group.deps.defaultStateDir.empty()
                           ? pathutils::JoinPath(configDirectory(pathutils::ConfigDirOf(ex.context)), "logistics")
                           : group.deps.defaultStateDir;
  }
  if (ex.opts.MaxTotalMS <= 0) ex.opts.MaxTotalMS = kDefaultMaxTotalMS;
  ex.files = StateFiles(ex.opts.StateDir);
  ex.files.RemoveAbandoned();
  ex.conversationID =
      conversationIDOf(group.deps.traceContext ? group.deps.traceContext() : defaultTraceContext());
  if (!ex.now) ex.now = systemNowMS;
  return ex;
}

// `contract` adds what the leaf needs beyond what every leaf shares.
std::unique_ptr<cobracmd::Command> leaf(std::string use, std::string shortHelp, cobracmd::ArgsValidator args,
                                                 StaticCommandContract contract = {}) {
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortHelp), {}, std::move(args));
  registerOutputFlagsWithDefault(*cmd, "json");
  // Every leaf asks the assistant through the gateway.
  contract.ExitCodes.insert(contract.ExitCodes.begin(),
                            {reportedFailureExit("The payload says ok false (refused, a failed call), or the "
                                                 "assistant turned a poll down (status \"failed\", subreason "
                                                 "poll_refused): the task's state is unknown"),
                             gatewayTokenMissingExit()});
  // One payload for start, poll and cancel; each fills what it knows.
  contract.OutputFields = {{"ok", "boolean", "Whether the call succeeded"},
                           {"task_id", "string", "The task"},
                           {"session_id", "string", "The assistant's session of the task"},
                           {"status", "string", "The task's state"},
                           {"progress", "any", "Its progress"},
                           {"result", "any", "Its result, once done"},
                           {"cancelled", "boolean", "cancel: whether the task was cancelled"},
                           {"refused", "boolean", "cancel: the service refused it (code -1); error holds its words"},
                           {"note", "string", "cancel: why cancelled is false when the service neither confirmed nor refused it"},
                           {"reused", "boolean", "start: an earlier start of the same task was reused"},
                           {"claimPath", "string", "start: the claim that keeps a start from running twice"},
                           {"duration_ms", "integer", "How long the call took"},
                           {"lang", "string", "The language of the answer"},
                           {"error", "string", "Why the call failed"},
                           {"error_hint", "string", "What to do about it"},
                           {"reason", "string", "start: mcp_invalid_response when the answer held no session id and no claim could be kept"},
                           {"cause", "string", "start: what was wrong with that answer"},
                           {"_debug_raw", "any", "The raw answer, when it could not be read (with --debug only)"}};
  attachStaticContract(cmd.get(), contract);
  return cmd;
}

// The task a start hands over is what it cannot run without, though its use
// line shows it optional (the words of the task may span several arguments).
StaticCommandContract startContract() {
  StaticCommandContract c;
  c.Mutating = true;
  c.ExitCodes = {{11, std::string(writeclaim::kReasonOutcomeUnknown),
                  "An earlier start of the same task ended before its answer: the assistant may be running it, so it "
                  "was not started again"},
                 {30, std::string(writeclaim::kReasonInProgress),
                  "Another run is starting the same task right now; nothing was sent"}};
  c.Positionals = {
      {"task_input", "string", "The logistics task: a JSON object, or @file to read it from a file", true, {}}};
  // A start is always sent under its claim (no claim folder: nothing is
  // sent), so an answer without a session id ends as 11
  // remote_write_outcome_unknown, never as an unusable answer.
  c.ExitCodes = remoteWriteClaimExits();
  c.JQExample = ".data.task_id";
  return c;
}

cobracmd::Result printLogisticsPayload(cobracmd::Command& cmd, const Json& payload) {
  return writeSuccessEnvelopeJSONWithMeta(&cmd, payload, nullptr);
}

}  // namespace

std::optional<std::int64_t> int64FromAny(const jsonstrict::Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    const std::string text = trimmed(value->get_ref<const std::string&>());
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digitsFrom = i;
    std::uint64_t magnitude = 0;
    for (; i < text.size() && strutil::IsASCIIDigit(text[i]); ++i) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    }
    if (i == digitsFrom) return std::nullopt;
    if (!negative && magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }
  return jsonstrict::numericParam(*value);
}

std::string taskLanguage(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    i += r.size;
    if (!r.valid) continue;
    if ((r.cp >= 0x3000 && r.cp <= 0x9FFF) || (r.cp >= 0xFF00 && r.cp <= 0xFFEF)) return "zh";
  }
  return "en";
}

std::string conversationIDOf(std::string_view traceContext) {
  auto doc = jsonstrict::Decode(traceContext);
  if (!doc || !doc->is_object()) return {};
  const Json* id = jsonstrict::Member(*doc, "conversationId");
  if (id == nullptr || id->is_null()) return {};
  return trimmed(id->is_string() ? id->get<std::string>() : jsonstrict::defaultTextForm(*id));
}

std::unique_ptr<cobracmd::Command> newLogisticsWorkflowCommand(const WorkflowGroupInputs& inputs) {
  if (inputs.flags == nullptr) return nullptr;
  WorkflowDeps deps;
  deps.loadCatalog = batchCatalogLoaderOr(inputs.runDeps.loadCatalog, inputs.store, *inputs.flags, inputs.runner);
  return newLogisticsWorkflowCommandWithDeps(std::move(deps));
}

std::unique_ptr<cobracmd::Command> newLogisticsWorkflowCommandWithDeps(WorkflowDeps deps) {
  auto group = std::make_shared<Group>();
  group->deps = std::move(deps);
  std::unique_ptr<cobracmd::Command> cmd = newCommandGroup("logistics", "Veltrix.com logistics assistant workflow");
  attachStaticContract(cmd.get(), StaticCommandContract{});
  cmd->PersistentFlags().StringVar(&group->flags.StateDir, "state-dir", "", "",
                                   "Directory for logistics workflow state (default: logistics in the "
                                   "configuration directory, private to the user)");
  cmd->PersistentFlags().Int64Var(&group->flags.MaxTotalMS, "max-total-ms", "", kDefaultMaxTotalMS,
                                  "Maximum task duration before client-side cancellation");

  auto start = leaf("start [task_input]", "Start a logistics assistant task", cobracmd::ArbitraryArgs(),
                             startContract());
  start->Run = [group](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    const std::string task = joinArgs(args, 0);
    if (task.empty()) return std::unexpected(missingLogisticsParameter("start requires task_input"));
    // Bytes that are not UTF-8 would reach the assistant replaced.
    if (!strutil::ValidUTF8(task)) {
      return std::unexpected(errors::NewValidation(
          fmt::format("task_input is not valid UTF-8 text (bad byte at offset {})", strutil::ValidUTF8Prefix(task)),
          {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("invalid_utf8"),
           errors::WithDetails(Json{{"flag", "task_input"}}),
           errors::WithHint("Nothing was sent. Give the task's words as UTF-8 text.")}));
    }
    auto ex = newLogisticsExecutor(*group);
    if (!ex) return std::unexpected(ex.error());
    ex->debug = cli::dynamicDebugEnabled(c);
    auto started = runStart(*ex, task);
    if (!started) return std::unexpected(started.error());
    return printLogisticsPayload(c, *started);
  };

  StaticCommandContract pollContract;
  // The automatic cancel on the total timeout is a claimed write.
  pollContract.ExitCodes = remoteWriteClaimExits();
  pollContract.ExitCodes.push_back({12, std::string(reasons::kMcpInvalidResponse),
                                    "The assistant's poll answer holds no task status (subreason "
                                    "logistics_poll_status_missing); nothing was stored"});
  // Every poll answer holds the task's state; `ok` is read into the verdict.
  pollContract.JQExample = ".data.status";
  auto poll = leaf("poll <task_id>", "Poll a logistics assistant task", cobracmd::ExactArgs(1),
                            std::move(pollContract));
  // A poll reports the task's state: one that ended badly is the poll's answer.
  endHelpWithReportedOutcome(*poll,
                             "A result with status \"failed\" or \"cancelled\" (the task's state as the assistant "
                             "answered it, or the client time-out)",
                             "read status and error");
  poll->Run = [group](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    auto ex = newLogisticsExecutor(*group);
    if (!ex) return std::unexpected(ex.error());
    ex->debug = cli::dynamicDebugEnabled(c);
    const std::string id = trimmed(args.at(0));
    if (id.empty()) return std::unexpected(missingLogisticsParameter("poll requires task_id"));
    auto polled = runPoll(*ex, id);
    if (!polled) return std::unexpected(polled.error());
    // A task that failed (or was ended at the time-out) is the state the
    // poll read; only a poll the assistant turned down names a reason.
    if (!polled->contains("reason")) keepFailedStatusAsOutcome(c);
    return printLogisticsPayload(c, *polled);
  };

  StaticCommandContract cancelContract;
  cancelContract.Mutating = true;
  cancelContract.ExitCodes = remoteWriteClaimExits();
  cancelContract.JQExample = ".data.cancelled";
  auto cancel = leaf("cancel <task_id> [reason...]", "Cancel a logistics assistant task",
                              cobracmd::MinimumNArgs(1), std::move(cancelContract));
  cancel->Run = [group](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    auto ex = newLogisticsExecutor(*group);
    if (!ex) return std::unexpected(ex.error());
    ex->debug = cli::dynamicDebugEnabled(c);
    const std::string id = trimmed(args.at(0));
    if (id.empty()) return std::unexpected(missingLogisticsParameter("cancel requires task_id"));
    auto cancelled = runCancel(*ex, id, joinArgs(args, 1));
    if (!cancelled) return std::unexpected(cancelled.error());
    return printLogisticsPayload(c, *cancelled);
  };

  cmd->AddCommand(std::move(start));
  cmd->AddCommand(std::move(poll));
  cmd->AddCommand(std::move(cancel));
  return cmd;
}

}  // namespace sellbox::app::logistics
