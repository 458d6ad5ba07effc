#include "cli/tool_run.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "biztime/biztime.hpp"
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
#include "logging/logging.hpp"
#include "logging/redact.hpp"
#include "mcp2cli/call_args.hpp"
#include "overlay/metadata.hpp"
#include "preflight/check.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "transport/client.hpp"
#include "validate/temp_json_cleanup.hpp"
#include "validate/validator.hpp"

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

// A failure after a mutating call went through: the change already happened
// upstream, so the error says so and nobody repeats the call. Reason and
// exit code stay those of the failure.
errors::Error completedWriteFailure(const errors::Error& err) {
  constexpr std::string_view kNote = "the remote call completed; its result could not be printed: ";
  constexpr std::string_view kHint = "Do not repeat the call: the change was made. Check the remote state, then fix the "
                                     "output problem for the next command.";
  if (const errors::Structured* s = err.Find()) {
    errors::Structured record = *s;
    record.Message = std::string(kNote) + record.Message;
    record.Hint = std::string(kHint);
    record.Retryable = false;
    record.retryableSet = true;
    record.Cause = err;
    return errors::FromStructured(std::move(record));
  }
  return errors::NewInternal(std::string(kNote) + err.Text(),
                             {errors::WithHint(std::string(kHint)), errors::WithRetryable(false), errors::WithCause(err)});
}

// Whether a rendering failed in the caller's own --jq or --fields, not in
// writing the answer out.
bool filterFailure(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return false;
  return s->Reason.starts_with("jq_") || s->Reason.starts_with("selector_");
}

// `err` carrying the service's answer to a write and the claim kept for it.
errors::Error withAnswer(const errors::Error& err, const json& answer, const std::string& claimPath) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return err;
  errors::Structured record = *s;
  json details = record.Details && record.Details->is_object() ? *record.Details : json::object();
  details["answer"] = answer;
  details["claimPath"] = claimPath;
  record.Details = std::make_shared<const json>(std::move(details));
  record.Hint += fmt::format(" Its answer is in error.details.answer; the claim {} keeps this very write from being "
                             "sent again until you delete it.",
                             claimPath);
  return errors::FromStructured(std::move(record));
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

// What the run of one tool command needs, captured when the command is built.
struct ToolRun {
  RunnerPtr runner;
  SharedProduct sharedProduct;
  std::shared_ptr<const ir::Tool> sharedTool;
  overlay::ResolvedCommandMetadata metadata;

  cobracmd::Result operator()(cobracmd::Command& cmd, const cobracmd::Args&) const;

 private:
  // The call and the printing of its answer; for a claimed write, `ending`
  // receives how the write ended.
  cobracmd::Result deliver(cobracmd::Command& cmd, const ctx::Context& context, executor::Invocation invocation,
                           const std::optional<executor::Invocation>& sent, json& params, bool post_hooks,
                           const ToolCallHooks* hooks, const std::string& cleanupPath, bool keepJSONFile,
                           const executor::CatalogClaim* claim, writeclaim::Ending* ending = nullptr) const;
};

