// The run of one tool command. prepare turns the command line into one
// ToolCall (flags checked, parameters collected, validated and past the
// before-hooks); only then is a write claimed, the call sent and its answer
// printed, every failure on the way read by one CallAccount.
#include "cli/tool_run.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "biztime/biztime.hpp"
#include "cli/call_account.hpp"
#include "cli/params/collect_flags.hpp"
#include "cli/params/artifact_input.hpp"
#include "cli/compat/compat_intent.hpp"
#include "cli/params/param_flags.hpp"
#include "cli/params/params_file.hpp"
#include "cli/prepass.hpp"
#include "cli/params/semantic_flags.hpp"
#include "cli/shared/reasons.hpp"
#include "cli/tool_output.hpp"
#include "cli/tool_roads.hpp"
#include "cli/write_check.hpp"
#include "errors/secrets.hpp"
#include "errors/display.hpp"
#include "executor/invocation.hpp"
#include "executor/write_outcome.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "logging/redact.hpp"
#include "mcp2cli/call_args.hpp"
#include "overlay/metadata.hpp"
#include "preflight/check.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "transport/client.hpp"
#include "validate/temp_json_cleanup.hpp"
#include "validate/validator.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::cli {

namespace {

using json = nlohmann::ordered_json;

std::mutex& contextMutex() {
  static std::mutex m;
  return m;
}

ctx::Context& processContext() {
  static ctx::Context c;
  return c;
}

bool boolFlag(cobracmd::Command& cmd, std::string_view name) {
  cobracmd::Flag* flag = cmd.Flags().Lookup(name);
  return flag && flag->value && flag->value->String() == "true";
}

std::string stringFlag(cobracmd::Command& cmd, std::string_view name) {
  cobracmd::Flag* flag = cmd.Flags().Lookup(name);
  return flag && flag->value ? flag->value->String() : std::string();
}

// Whether a rendering failed in the caller's own --jq or --fields, not in
// writing the answer out.
bool filterFailure(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return false;
  return s->Reason.starts_with("jq_") || s->Reason.starts_with("selector_");
}

// A parameter named as a secret (a chat token, a password) is held as one
// from here on: whatever echoes it (the answer, an error, the log, a kept
// answer, the --output file) has it masked.
void holdSecretParams(const json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (member.is_string() && logging::IsSensitiveKey(key)) {
        errors::RegisterSecret(member.get_ref<const std::string&>());
      } else {
        holdSecretParams(member);
      }
    }
  } else if (value.is_array()) {
    for (const auto& element : value) holdSecretParams(element);
  }
}

// A flag value that is not UTF-8 text would reach the service with its bad
// bytes replaced: refused by name, as the same bytes in a file are.
std::expected<void, errors::Error> refuseInvalidUTF8Flags(cobracmd::Command& cmd) {
  for (const cobracmd::Flag* flag : cmd.Flags().All()) {
    if (flag == nullptr || !flag->Changed || !flag->value) continue;
    const std::string value = flag->value->String();
    if (strutil::ValidUTF8(value)) continue;
    return std::unexpected(errors::NewValidation(
        fmt::format("--{} is not valid UTF-8 text (bad byte at offset {})", flag->Name, strutil::ValidUTF8Prefix(value)),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("invalid_utf8"),
         errors::WithDetails(json{{"flag", "--" + flag->Name}}),
         errors::WithHint(fmt::format("Nothing was sent. Pass --{} as UTF-8 text.", flag->Name))}));
  }
  return {};
}

// A write refused for want of --yes: nothing was sent.
errors::Error confirmationRequired(const ir::Tool& tool) {
  return errors::NewValidation(
      fmt::format("sensitive operation requires explicit confirmation: {}", tool.Description),
      {errors::WithReason(reasons::kConfirmationRequired), errors::WithHint("Re-run with --yes to confirm execution.")});
}

// One tool call, built once: what is called, what is sent, the parameters
// the post hooks and the provenance read, and the input file to clean up.
struct ToolCall {
  executor::Invocation invocation;
  // The call as asked, kept whole while the call lives: the claim's check
  // step and the compatibility receipt read it after the invocation has
  // gone to the runner. None for a dry run, which claims and records nothing.
  std::optional<executor::Invocation> sent;
  // The parameters, unless a dry run without post hooks moved them into
  // the invocation.
  json params;
  std::unique_ptr<const ToolCallHooks> postHooks;  // null: none run after the call
  std::string cleanupPath;
  bool keepJSONFile = false;

