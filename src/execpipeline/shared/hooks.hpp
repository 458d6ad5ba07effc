// Hooks around the remote call of a catalog tool command: in-process
// functions and external scripts before and after it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// Works on the call's parameters (a JSON object) and may change them. A
// pre-hook told `dry_run` must not cause side effects.
using HookFunc =
    std::function<std::expected<void, errors::Error>(const ctx::Context&, nlohmann::ordered_json& params, bool dry_run)>;

struct ScriptHook {
  // The program; looked up on PATH when it holds no "/".
  std::string Command;
  // Builds the arguments from the parameters; empty means none.
  std::function<std::vector<std::string>(const nlohmann::ordered_json& params)> Args;
  // Empty: the current directory.
  std::string WorkDir;
  // Extra environment entries, applied last.
  std::map<std::string, std::string> Env;
  // Reads results out of the script's standard output into the parameters.
  std::function<std::expected<void, errors::Error>(std::string_view output, nlohmann::ordered_json& params)>
      ParseOutput;
  // Runs just before the script would start; an error fails the hook like
  // a start failure and nothing is started.
  std::function<std::expected<void, errors::Error>(const nlohmann::ordered_json& params)> Check;
  FailPolicy OnFail;
  // Zero: the script may run until the context is stopped.
  std::chrono::milliseconds Timeout{0};
};

struct ToolHooks {
  HookFunc PreFunc;
  std::optional<ScriptHook> PreScript;
  std::optional<ScriptHook> PostScript;
  HookFunc PostFunc;
  FailPolicy OnPreFail;
  FailPolicy OnPostFail;
};

struct HookRun {
  bool DryRun = false;
  // Warnings and the scripts' error output; empty means standard error.
  Writer Stderr;
};

// Parameter key prefix under which post-hooks see the payload's members, and
// the parameter whose value replaces the payload after a post-hook.
inline constexpr std::string_view kResultParamPrefix = "_result_";
inline constexpr std::string_view kPostPayloadParam = "_post_payload";

// Bytes of standard output a script may write; more fails the hook, since a
// cut output must not be parsed as if it were whole.
inline constexpr std::size_t kMaxScriptOutput = 10 * 1024 * 1024;

// Runs the script with the program's environment plus HOOK_<KEY>=<value>
// for each parameter (key upper-cased) plus hook.Env, and returns its
// standard output. Its error output, without CLIXML blocks, goes to
// run.Stderr. A start failure, a non-zero exit, a time-out, cancellation or
// too much output fail with "script \"cmd\" failed: <cause>". In a dry run
// nothing is started and the output is empty.
[[nodiscard]] std::expected<std::string, errors::Error> RunScriptHook(const ctx::Context& context,
                                                                    const ScriptHook& hook,
                                                                    const nlohmann::ordered_json& params,
                                                                    const HookRun& run = {});

// The text without PowerShell CLIXML blocks (the "#< CLIXML" marker line and
// the "<..." record lines after it).
[[nodiscard]] std::string filterCLIXML(std::string_view text);

// Before the remote call: PreFunc, then PreScript (with ParseOutput), each
// under its policy. In a dry run PreFunc is told so and PreScript is skipped.
[[nodiscard]] std::expected<void, errors::Error> RunPreHooks(const ctx::Context& context, const ToolHooks& hooks,
                                                             nlohmann::ordered_json& params, const HookRun& run = {});

// After the remote call: the payload's members are copied into the
// parameters as _result_<name> (payload an object), then PostScript and
// PostFunc run under their policies; a _post_payload parameter left by
// either is removed and replaces `payload`.
[[nodiscard]] std::expected<void, errors::Error> RunPostHooks(const ctx::Context& context, const ToolHooks& hooks,
                                                              nlohmann::ordered_json& params,
                                                              nlohmann::ordered_json& payload, const HookRun& run = {});

}  // namespace sellbox::execpipeline
