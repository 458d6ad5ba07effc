/*
 * Runs functions and scripts before and after a remote call, all working on one shared params
 * object. RunPreHooks and RunPostHooks call the functions directly and send scripts through
 * runScriptStage to RunScriptHook, which builds the environment, starts the child and judges its
 * result. Failures of a function or script pass through applyPolicy, which either stops the
 * sequence or lets it go on. Changes a stage makes to params are seen by the stages after it, so
 * their order matters.
 */
#include "execpipeline/shared/hooks.hpp"

#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/secrets.hpp"
#include "errors/try.hpp"
#include "procspawn/spawn.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// Later entries replace earlier ones of the same name in place.
class Environment {
 public:
  explicit Environment(std::vector<std::string> base) {
    for (auto& entry : base) Set(std::move(entry));
  }
  void Set(std::string entry) {
    // An entry without "=" is its own name, because find then gives npos and substr takes the
    // whole text.
    std::string name = entry.substr(0, entry.find('='));
    // The index offered is the position the entry will have once pushed, so try_emplace and
    // push_back must stay paired.
    auto [it, inserted] = index_.try_emplace(name, entries_.size());
    if (inserted) {
      entries_.push_back(std::move(entry));
    } else {
      entries_[it->second] = std::move(entry);
    }
  }
  // Moves the list out while index_ keeps its old positions, so call it last and do not Set
  // afterwards.
  [[nodiscard]] std::vector<std::string> Take() { return std::move(entries_); }

 private:
  std::vector<std::string> entries_;
  std::map<std::string, std::size_t> index_;
};

// Why a finished child counts as a failure; empty for success.
errors::Error childFailure(const procspawn::Result& result, std::chrono::milliseconds timeout) {
  // The order sets which cause is reported: a time-out or cancellation goes before a signal or
  // exit status the same result may carry. Truncated output matters only for a child that
  // otherwise succeeded.
  if (result.timed_out) return errors::WithCondition(fmt::format("timed out after {}ms", timeout.count()), errors::Condition::DeadlineExceeded);
  if (result.canceled) return errors::WithCondition("context canceled", errors::Condition::Canceled);
  if (result.term_signal != 0) return errors::New(fmt::format("signal: {}", strutil::Lower(::strsignal(result.term_signal))));
  if (result.exit_code != 0) return errors::New(fmt::format("exit status {}", result.exit_code));
  if (result.out_truncated) return errors::New(fmt::format("output exceeds {} bytes", kMaxScriptOutput));
  return {};
}

// Applies `policy` to a hook failure: abort returns the error, warn writes
// "WARN: <what> failed: <error>" and goes on, anything else goes on.
std::expected<void, errors::Error> applyPolicy(const FailPolicy& policy, const errors::Error& err,
                                               std::string_view what, const Writer& writer) {
  // An unset policy aborts, so a failure is passed over only when the hook asks for it.
  if (policy.empty() || policy == kFailAbort) return std::unexpected(err);
  if (policy == kFailWarn) WriteTo(writer, fmt::format("WARN: {} failed: {}\n", what, err.Text()));
  return {};
}

// A script under its own policy; ParseOutput only after a success, and its
// failure always fails.
std::expected<void, errors::Error> runScriptStage(const ctx::Context& context, const ScriptHook& hook, Json& params,
                                                  std::string_view what, const HookRun& run) {
  auto output = RunScriptHook(context, hook, params, run);
  // A failure that the policy lets pass returns here, so ParseOutput never sees the output of a
  // failed script.
  if (!output) return applyPolicy(hook.OnFail, output.error(), what, run.Stderr);
  if (hook.ParseOutput) SELLBOX_TRY(hook.ParseOutput(*output, params));
  return {};
}

// Moves the value out before erasing it, so that a later stage or the caller does not find it in
// params. A null value counts as present and makes the payload null.
void takePostPayload(Json& params, Json& payload) {
  if (!params.is_object()) return;
  auto it = params.find(std::string(kPostPayloadParam));
  if (it == params.end()) return;
  payload = std::move(*it);
  params.erase(it);
}

}  // namespace

std::string filterCLIXML(std::string_view text) {
  std::vector<std::string> kept;
  bool in_clixml = false;
  for (const std::string& line : strutil::Split(text, "\n")) {
    std::string_view trimmed = strutil::TrimView(line);
    if (trimmed == "#< CLIXML") {
      in_clixml = true;
      continue;
    }
    // The first line that does not start with "<", even a blank one, ends the block and is kept.
    // From "#< CLIXML", "<Objs>", "after", "<x>" the last two lines remain.
    if (in_clixml && strutil::StartsWith(trimmed, "<")) continue;
    in_clixml = false;
    kept.push_back(line);
  }
  return strutil::Join(kept, "\n");
}