  [[nodiscard]] bool dryRun() const { return !sent; }
};

// What the run of one tool command needs, captured when the command is built.
struct ToolRun {
  RunnerPtr runner;
  SharedProduct sharedProduct;
  std::shared_ptr<const ir::Tool> sharedTool;
  overlay::ResolvedCommandMetadata metadata;

  cobracmd::Result operator()(cobracmd::Command& cmd, const cobracmd::Args&) const;

 private:
  // The call the command line asks for: its flags checked, its parameters
  // collected, defaulted, validated and past the tool's before-hooks.
  std::expected<ToolCall, errors::Error> prepare(cobracmd::Command& cmd, const ctx::Context& context) const;
  // The call up to its answer, held by `account` (a write's is kept behind
  // the door before anything else can fail), each failure read by it.
  std::expected<executor::Result, errors::Error> callOnce(cobracmd::Command& cmd, const ctx::Context& context,
                                                          ToolCall& call, CallAccount& account,
                                                          std::optional<writeclaim::SentUnderClaim> ticket,
                                                          std::optional<json>& payload) const;
  // The answer's post hooks and printing, each failure read by `account`.
  cobracmd::Result present(cobracmd::Command& cmd, const ctx::Context& context, ToolCall& call,
                           CallAccount& account, executor::Result& result, std::optional<json> payload) const;
};

std::expected<ToolCall, errors::Error> ToolRun::prepare(cobracmd::Command& cmd, const ctx::Context& context) const {
  const ir::Product& product = *sharedProduct;
  const ir::Tool& tool = *sharedTool;
  if (auto ok = validateSemanticLocalFlags(&cmd, tool); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDynamicRuntimeBackendFlag(&cmd); !ok) return std::unexpected(ok.error());
  if (auto ok = refuseInvalidUTF8Flags(cmd); !ok) return std::unexpected(ok.error());
  const bool dry_run = boolFlag(cmd, "dry-run");

  // A tool every call of which writes asks before anything is read; a
  // dispatching tool asks once its arguments show the operation.
  const bool confirmed = dry_run || boolFlag(cmd, "yes");
  if (metadata.RequiresYes && !confirmed) {
    if (errors::Error err = rejectParamsFileYesBeforeConfirmation(&cmd, tool)) return std::unexpected(err);
    return std::unexpected(confirmationRequired(tool));
  }

  auto collected = collectFlags(context, &cmd, tool);
  if (!collected) return std::unexpected(collected.error());
  // Every reader of the parameter file has run by now: its decoded snapshot
  // is let go before the call instead of being held through the output.
  ClearDynamicJSONFileSnapshot(&cmd);
  json params = collected->Params ? std::move(*collected->Params) : json::object();
  holdSecretParams(params);

  if (const std::string preset = stringFlag(cmd, "time"); !strutil::TrimView(preset).empty()) {
    auto window = biztime::ParamsForTool(preset, "", tool.InputParamNames());
    if (!window) return std::unexpected(window.error());
    if (!*window) {
      return std::unexpected(errors::NewValidation(
          "--time is not supported by this command",
          {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("unsupported_time_profile"),
           errors::WithHint("Run `sellbox schema <command.path> --format json` to inspect time support.")}));
    }
    for (const auto& [key, value] : (*window)->items()) {
      if (!params.contains(key)) params[key] = value;
    }
  }

  params = mcp2cli::ApplyRuntimeDefaults(std::move(params), std::chrono::system_clock::now(), tool);
  if (!confirmed && ir::MayWrite(tool) && ir::IsMutatingCall(tool, params)) {
    return std::unexpected(confirmationRequired(tool));
  }
  if (tool.InputSchema) {
    if (auto ok = validate::ParamsAgainstSchema(&*tool.InputSchema, params); !ok) {
      return std::unexpected(augmentDynamicParamValidationError(&cmd, params, ok.error(), tool));
    }
  }
  if (auto ok = preflight::Check(&params, product, tool); !ok) return std::unexpected(ok.error());

  std::unique_ptr<const ToolCallHooks> hooks;
  if (const ToolRoads* roads = InstalledToolRoads()) {
    const std::function<void(std::string_view)> writer = [&cmd](std::string_view text) { cmd.ErrOrStderr() << text; };
    const auto changed = [&cmd](const std::string& name) -> std::optional<std::string> {
      cobracmd::Flag* flag = cmd.Flags().Lookup(name);
      if (flag && flag->Changed) return flag->value->String();
      return std::nullopt;
    };
    auto before = roads->RunBefore(context, product, tool, params, changed, dry_run, writer);
    if (!before) return std::unexpected(before.error());
    hooks = std::move(*before);
  }

  const bool post_hooks = hooks && hooks->HasPostHooks();
  // A dry run reads the parameters again only for post hooks: otherwise
  // they move into the invocation instead of being held twice.
  executor::Invocation invocation = !dry_run || post_hooks
                                        ? executor::NewInvocation(product, tool, params)
                                        : executor::NewInvocation(product, tool, std::move(params));
  invocation.DryRun = dry_run;
  invocation.Async = resolveAsyncOptions(&cmd);
  invocation.Catalog.Source = normalizedInvocationCatalogSource(cmd.TrimmedAnnotation(kAnnotationCatalogSource));
  invocation.Catalog.Revision = cmd.TrimmedAnnotation(kAnnotationCatalogRevision);
  invocation.Catalog.Status = cmd.TrimmedAnnotation(kAnnotationCatalogStatus);
  invocation.Catalog.Fresh = cmd.TrimmedAnnotation(kAnnotationCatalogFresh) == "true";
  invocation.Compatibility = executionCompatibilityIntent(&cmd, invocation);
  // Value copy: the intent is the runner's to change. A dry run records no
  // receipt, so it keeps no second copy of the parameters.
  std::optional<executor::Invocation> sent;
  if (!dry_run) sent = invocation;
  return ToolCall{.invocation = std::move(invocation),
                  .sent = std::move(sent),
                  .params = std::move(params),
                  .postHooks = post_hooks ? std::move(hooks) : nullptr,
                  .cleanupPath = std::move(collected->CleanupPath),
                  .keepJSONFile = collected->KeepJSONFile};
}

