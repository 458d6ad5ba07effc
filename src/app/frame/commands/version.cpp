/*
 * Keeps the build information in one store behind a mutex, and builds the version command, the
 * completion command and plain command groups. SetVersionInfo fills the store and hands version
 * and commit on to cli; readers take a copy through buildInfo. Both commands print bare text by
 * default and an envelope when JSON is asked for.
 */
#include "app/frame/commands/version.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/reasons.hpp"
#include "cli/buildinfo.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

// A static inside the function is built on first use, so the order in which source files are
// initialised does not matter.
std::mutex& buildMu() {
  static std::mutex mu;
  return mu;
}
// Use the reference only while holding buildMu. Until SetVersionInfo runs it holds the defaults
// dev, none and unknown.
BuildInfo& buildStore() {
  static BuildInfo info;
  return info;
}

StaticCommandContract versionContract() {
  StaticCommandContract c;
  c.OutputFields = {{"version", "string", "CLI version"},
                    {"commit", "string", "Build commit SHA"},
                    {"built", "string", "Build timestamp"}};
  c.ExitCodes = {{0, "success", "Version returned successfully"}};
  return c;
}

// The shell names here have to agree with ValidArgs and the usage text in newCompletionCommand and
// with the comparisons in generateCompletionScript; a new shell needs all of them changed.
StaticCommandContract completionContract() {
  StaticCommandContract c;
  c.Positionals = {{"shell", "string", "Shell name to generate completion for", true, {"bash", "zsh", "fish"}}};
  c.OutputFields = {{"shell", "string", "Shell name"}, {"script", "string", "Completion script text"}};
  c.ExitCodes = {{0, "success", "Completion script generated successfully"},
                 {36, frame::reasons::kUnsupportedShell, "The requested shell is not supported"}};
  return c;
}

}  // namespace

void SetVersionInfo(std::string version, std::string commit, std::string built) {
  {
    std::lock_guard lock(buildMu());
    buildStore() = BuildInfo{std::move(version), std::move(commit), std::move(built)};
  }
  // Runs after the block above has released the lock: buildInfo takes the same mutex, which is not
  // recursive, so calling it inside the block would deadlock.
  BuildInfo info = buildInfo();
  cli::SetBuildInfo(info.version, info.commit);
}

BuildInfo buildInfo() {
  std::lock_guard lock(buildMu());
  // The copy is made before the lock is released, so a caller never sees a half-written set of
  // strings.
  return buildStore();
}

// With the defaults this gives "sellbox dev (commit: none, built: unknown)" and a line break.
std::string versionLine() {
  BuildInfo info = buildInfo();
  return fmt::format("sellbox {} (commit: {}, built: {})\n", info.version, info.commit, info.built);
}

std::expected<void, errors::Error> writeVersionOutput(cobracmd::Command* cmd) {
  BuildInfo info = buildInfo();
  // Case and outer spaces do not count, so "JSON" asks for the envelope; "auto" does not, even
  // when the output is no terminal. Filters are not looked at here, unlike in completion.
  if (strutil::EqualFold(strutil::Trim(commandFormatValue(cmd)), "json")) {
    nlohmann::ordered_json data = {{"version", info.version}, {"commit", info.commit}, {"built", info.built}};
    return writeSuccessEnvelopeJSONWithMeta(cmd, data, nullptr);
  }
  return writeCommandOutput(cmd, versionLine());
}

std::unique_ptr<cobracmd::Command> newVersionCommand() {
  auto cmd = cobracmd::NewCommand("version", "Show version information");
  cmd->Run = [](cobracmd::Command& c, const cobracmd::Args&) { return writeVersionOutput(&c); };
  attachStaticContract(cmd.get(), versionContract);
  return cmd;
}

// The match is exact: "bash" gives a script, "Bash" the unsupported shell error.
std::expected<std::string, errors::Error> generateCompletionScript(cobracmd::Command& root, std::string_view shell) {
  if (shell == "bash") return root.GenBashCompletion();
  if (shell == "zsh") return root.GenZshCompletion();
  if (shell == "fish") return root.GenFishCompletion(true);
  return std::unexpected(newUnsupportedShellError(std::string(shell)));
}

std::unique_ptr<cobracmd::Command> newCompletionCommand() {
  auto cmd = cobracmd::NewCommand("completion [bash|zsh|fish]", "Generate shell completion script");
  cmd->Hidden = true;
  // Lets Run read args.at(0) without counting the arguments itself.
  cmd->ArgsRule = cobracmd::ExactArgs(1);
  cmd->ValidArgs = {"bash", "zsh", "fish"};
  cmd->Run = [](cobracmd::Command& c, const cobracmd::Args& args) -> std::expected<void, errors::Error> {
    // Generated from the root, so the script covers the whole command tree and not just this
    // command.
    auto script = generateCompletionScript(c.Root(), args.at(0));
    if (!script) return std::unexpected(script.error());
    // The script is printed bare wherever standard output goes, so
    // `source <(sellbox completion bash)` and redirects work; only an explicit
    // JSON format or a filter asks for the envelope.
    if (strutil::EqualFold(strutil::Trim(commandFormatValue(&c)), "json") || commandHasStructuredFilters(&c)) {
      nlohmann::ordered_json data = {{"shell", args.at(0)}, {"script", *script}};
      return writeSuccessEnvelopeJSONWithMeta(&c, data, nullptr);
    }
    return writeCommandOutput(&c, *script);
  };
  attachStaticContract(cmd.get(), completionContract);
  return cmd;
}

std::unique_ptr<cobracmd::Command> newCommandGroup(std::string use, std::string shortDescription) {
  auto cmd = newNoArgsCommand(std::move(use), std::move(shortDescription));
  cmd->Run = [](cobracmd::Command& c, const cobracmd::Args&) -> std::expected<void, errors::Error> {
    c.Help();
    return {};
  };
  return cmd;
}

}  // namespace sellbox::app