std::expected<std::string, errors::Error> RunScriptHook(const ctx::Context& context, const ScriptHook& hook,
                                                      const nlohmann::ordered_json& params, const HookRun& run) {
  // Returns before Check and Args, so a dry run calls neither.
  if (run.DryRun) return std::string();
  const auto fail = [&](const errors::Error& cause) {
    // Wrapping keeps the cause reachable, so callers can still test its condition with errors::Is.
    return std::unexpected(errors::Wrap(fmt::format("script {} failed: {}", strutil::Quote(hook.Command), cause.Text()), cause));
  };
  if (hook.Check) {
    if (auto ok = hook.Check(params); !ok) return fail(ok.error());
  }
  procspawn::Request request;
  request.program = hook.Command;
  if (hook.Args) request.args = hook.Args(params);
  request.work_dir = hook.WorkDir;
  request.timeout = hook.Timeout;
  request.max_output_bytes = kMaxScriptOutput;
  // Later entries win: first the program's own environment, then the parameters, then hook.Env. A
  // parameter "name" becomes HOOK_NAME, which a HOOK_NAME in hook.Env replaces.
  Environment env(procspawn::ChildEnvironment());
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) env.Set(fmt::format("HOOK_{}={}", strutil::Upper(key), JSONText(value)));
  }
  for (const auto& [key, value] : hook.Env) env.Set(key + "=" + value);
  request.env = env.Take();

  auto result = procspawn::Run(context, request);
  if (!result) return fail(result.error());
  // Error output is written before the result is judged, so the script's own explanation is shown
  // even when it failed.
  if (!result->err.empty()) {
    std::string shown = filterCLIXML(result->err);
    if (!shown.empty()) WriteTo(run.Stderr, errors::MaskRegisteredSecrets(shown));
  }
  if (errors::Error cause = childFailure(*result, hook.Timeout)) return fail(cause);
  // Registered secrets are masked before the output is returned, so ParseOutput gets the masked
  // text too.
  return errors::MaskRegisteredSecrets(result->out);
}

std::expected<void, errors::Error> RunPreHooks(const ctx::Context& context, const ToolHooks& hooks,
                                               nlohmann::ordered_json& params, const HookRun& run) {
  if (hooks.PreFunc) {
    // What PreFunc changed in params before failing stays, and under a policy other than abort
    // PreScript runs with it.
    if (auto done = hooks.PreFunc(context, params, run.DryRun); !done) {
      SELLBOX_TRY(applyPolicy(hooks.OnPreFail, done.error(), "pre-func", run.Stderr));
    }
  }
  // A script is a side effect of its own: a dry run never starts one.
  if (hooks.PreScript && !run.DryRun) SELLBOX_TRY(runScriptStage(context, *hooks.PreScript, params, "pre-script", run));
  return {};
}

std::expected<void, errors::Error> RunPostHooks(const ctx::Context& context, const ToolHooks& hooks,
                                                nlohmann::ordered_json& params, nlohmann::ordered_json& payload,
                                                const HookRun& run) {
  if (!hooks.PostScript && !hooks.PostFunc) return {};
  // A null params becomes an object so that result members can be added. Any other non-object is
  // left alone and gets none.
  if (params.is_null()) params = Json::object();
  if (payload.is_object() && params.is_object()) {
    // Copied once, before both stages, and a parameter already of that name is overwritten. A
    // payload replaced after PostScript does not refresh these entries for PostFunc.
    for (const auto& [key, value] : payload.items()) params[std::string(kResultParamPrefix) + key] = value;
  }
  if (hooks.PostScript) {
    SELLBOX_TRY(runScriptStage(context, *hooks.PostScript, params, "post-script", run));
    takePostPayload(params, payload);
  }
  if (hooks.PostFunc) {
    if (auto done = hooks.PostFunc(context, params, run.DryRun); !done) {
      SELLBOX_TRY(applyPolicy(hooks.OnPostFail, done.error(), "post-func", run.Stderr));
    }
    // Taken again after PostFunc, so its _post_payload wins over one left by PostScript.
    takePostPayload(params, payload);
  }
  return {};
}

}  // namespace sellbox::execpipeline