cobracmd::Result ToolRun::operator()(cobracmd::Command& cmd, const cobracmd::Args&) const {
  const ir::Product& product = *sharedProduct;
  const ir::Tool& tool = *sharedTool;
  const ctx::Context context = CommandContext();
  clearExecutionCompatibilityReceipt(&cmd);
  struct SnapshotGuard {
    cobracmd::Command* cmd;
    ~SnapshotGuard() { ClearDynamicJSONFileSnapshot(cmd); }
  } guard{&cmd};

  auto prepared = prepare(cmd, context);
  if (!prepared) return std::unexpected(prepared.error());
  ToolCall& call = *prepared;
  if (!runner) return std::unexpected(errors::NewInternal("no runner is configured for tool commands"));
  // A write is claimed before it is sent: the very write an earlier run left
  // with its outcome unknown, or one an identical run has in flight, is not
  // sent again, and a run killed while it is on its way leaves the claim.
  std::unique_ptr<CallAccount> account = ReadAccount();
  if (!call.dryRun()) {
    // Claimed by the request the runner builds, after every default it
    // adds. The read that can show the write is looked for only when a step
    // names it; `call` outlives every use of the step.
    static const json none = json::object();
    const json& values = call.sent->Params ? *call.sent->Params : none;
    auto claimed = executor::ClaimOfWrite(context, product, tool, runner->RequestOf(context, *call.sent),
                                          WriteCheckStepOf(product, tool, values, /*claimed=*/true));
    if (!claimed) return std::unexpected(claimed.error());
    if (*claimed) account = WriteAccount(std::move(**claimed), tool);
  }
  std::optional<std::expected<executor::Result, errors::Error>> ran;
  std::optional<json> payload;
  const auto send = [&](std::optional<writeclaim::SentUnderClaim> ticket) {
    ran = callOnce(cmd, context, call, *account, std::move(ticket), payload);
  };
  if (auto done = account->Around(context, send, cmd.ErrOrStderr()); !done) return std::unexpected(done.error());
  if (!ran) return std::unexpected(errors::NewInternal("the tool call ended without running"));
  if (!*ran) return std::unexpected(ran->error());
  return present(cmd, context, call, *account, **ran, std::move(payload));
}