cobracmd::Result ToolRun::operator()(cobracmd::Command& cmd, const cobracmd::Args&) const {
  const ir::Product& product = *sharedProduct;
  const ir::Tool& tool = *sharedTool;
  const ctx::Context context = CommandContext();
  clearExecutionCompatibilityReceipt(&cmd);
  struct SnapshotGuard {
    cobracmd::Command* cmd;
    ~SnapshotGuard() { ClearDynamicJSONFileSnapshot(cmd); }
  } guard{&cmd};

  if (auto ok = validateSemanticLocalFlags(&cmd, tool); !ok) return std::unexpected(ok.error());
  if (auto ok = validateDynamicRuntimeBackendFlag(&cmd); !ok) return std::unexpected(ok.error());
  if (auto ok = refuseInvalidUTF8Flags(cmd); !ok) return std::unexpected(ok.error());
  const bool dry_run = boolFlag(cmd, "dry-run");

  if (metadata.RequiresYes && !dry_run && !boolFlag(cmd, "yes")) {
    if (errors::Error err = rejectParamsFileYesBeforeConfirmation(&cmd, tool)) return std::unexpected(err);
    return std::unexpected(errors::NewValidation(
        fmt::format("sensitive operation requires explicit confirmation: {}", tool.Description),
        {errors::WithReason(reasons::kConfirmationRequired), errors::WithHint("Re-run with --yes to confirm execution.")}));
  }

  auto collected = collectFlags(&cmd, tool);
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
  if (tool.InputSchema) {
    if (auto ok = validate::ValidateParams(&*tool.InputSchema, params); !ok) {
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

  // A dry run reads the parameters again only for post hooks: otherwise
  // they move into the invocation instead of being held twice.
  const bool post_hooks = hooks && hooks->HasPostHooks();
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

  if (!runner) return std::unexpected(errors::NewInternal("no runner is configured for tool commands"));
  // A write is claimed before it is sent: the very write an earlier run left
  // with its outcome unknown, or one an identical run has in flight, is not
  // sent again, and a run killed while it is on its way leaves the claim.
  std::optional<executor::CatalogClaim> claim;
  if (sent) {
    // Claimed by the request the runner builds, after every default it
    // adds. The read that can show the write is looked for only when a step
    // names it; `sent` outlives every use of the step.
    static const json none = json::object();
    const json& values = sent->Params ? *sent->Params : none;
    auto claimed = executor::ClaimOfWrite(product, tool, runner->RequestOf(context, *sent),
                                          WriteCheckStepOf(product, tool, values, /*claimed=*/true));
    if (!claimed) return std::unexpected(claimed.error());
    claim = std::move(*claimed);
  }
  if (!claim) return deliver(cmd, context, std::move(invocation), sent, params, post_hooks, hooks.get(), collected->CleanupPath,
                             collected->KeepJSONFile, nullptr);
  cobracmd::Result outcome;
  const auto send = [&]() -> writeclaim::Ending {
    writeclaim::Ending ending = writeclaim::Ending::Answered;
    outcome = deliver(cmd, context, std::move(invocation), sent, params, post_hooks, hooks.get(), collected->CleanupPath,
                      collected->KeepJSONFile, &*claim, &ending);
    return ending;
  };
  if (auto done = executor::PerformClaimedWrite(context, *claim, send, cmd.ErrOrStderr()); !done) {
    return std::unexpected(done.error());
  }
  return outcome;
}

cobracmd::Result ToolRun::deliver(cobracmd::Command& cmd, const ctx::Context& context, executor::Invocation invocation,
                                  const std::optional<executor::Invocation>& sent, json& params, bool post_hooks,
                                  const ToolCallHooks* hooks, const std::string& cleanupPath, bool keepJSONFile,
                                  const executor::CatalogClaim* claim, writeclaim::Ending* ending) const {
  const ir::Product& product = *sharedProduct;
  const ir::Tool& tool = *sharedTool;
  const bool dry_run = invocation.DryRun;
  executor::RunResult ran = runner->Run(context, std::move(invocation));
  if (!ran) {
    writeDebugRawRequest(cmd, ran.error().Partial.RawRequest);
    writeDebugRawResponseForError(cmd, ran.error().Error);
    // A write whose answer proves nothing is never left to look resendable:
    // its claim stands, named in the answer.
    // Unclaimed, the call was a read or a dry run: nothing was written.
    if (claim == nullptr) return std::unexpected(std::move(ran.error().Error));
    errors::Error failure = executor::LostWriteFailure(ran.error().Error, *claim, tool);
    *ending = writeclaim::IsOutcomeUnknown(failure) ? writeclaim::Ending::Unknown : writeclaim::Ending::NotSent;
    return std::unexpected(std::move(failure));
  }
  executor::Result& result = *ran;
  if (sent) recordExecutionCompatibilityReceipt(&cmd, result.Invocation, *sent);
  writeDebugRawRequest(cmd, result.RawRequest);
  writeDebugRawResponse(cmd, result.RawResponse);
  // Past the debug copy the raw reply is read only for its sizes: a large
  // one is not held beside its decoded form while that is rendered.
  if (!dynamicOutputMetricsWanted()) std::string().swap(result.RawResponse);

  // Without post hooks the envelope is built around the printed payload
  // itself, so the preview is taken over rather than copied.
  auto output = post_hooks ? result.OutputPayload() : result.TakeOutputPayload();
  std::optional<json> payload;
  if (output && *output) payload = std::move(**output);
  // What the service answered to a write, kept for what may fail below (a
  // read's answer, however large, is not copied).
  json answer;
  if (claim != nullptr && payload) answer = *payload;
  if (claim == nullptr && !output) return std::unexpected(output.error());
  // A write the service accepted is reported as made whatever fails after:
  // the claim stays until its answer is recorded, and nothing leads to a
  // resend.
  const auto made = [&](const errors::Error& err) -> cobracmd::Result {
    *ending = writeclaim::Ending::Unknown;
    return std::unexpected(
        writeclaim::UnrecordedAnswerError(claim->File, fmt::format("`{}`", claim->Command), answer, err));
  };
  if (claim != nullptr) {
    if (!output) return made(output.error());
    if (auto kept = executor::KeepWriteAnswer(*claim, jsonstrict::Encode(answer)); !kept) return made(kept.error());
  }

  if (post_hooks) {
    json post = payload.value_or(json());
    if (auto ok = hooks->RunPost(context, params, post); !ok) {
      return claim != nullptr ? made(ok.error()) : cobracmd::Result(std::unexpected(ok.error()));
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
        renderToolOutput(cmd, *payload, envelope, result.Execution, ProvenanceInput{&tool, &params});
    reportDynamicOutputMetrics(cmd, *payload, render_error, product, tool, result, record);
    if (render_error) {
      if (claim != nullptr && !filterFailure(render_error)) return made(render_error);
      if (claim != nullptr) {
        // The caller's own filter failed over the answer: said as before
        // (the call completed), with the answer and the claim that keeps
        // the same write from being sent again.
        *ending = writeclaim::Ending::Unknown;
        (void)claim->File.MarkMade();  // a rerun says the write was made
        return std::unexpected(withAnswer(completedWriteFailure(render_error), answer, claim->File.Path()));
      }
      if (dry_run || !ir::IsMutatingTool(tool)) return std::unexpected(render_error);
      return std::unexpected(completedWriteFailure(render_error));
    }
  } else if (result.Response && !result.Response->Content.empty()) {
    cmd.OutOrStdout() << result.Response->Content[0].Text << "\n";
  }
  if (!dry_run) {
    validate::CleanupDisposableJSONInputFile(cleanupPath, keepJSONFile, {output_flag});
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
