// The runtime runner, which sends one invocation straight to its product's MCP endpoint. Local answers come
// first (deprecated tool, dry-run preview, exhausted message window), then the call with the account's zelId
// and trace added, then the async steps after a submit. A claimed write gets exactly one attempt.
#include "executor/runtime_runner.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "agentcontract/contract.hpp"
#include "asynctask/jsonpath.hpp"
#include "asynctask/state.hpp"
#include "errors/secrets.hpp"
#include "executor/api_mode.hpp"
#include "executor/reasons.hpp"
#include "ir/command.hpp"
#include "overlay/metadata.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "transport/client.hpp"
#include "transport/trace.hpp"

namespace sellbox::executor {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kWindowExhaustedMessage =
    "\u5df2\u5230\u8fbe\u6700\u8fd132\u5929\u67e5\u8be2\u8fb9\u754c\uff0c\u8bf7\u505c\u6b62\u5206\u9875\u5e76\u4f7f"
    "\u7528\u5df2\u83b7\u53d6\u7684\u6d88\u606f\u3002";
constexpr std::string_view kWindowClampedMessage =
    "\u67e5\u8be2\u8d77\u70b9\u5df2\u8c03\u6574\u4e3a\u6700\u8fd132\u5929\u8fb9\u754c\uff0c\u8bf7\u4f7f\u7528\u5f53"
    "\u524d\u7ed3\u679c\u3002";

Json localPayload() { return Json{{"messages", Json::array()}, {"hasMore", false}}; }

Diagnostics localDiagnostics(const Invocation& inv, std::string reason) {
  Diagnostics d;
  d.Mode = "local";
  d.Product = inv.Product.ID;
  d.RouteDomain = RouteDomain(inv.Product);
  d.Tool = inv.Tool.CLIName;
  d.Path = CommandPath(inv.Product, inv.Tool);
  d.Command = ir::CommandString(inv.Product, inv.Tool);
  d.SourceKind = "sellbox-policy";
  d.Paginated = true;
  d.Idempotent = true;
  d.Reason = std::move(reason);
  return d;
}

bool declaresProperty(const ir::Tool& tool, const std::string& name) {
  return tool.InputSchema.has_value() && tool.InputSchema->Properties.contains(name);
}

// What the runner adds to a call's arguments before sending: the account's
// zelId where the tool takes one, and a forced chat token.
void addCallArguments(Json& params, const ir::Tool& tool, std::int64_t zelID) {
  if (zelID != 0 && declaresProperty(tool, "selfZelId") && !params.contains("selfZelId")) params["selfZelId"] = zelID;
  // Only a tool that takes a chat token receives the forced one; other
  // endpoints must never see it.
  const char* forced = std::getenv("SELLBOX_FORCE_CHAT_TOKEN");
  if (forced != nullptr && *forced != '\0' && declaresProperty(tool, "chatToken")) {
    errors::RegisterSecret(forced);
    params["chatToken"] = std::string(forced);
  }
}

std::shared_ptr<const transport::TraceContext> traceForInvocation(const transport::Client* base,
                                                                  const std::string& executionID,
                                                                  std::int64_t zelID) {
  if (base == nullptr || base->Trace == nullptr) return nullptr;
  std::shared_ptr<transport::TraceContext> trace = transport::Clone(base->Trace.get());
  trace->ExecutionID = executionID;
  trace->ZelID = zelID;
  return trace;
}

bool stderrIsTerminal() {
  struct stat st {};
  return ::fstat(2, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

Result DeprecatedToolTerminalResult(const mcp2cli::DeprecatedToolDecision& decision, const Invocation& inv) {
  Result r = ResultFor(inv);
  r.Payload = localPayload();
  r.RemoteMeta = Json{{"skipped", decision.Deprecated}, {"reason", decision.Reason}, {"replacement", decision.Replacement}};
  r.Diagnostics = localDiagnostics(inv, decision.Reason);
  return r;
}

Result ConversationMessageWindowTerminalResult(const mcp2cli::ConversationMessageWindowResult& window,
                                               const Invocation& inv) {
  Result r = ResultFor(inv);
  r.Payload = localPayload();
  r.Diagnostics = localDiagnostics(inv, window.Reason);
  AttachConversationMessageWindowMeta(r, window);
  return r;
}

void AttachConversationMessageWindowMeta(Result& result, const mcp2cli::ConversationMessageWindowResult& window) {
  if (!window.Applied) return;
  if (!result.RemoteMeta.has_value() || !result.RemoteMeta->is_object()) result.RemoteMeta = Json::object();
  (*result.RemoteMeta)["messageWindow"] = Json{
      {"truncated", true},
      {"reason", window.Reason},
      {"nextAction", window.NextAction},
      {"message", std::string(window.Terminal ? kWindowExhaustedMessage : kWindowClampedMessage)},
  };
}

std::optional<ir::Tool> FindSiblingTool(std::string_view rawName, const ir::Product& product) {
  std::string name = strutil::Trim(rawName);
  if (name.empty()) return std::nullopt;
  for (const ir::Tool& tool : product.Tools)
    if (tool.CLIName == name || tool.RPCName == name) return tool;
  return std::nullopt;
}

namespace {

// The async steps after a successful submit call of a tool with an async
// specification.
class AsyncFlow {
 public:
  AsyncFlow(RuntimeRunner& runner, const RuntimeRunnerSettings& settings)
      : runner_(runner), settings_(settings), err_(settings.Stderr ? *settings.Stderr : std::cerr) {}

  RunResult Continue(const ctx::Context& context, const Invocation& inv, Result submit) {
    bool persisted = false;
    std::optional<asynctask::BatchState> state = prepare(inv, submit, persisted);
    if (!state) return submit;
    if (inv.Async.Mode == AsyncMode::Submit) {
      if (persisted) {
        const ir::AsyncSpec& spec = *inv.Tool.Async;
        auto execution = agentcontract::NewSubmittedExecution(state->Items[0].TaskID, state->BatchID, spec.PollTool);
        if (execution) {
          submit.Execution = std::move(*execution);
          err_ << fmt::format("Submitted. task_id={} batch_id={}\n", state->Items[0].TaskID, state->BatchID);
          err_ << fmt::format("Resume polling with: sellbox task wait {}\n", state->BatchID);
          err_.flush();
        }
      }
      return submit;
    }
    return wait(context, *state, persisted, inv, std::move(submit));
  }

 private:
  std::optional<asynctask::BatchState> prepare(const Invocation& inv, const Result& submit, bool& persisted) {
    auto payload = submit.AsyncResolvePayload();
    if (!payload || !payload->has_value()) return std::nullopt;
    const ir::AsyncSpec& spec = *inv.Tool.Async;
    const Json* found = asynctask::Extract(**payload, spec.TaskIDPath);
    if (found == nullptr) return std::nullopt;
    std::string taskID = asynctask::AsString(*found);
    if (taskID.empty()) return std::nullopt;
    std::string dir = strutil::TrimView(inv.Async.StateDir).empty() ? asynctask::DefaultStateDir() : inv.Async.StateDir;
    std::string prefix = strutil::Lower(inv.Tool.CLIName);
    std::replace(prefix.begin(), prefix.end(), '_', '-');
    Json input = inv.Params.has_value() ? *inv.Params : Json();
    asynctask::BatchState state = asynctask::NewBatchState(dir, asynctask::NewBatchID(prefix), inv.Product.ID,
                                                           inv.Tool.CLIName, {input}, spec);
    state.Items[0].TaskID = taskID;
    auto saved = state.Save();
    persisted = saved.has_value();
    if (!saved) {
      err_ << fmt::format("WARN: persist async state: {}\n", saved.error().Text());
      err_.flush();
    }
    return state;
  }

  std::unique_ptr<asynctask::Renderer> renderer() {
    if (settings_.Stderr == nullptr && stderrIsTerminal()) return std::make_unique<asynctask::LineRenderer>(&err_);
    return std::make_unique<asynctask::JSONLRenderer>(&err_);
  }

  RunResult wait(const ctx::Context& context, asynctask::BatchState& state, bool persisted, const Invocation& inv,
                 Result submit) {
    const ir::AsyncSpec& spec = *inv.Tool.Async;
    std::optional<ir::Tool> pollTool = FindSiblingTool(spec.PollTool, inv.Product);
    if (!pollTool) {
      return std::unexpected(RunFailure{
          errors::New(fmt::format("poll tool {} declared in async metadata but not found in product {}",
                                  strutil::Quote(spec.PollTool), strutil::Quote(inv.Product.ID))),
          std::move(submit)});
    }
    const std::string firstTaskID = state.Items[0].TaskID;
    err_ << fmt::format("Submitted. task_id={} batch_id={} \u2014 polling...\n", firstTaskID, state.BatchID);
    err_.flush();

    const std::string idParam = strutil::Trim(spec.PollIDParam);
    asynctask::PollFunc poll = [&](const ctx::Context& c, const std::string& taskID)
        -> std::expected<Json, errors::Error> {
      Invocation next;
      next.Product = inv.Product;
      next.Tool = *pollTool;
      next.Params = idParam.empty() ? Json::object() : Json{{idParam, taskID}};
      next.Async.Mode = AsyncMode::Submit;
      auto run = runner_.Run(c, std::move(next));
      if (!run) return std::unexpected(run.error().Error);
      auto payload = run->AsyncResolvePayload();
      if (!payload) return std::unexpected(payload.error());
      return payload->has_value() ? **payload : Json();
    };

    std::unique_ptr<asynctask::Renderer> progress = renderer();
    auto polled = asynctask::PollUntilTerminal(context, state, poll, inv.Async.PollInterval, inv.Async.WaitTimeout,
                                               progress.get(), settings_.PollClock);
    if (polled || asynctask::IsTasksFailed(polled.error())) {
      auto last = poll(context, firstTaskID);
      if (last && !last->is_null()) {
        submit.Payload = std::move(*last);
      } else {
        submit.Payload.reset();
      }
      if (polled) return submit;
      return std::unexpected(RunFailure{polled.error(), std::move(submit)});
    }
    if (persisted) {
      err_ << fmt::format("Polling stopped. Resume with: sellbox task wait {}\n", state.BatchID);
      err_.flush();
    }
    return std::unexpected(RunFailure{polled.error(), std::move(submit)});
  }

  RuntimeRunner& runner_;
  const RuntimeRunnerSettings& settings_;
  std::ostream& err_;
};

}  // namespace

std::int64_t RuntimeRunner::zelIDFor(const ctx::Context& context) const {
  std::int64_t zelID = settings_.ZelID;
  if (settings_.ZelIDs) {
    if (std::int64_t resolved = settings_.ZelIDs(context); resolved != 0) zelID = resolved;
  }
  return zelID;
}

Request RuntimeRunner::RequestOf(const ctx::Context& context, const Invocation& inv) const {
  Request request;
  Json arguments = inv.Params.has_value() ? *inv.Params : Json::object();
  const std::int64_t zelID = zelIDFor(context);
  if (arguments.is_object()) addCallArguments(arguments, inv.Tool, zelID);
  request.Arguments = std::move(arguments);
  request.Target = fmt::format("endpoint {}", strutil::URLWithoutUserinfo(inv.Product.Endpoint));
  if (zelID != 0) request.Target += fmt::format(" account {}", zelID);
  return request;
}

RunResult RuntimeRunner::Run(const ctx::Context& ctx, Invocation inv) {
  const std::string executionID = logging::GenerateExecutionID();
  const ctx::Context context = logging::WithExecutionID(ctx, executionID);

  const mcp2cli::DeprecatedToolDecision deprecated = mcp2cli::DeprecatedToolPolicy(inv.Product, inv.Tool);
  if (deprecated.Deprecated) return DeprecatedToolTerminalResult(deprecated, inv);

  const overlay::ResolvedCommandMetadata metadata = overlay::ResolveCommandMetadata(inv.Product, inv.Tool);
  mcp2cli::ConversationMessageWindowResult window =
      mcp2cli::ApplyConversationMessageWindow(std::move(inv.Params), {}, inv.Tool);
  inv.Params = std::move(window.Arguments);

  std::string callType = strutil::Lower(strutil::TrimView(inv.Product.CallType));
  if (callType.empty()) callType = "mcp";

  if (inv.DryRun) {
    Result r;
    r.Preview = Json{
        {"dry_run", true},
        {"endpoint", strutil::URLWithoutUserinfo(inv.Product.Endpoint)},
        {"route_domain", RouteDomain(inv.Product)},
        {"tool", inv.Tool.CLIName},
        {"rpc_name", inv.Tool.RPCName},
        {"path", CommandPath(inv.Product, inv.Tool)},
        {"command", ir::CommandString(inv.Product, inv.Tool)},
        {"source_kind", metadata.SourceKind},
        {"params", inv.Params.has_value() ? *inv.Params : Json()},
    };
    r.Diagnostics = BuildDiagnostics(inv, metadata);
    r.Diagnostics.Mode = "dry_run";
    // The invocation ends here: moved into the result, not copied.
    r.Invocation = std::move(inv);
    AttachConversationMessageWindowMeta(r, window);
    return r;
  }
  if (window.Terminal) return ConversationMessageWindowTerminalResult(window, inv);

  const std::string& endpoint = inv.Product.Endpoint;
  if (endpoint.empty()) {
    return std::unexpected(RunFailure{
        errors::NewDiscovery("tool endpoint is not configured",
                             {errors::WithOperation("tools/call"), errors::WithServerKey(inv.Product.ID),
                              errors::WithReason(reasons::kMissingEndpoint),
                              errors::WithHint("Refresh discovery data or choose a command backed by a configured "
                                               "endpoint.")}),
        ResultFor(inv)});
  }

  std::string token;
  if (settings_.EndpointTokens) {
    auto t = settings_.EndpointTokens(context, endpoint);
    if (!t) return std::unexpected(RunFailure{t.error(), ResultFor(inv)});
    token = std::move(*t);
  } else if (settings_.Tokens) {
    auto t = settings_.Tokens(context);
    if (!t) return std::unexpected(RunFailure{t.error(), ResultFor(inv)});
    token = std::move(*t);
  } else {
    token = settings_.AuthToken;
  }
  errors::RegisterSecret(token);

  const std::int64_t zelID = zelIDFor(context);

  const transport::Client* base = settings_.DefaultClient.get();
  transport::Client client;
  client.Endpoint = endpoint;
  client.AuthToken = token;
  client.HTTP = base != nullptr && base->HTTP ? base->HTTP : transport::NewCurlClient();
  client.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.Timeout);
  if (base != nullptr) {
    client.TrustedDomains = base->TrustedDomains;
    client.Logger = base->Logger;
    client.CLIVersion = base->CLIVersion;
  }
  client.Trace = traceForInvocation(base, executionID, zelID);

  if (inv.Params.has_value() && inv.Params->is_object()) addCallArguments(*inv.Params, inv.Tool, zelID);

  logging::LogCommandStart(settings_.Logger, executionID, inv.Product.ID, inv.Tool.CLIName, endpoint,
                           settings_.CLIVersion,
                           logging::CommandStarting{
                               .authTokenPresent = !token.empty(),
                               .timeoutSec = std::chrono::duration_cast<std::chrono::seconds>(settings_.Timeout).count()});
  const auto start = std::chrono::steady_clock::now();
  RunResult result = callType == "api" ? ExecuteAPICall(context, client, inv, metadata)
                                       : ExecuteMCPCall(context, client, inv, metadata);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  logging::LogCommandEnd(settings_.Logger, executionID, inv.Product.ID, inv.Tool.CLIName, elapsed,
                         result ? errors::Error() : result.error().Error);
  if (!result) return result;

  AttachConversationMessageWindowMeta(*result, window);
  if (!inv.Tool.Async.has_value()) return result;
  return AsyncFlow(*this, settings_).Continue(context, inv, std::move(*result));
}

RunResult RuntimeRunner::RunWrite(const ctx::Context& ctx, Invocation inv, writeclaim::SentUnderClaim ticket) {
  const writeclaim::SentUnderClaim spent = std::move(ticket);
  // Run builds the request RequestOf names, so the bytes the claim was
  // taken for are the bytes that leave.
  if (spent.Tool() != inv.Tool.RPCName || spent.Arguments() != SentBytesOf(RequestOf(ctx, inv))) {
    errors::Error refused = errors::NewInternal(
        fmt::format("`{}` was about to be sent under the claim {} of another request; nothing was sent",
                    ir::CommandString(inv.Product, inv.Tool), spent.ClaimPath()));
    return std::unexpected(RunFailure{std::move(refused), ResultFor(inv)});
  }
  // A claimed call is a write whatever its tool's name says: one attempt.
  inv.Tool.MutatingOverride = true;
  return Run(ctx, std::move(inv));
}

RuntimeRunnerOption WithEndpointTokenResolver(EndpointTokenResolver resolver) {
  return [r = std::move(resolver)](RuntimeRunnerSettings& s) { s.EndpointTokens = r; };
}

RuntimeRunnerOption WithZelIDResolver(ZelIDResolver resolver) {
  return [r = std::move(resolver)](RuntimeRunnerSettings& s) { s.ZelIDs = r; };
}

RuntimeRunnerOption WithLogger(logging::Logger logger) {
  return [l = std::move(logger)](RuntimeRunnerSettings& s) { s.Logger = l; };
}

RuntimeRunnerOption WithCliVersion(std::string version) {
  return [v = std::move(version)](RuntimeRunnerSettings& s) { s.CLIVersion = v; };
}

std::shared_ptr<RuntimeRunner> NewRuntimeRunner(std::shared_ptr<const transport::Client> client, std::string authToken,
                                                std::chrono::nanoseconds timeout,
                                                const std::vector<RuntimeRunnerOption>& options) {
  RuntimeRunnerSettings settings;
  settings.DefaultClient = std::move(client);
  settings.AuthToken = std::move(authToken);
  settings.Timeout = timeout;
  for (const RuntimeRunnerOption& option : options) {
    if (option) option(settings);
  }
  return std::make_shared<RuntimeRunner>(std::move(settings));
}

}  // namespace sellbox::executor