std::expected<executor::Result, errors::Error> ToolRun::callOnce(cobracmd::Command& cmd, const ctx::Context& context,
                                                                 ToolCall& call, CallAccount& account,
                                                                 std::optional<writeclaim::SentUnderClaim> ticket,
                                                                 std::optional<json>& payload) const {
  const bool dry_run = call.dryRun();
  const ToolCallHooks* post_hooks = call.postHooks.get();
  executor::RunResult ran = ticket ? runner->RunWrite(context, std::move(call.invocation), std::move(*ticket))
                                  : runner->Run(context, std::move(call.invocation));
  if (!ran) {
    writeDebugRawRequest(cmd, ran.error().Partial.RawRequest);
    writeDebugRawResponseForError(cmd, ran.error().Error);
    return std::unexpected(account.Unanswered(ran.error().Error));
  }
  executor::Result& result = *ran;
  if (!dry_run) recordExecutionCompatibilityReceipt(&cmd, result.Invocation, *call.sent);
  writeDebugRawRequest(cmd, result.RawRequest);
  writeDebugRawResponse(cmd, result.RawResponse);
  // Past the debug copy the raw reply is read only for its sizes: a large
  // one is not held beside its decoded form while that is rendered.
  if (!dynamicOutputMetricsWanted()) std::string().swap(result.RawResponse);

  // Without post hooks the envelope is built around the printed payload
  // itself, so the preview is taken over rather than copied.
  auto output = post_hooks ? result.OutputPayload() : result.TakeOutputPayload();
  if (!output) return std::unexpected(account.AfterAnswer(output.error()));
  if (*output) payload = std::move(**output);
  if (auto kept = account.Answered(payload); !kept) return std::unexpected(kept.error());
  return std::move(result);
}

cobracmd::Result ToolRun::present(cobracmd::Command& cmd, const ctx::Context& context, ToolCall& call,
                                  CallAccount& account, executor::Result& result, std::optional<json> payload) const {
  const ir::Product& product = *sharedProduct;
  const ir::Tool& tool = *sharedTool;
  const bool dry_run = call.dryRun();
  const ToolCallHooks* post_hooks = call.postHooks.get();
  if (post_hooks) {
    json post = payload.value_or(json());
    if (auto ok = post_hooks->RunPost(context, call.params, post); !ok) {
      return std::unexpected(account.AfterAnswer(ok.error()));
    }
    if (payload || !post.is_null()) payload = std::move(post);
  }

  const std::string output_flag = dynamicStringFlag(cmd, "output");
  if (payload) {
    // The result outlives the rendering below, so the envelope reads it in place.
    EnvelopeOp envelope = [&result, &payload, post_hooks]() -> std::expected<json, errors::Error> {
      // Nothing reads the payload once its envelope is built: it moves in.
      if (!post_hooks) return result.EnvelopeFor(std::move(*payload));
      auto env = result.EnvelopePayload();
      if (!env) return std::unexpected(env.error());
      json value = *env ? std::move(**env) : json::object();
      // A payload replaced by a post hook is the one printed in the envelope too.
      if (value.is_object()) value["data"] = *payload;
      return value;
    };
    auto [record, render_error] =
        renderToolOutput(cmd, *payload, envelope, result.Execution, ProvenanceInput{&tool, &call.params});
    reportDynamicOutputMetrics(cmd, *payload, render_error, product, tool, result, record);
    if (render_error) {
      return std::unexpected(filterFailure(render_error) ? account.FilterFailed(render_error)
                                                         : account.AfterAnswer(render_error));
    }
  } else if (result.Response && !result.Response->Content.empty()) {
    cmd.OutOrStdout() << result.Response->Content[0].Text << "\n";
  }
  if (!dry_run) {
    validate::CleanupDisposableJSONInputFile(call.cleanupPath, call.keepJSONFile, {output_flag});
  }
  return {};
}

}  // namespace

void SetCommandContext(ctx::Context context) {
  std::lock_guard lock(contextMutex());
  processContext() = std::move(context);
}

ctx::Context CommandContext() {
  std::lock_guard lock(contextMutex());
  return processContext();
}

bool looksLikeShellSplitStructuredArgument(std::string_view text) {
  const std::string_view t = strutil::TrimView(text);
  if (t.empty()) return false;
  if (t.find_first_of("{}[]") != std::string_view::npos) return true;
  if (t.find("\\\"") != std::string_view::npos || t.find("\\\\") != std::string_view::npos) return true;
  return t.find(':') != std::string_view::npos && t.find_first_of(",}]") != std::string_view::npos;
}

cobracmd::Result noDynamicPositionalArgs(cobracmd::Command&, const cobracmd::Args& args) {
  if (args.empty()) return {};
  std::string arg = strutil::Trim(args[0]);
  if (arg.empty()) arg = args[0];
  const std::string message = "unexpected positional argument: " + arg;
  if (looksLikeShellSplitStructuredArgument(arg)) {
    return std::unexpected(errors::NewValidation(
        message,
        {errors::WithReason(reasons::kUnknownParameter), errors::WithSubreason("structured_argument_shell_split"),
         errors::WithHint("This looks like a JSON/object value that was split by the shell. Put business parameters in "
                          "a JSON object file and rerun with --json-file <file.json>."),
         errors::WithActions({"Move the structured business parameters into a JSON object file and rerun with "
                              "--json-file <file.json>.",
                              "Do not inline escaped JSON in shell arguments for object fields such as --filters.",
                              "Run sellbox schema <command.path> --format json to inspect accepted parameters and "
                              "input.recommended_params_file_flag."})}));
  }
  return std::unexpected(errors::NewValidation(
      message, {errors::WithReason(reasons::kUnknownParameter),
                errors::WithHint("Dynamic sellbox commands only accept named flags. For boolean flags, use --flag or "
                                 "--flag=true/false."),
                errors::WithActions({"Remove the positional argument.",
                                     "If this value belongs to a boolean flag, pass it as --flag=true or --flag=false.",
                                     "Run sellbox schema <command.path> --format json to inspect accepted parameters."})}));
}

std::string normalizedInvocationCatalogSource(std::string_view text) {
  std::string source = strutil::Lower(strutil::TrimView(text));
  return source == "seed" ? "seed_exact" : source;
}

std::string redactDebugRaw(std::string_view text) {
  if (auto value = jsonstrict::Decode(text); value && (value->is_object() || value->is_array())) {
    // MCP replies carry their JSON inside content text.
    logging::RedactSecretMembers(*value, {.nestedText = true});
    return errors::RedactSecrets(jsonstrict::Encode(*value));
  }
  return errors::RedactSecrets(text);
}

std::string compactDebugRaw(std::string_view text) {
  constexpr std::size_t kLimit = 50000;
  if (text.size() <= kLimit) return std::string(text);
  std::size_t total = 0;
  std::size_t cut = 0;
  while (cut < text.size()) {
    const auto c = static_cast<unsigned char>(text[cut]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && cut + len <= text.size();
    for (std::size_t i = 1; valid && i < len; ++i) valid = (static_cast<unsigned char>(text[cut + i]) & 0xC0) == 0x80;
    const std::size_t width = valid ? len : 3;  // an invalid byte prints as U+FFFD
    if (total + width > kLimit) break;
    total += width;
    cut += valid ? len : 1;
  }
  return fmt::format(
      "{}\n... [debug output truncated, total={} bytes; rerun without --debug or use --output for full structured "
      "output]",
      strutil::SanitizeUTF8(text.substr(0, cut)), text.size());
}

void writeDebugRawRequest(cobracmd::Command& cmd, std::string_view text) {
  if (!dynamicDebugEnabled(cmd) || strutil::TrimView(text).empty()) return;
  cmd.ErrOrStderr() << "[debug] raw tool request:\n"
                    << compactDebugRaw(redactDebugRaw(strutil::TrimView(text))) << "\n";
}

void writeDebugRawResponse(cobracmd::Command& cmd, std::string_view text) {
  if (!dynamicDebugEnabled(cmd) || strutil::TrimView(text).empty()) return;
  cmd.ErrOrStderr() << "[debug] raw tool response:\n"
                    << compactDebugRaw(redactDebugRaw(strutil::TrimView(text))) << "\n";
}

void writeDebugRawResponseForError(cobracmd::Command& cmd, const errors::Error& err) {
  if (const auto* invalid = errors::As<transport::APIInvalidPayloadError>(err)) {
    writeDebugRawResponse(cmd, invalid->Body);
  }
}

void attachToolCommandRun(cobracmd::Command* cmd, const RunnerPtr& runner, const SharedProduct& product,
                          const ir::Tool& tool) {
  if (!cmd || !product) return;
  cmd->ArgsRule = noDynamicPositionalArgs;
  const auto& tools = product->Tools;
  const bool owned = !tools.empty() && &tool >= tools.data() && &tool < tools.data() + tools.size();
  // Aliasing keeps the product alive for as long as its tool is used.
  std::shared_ptr<const ir::Tool> shared =
      owned ? std::shared_ptr<const ir::Tool>(product, &tool) : std::make_shared<const ir::Tool>(tool);
  cmd->Run = ToolRun{runner, product, std::move(shared), overlay::ResolveCommandMetadata(*product, tool)};
}

}  // namespace sellbox::cli
