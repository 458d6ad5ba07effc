/*
 * Builds the artifact command group, which reads back, lists, describes and cleans results that
 * compaction has stored. Every subcommand has a builder that registers its flags, attaches a
 * static contract and sets a Run function, and newArtifactCommand joins the four builders under
 * one group. The Run functions ask for the default artifact store anew, so the subcommands share
 * nothing but the store's contents. The get command has the longest path: it reads the value,
 * applies the strict selector checks, decides whether the value may shrink to a reference again,
 * and renders it bare. The other three answer inside the success envelope.
 */
#include "app/system/artifact_cmd.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/output/structured_render.hpp"
#include "app/frame/commands/version.hpp"
#include "app/system/reasons.hpp"
#include "artifact/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "output/compact.hpp"
#include "output/filters.hpp"
#include "output/render.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;
using strutil::Trim;

// Goes into selector errors as their jq stage, next to the expression that failed the strict
// check.
constexpr std::string_view kArtifactGetJQStage = "artifact_get";
// The size budget handed to the compactor when get prints a stored value. The preview size below
// must stay well under it, or a reference with its preview could outgrow the value it stands for.
constexpr std::int64_t kArtifactGetThresholdBytes = 50000;
constexpr std::int64_t kArtifactGetPreviewBytes = 8192;

// The refusals of a lookup by id, shared by get and stat.
std::vector<StaticExitCode> artifactLookupExits() {
  // All four refusals share exit code 30, so a caller has to tell them apart by the reason string.
  return {{30, system::reasons::kArtifactNotFound, "No artifact with this id (or its 24 hour retention expired)"},
          {30, system::reasons::kInvalidParameterValue, "The artifact id is malformed"},
          {30, system::reasons::kArtifactIntegrityMismatch, "The stored bytes no longer match their checksum"},
          {30, "artifact_metadata_invalid", "The artifact's metadata file is unreadable"}};
}

StaticPositionalArg artifactIDArg() {
  return {"artifact_id", "string",
          std::string("The artifact_id a compacted sellbox answer returned") + std::string(kPrintedIdNote), true, {}};
}

// Any answer over the budget is kept as an artifact; schema's overview is one.
StaticInputFile artifactIDInput() {
  return printedIdInput("artifact_id", "The artifact_id a compacted sellbox answer returned",
                        "sellbox schema --compact-output force --format json", "artifact_id");
}

// The expression is copied into an owned string, so the error stays valid after the caller's view
// of it is gone.
errors::Error artifactSelectorError(std::string message, std::string reason, std::string_view jqExpr) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(std::move(reason)), errors::WithJQExpr(std::string(jqExpr)),
                                errors::WithJQStage(std::string(kArtifactGetJQStage))});
}

std::unique_ptr<cobracmd::Command> newArtifactGetCommand() {
  struct GetOptions {
    bool requireResult = false;
    bool requireNonNull = false;
  };
  // The flags write into this struct through raw pointers. Run captures the shared pointer, which
  // keeps the struct alive after this builder returns.
  auto opts = std::make_shared<GetOptions>();
  auto cmd = cobracmd::NewCommand("get <artifact_id>", "Read a compacted result artifact", {}, cobracmd::ExactArgs(1));
  addArtifactOutputFlags(*cmd);
  cmd->Flags().BoolVar(&opts->requireResult, "require-result", "", false, "Fail when --jq produces no result");
  cmd->Flags().BoolVar(&opts->requireNonNull, "require-non-null", "", false,
                       "Fail when --jq produces no result or a null result");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Idempotent = true;
    c.Positionals = {artifactIDArg()};
    c.InputFiles = {artifactIDInput()};
    c.OutputFields = {{"(stored value)", "any", "The stored result as it was compacted, or what --jq selects of it"}};
    // The stored value is printed bare, so the whole of it is the example.
    c.JQExample = ".";
    c.ExitCodes = {{0, "success", "The stored value (or the selection) on stdout"}};
    // These are the same lookup refusals that stat lists, so a new kind of lookup failure needs an
    // entry in artifactLookupExits alone.
    for (StaticExitCode e : artifactLookupExits()) c.ExitCodes.push_back(std::move(e));
    c.ExitCodes.push_back({30, "selector_no_match", "--require-result or --require-non-null: --jq selected nothing"});
    c.ExitCodes.push_back({30, "selector_null", "--require-non-null: --jq selected null"});
    return c;
  });
  cmd->Run = [opts](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    auto read = artifact::DefaultStore(cli::CommandContext()).Read(args.at(0));
    if (!read) return std::unexpected(read.error());
    // Both names refer into read, which lives until Run returns. The value may be moved from at
    // the end, so nothing may use it after that.
    json& value = read->first;
    const artifact::StoredArtifact& stored = read->second;

    std::string formatText = Trim(commandFormatValue(&c));
    // A blank or whitespace format means json. The format is then resolved against the output
    // descriptor, and the compaction decision below works on that resolved format, not on the text
    // the user typed.
    if (formatText.empty()) formatText = "json";
    const output::Format format = output::ResolveFormatForWriter(formatText, c.OutFD());
    const std::string jq = commandJQExpr(&c);
    // The strict checks run before any rendering, so a selector that fails them leaves stdout
    // empty. The filter's results are dropped here, and rendering applies the expression again
    // from render.JQ.
    if (auto checked = validateArtifactSelector(value, jq, opts->requireResult, opts->requireNonNull); !checked) {
      return checked;
    }
    const std::vector<std::string> fields = output::ParseFields(commandFieldsValue(&c));
    const std::string outputPath = rawCommandOutputPath(&c);

    output::RenderOptions render;
    render.Format = format;
    render.JQ = jq;
    render.Fields = fields;
    render.OutputPath = outputPath;
    // The command path and tool come from the stored record, so the value is rendered as the
    // answer of the command that first produced it rather than of artifact get.
    render.CommandPath = Trim(stored.CommandPath);
    render.RPCName = Trim(stored.Tool);
    std::optional<json> compacted;
    if (shouldCompactArtifactGet(&c, format, jq, fields)) {
      output::CompactOptions settings;
      settings.Mode = compactOutputMode(&c);
      settings.AgentMode = output::AgentModeFromEnv();
      settings.ThresholdBytes = kArtifactGetThresholdBytes;
      settings.PreviewBytes = kArtifactGetPreviewBytes;
      settings.Store = artifact::DefaultStore(cli::CommandContext());
      // With no output path the compaction is done here, before rendering. With one, the settings
      // travel in render.Compact, so the renderer has both the full value and the path to hand.
      if (Trim(outputPath).empty()) {
        // The reference points back at this very artifact: nothing new is
        // stored, and what is printed is not compacted a second time.
        json printed;
        // The printed value holds whatever should reach stdout: the reference when the budget is
        // exceeded, or the value itself when no compaction applies. That is why it replaces the
        // value in both cases.
        auto done = output::CompactReferenceIfNeeded(value, settings, stored, &printed);
        if (!done) return std::unexpected(done.error());
        compacted = std::move(printed);
      } else {
        render.Compact = std::move(settings);
      }
    }
    output::RenderStats stats;
    // In this branch render.Compact is still unset, and the expression and the fields are blank,
    // because shouldCompactArtifactGet refuses anything else. The renderer therefore gets no
    // selection that could run over the reference in place of the stored value.
    if (compacted) return output::RenderWithStats(c.OutOrStdout(), *compacted, render, stats);
    // Nothing reads the stored value once printed: a filter takes it over
    // instead of holding it beside its own form of it.
    return output::RenderWithStats(c.OutOrStdout(), std::move(value), render, stats);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newArtifactListCommand() {
  // The default of 20 stands here and in the flag registration below, so both have to change
  // together.
  auto limit = std::make_shared<int>(20);
  auto cmd = cobracmd::NewCommand("list", "List recent compacted result artifacts", {}, cobracmd::ArbitraryArgs());
  cmd->Flags().IntVar(limit.get(), "limit", "", 20, "Maximum artifacts to list");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Idempotent = true;
    c.OutputFields = {{"artifacts", "array", "Metadata of the most recent artifacts, newest first"},
                      {"count", "integer", "Number of artifacts listed"}};
    c.ExitCodes = {{0, "success", "Artifacts listed (an empty list when there are none)"}};
    return c;
  });
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Run = [limit](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto listed = artifact::DefaultStore(cli::CommandContext()).List(*limit);
    if (!listed) return std::unexpected(listed.error());
    // An explicit array makes an empty store print as [] with a count of 0. A default json value
    // would print as null.
    json records = json::array();
    for (const auto& a : *listed) records.push_back(artifact::ToJSON(a));
    json data = json::object();
    data["artifacts"] = std::move(records);
    data["count"] = listed->size();
    return writeSuccessEnvelopeJSONWithMeta(&c, data, nullptr);
  };
  return cmd;
}

// Looks an artifact up by id as get does, but answers with its metadata in the envelope instead of
// the bare value. It uses the same ToJSON form that list puts in its array, so a field added there
// shows up in both commands.
std::unique_ptr<cobracmd::Command> newArtifactStatCommand() {
  auto cmd = cobracmd::NewCommand(
      "stat <artifact_id>", "Show metadata for a compacted result artifact", {}, cobracmd::ExactArgs(1));
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Idempotent = true;
    c.Positionals = {artifactIDArg()};
    c.InputFiles = {artifactIDInput()};
    c.OutputFields = {{"artifact_id", "string", "The artifact's id"},
                      {"bytes", "integer", "Size of the stored value"},
                      {"sha256", "string", "Checksum of the stored value"}};
    c.ExitCodes = {{0, "success", "The artifact's metadata"}};
    for (StaticExitCode e : artifactLookupExits()) c.ExitCodes.push_back(std::move(e));
    return c;
  });
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Run = [](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    auto stat = artifact::DefaultStore(cli::CommandContext()).Stat(args.at(0));
    if (!stat) return std::unexpected(stat.error());
    return writeSuccessEnvelopeJSONWithMeta(&c, artifact::ToJSON(*stat), nullptr);
  };
  return cmd;
}

// Removes expired artifacts unless --all is given. A plain clean and clean --expired take the same
// path, and the expired option matters only for detecting the conflict with --all.
std::unique_ptr<cobracmd::Command> newArtifactCleanCommand() {
  struct CleanOptions {
    bool expired = false;
    bool all = false;
  };
  auto opts = std::make_shared<CleanOptions>();
  auto cmd = cobracmd::NewCommand("clean", "Clean compacted result artifacts", {}, cobracmd::ArbitraryArgs());
  cmd->Flags().BoolVar(&opts->expired, "expired", "", false, "Clean expired artifacts");
  cmd->Flags().BoolVar(&opts->all, "all", "", false, "Clean all artifacts");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Mutating = true;
    c.Idempotent = true;
    c.OutputFields = {{"cleaned", "string", "\"expired\" or \"all\": which artifacts were removed"}};
    c.ExitCodes = {{0, "success", "Artifacts removed"},
                   {30, system::reasons::kInvalidParameterValue, "--expired and --all were both given"}};
    return c;
  });
  registerOutputFlagsWithDefault(*cmd, "json");
  cmd->Run = [opts](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The conflict is refused before the store is opened, so giving both flags removes nothing.
    if (opts->expired && opts->all) {
      return std::unexpected(errors::NewValidation(
          "choose only one of --expired or --all",
          {errors::WithReason(system::reasons::kInvalidParameterValue),
           errors::WithHint("Run either `sellbox artifact clean --expired` or `sellbox artifact clean --all`.")}));
    }
    const artifact::Store store = artifact::DefaultStore(cli::CommandContext());
    if (opts->all) {
      if (auto cleaned = store.CleanAll(); !cleaned) return cleaned;
      return writeSuccessEnvelopeJSONWithMeta(&c, json{{"cleaned", "all"}}, nullptr);
    }
    // Reached with --expired or with no flag at all. The default retention time goes along as the
    // lifetime for the store to judge by, and an error from the store is returned before the
    // envelope is written, so the answer never claims a cleaning that failed.
    if (auto cleaned = store.CleanExpired(artifact::kDefaultTTL); !cleaned) return cleaned;
    return writeSuccessEnvelopeJSONWithMeta(&c, json{{"cleaned", "expired"}}, nullptr);
  };
  return cmd;
}

}  // namespace

// Of the four artifact commands, get alone calls this. The others register just the output flags,
// because their answers are fixed envelopes.
void addArtifactOutputFlags(cobracmd::Command& cmd) {
  registerOutputFlagsWithDefault(cmd, "json");
  cmd.Flags().String("jq", "", "", "jq filter expression");
  cmd.Flags().String("fields", "", "", "Comma-separated field selection");
}

std::expected<void, errors::Error> validateArtifactSelector(const json& value, std::string_view jqExpr,
                                                            bool requireResult, bool requireNonNull) {
  // Without a strict flag the expression is not even parsed here, so a broken one is left for the
  // renderer to report.
  if (!requireResult && !requireNonNull) return {};
  if (Trim(jqExpr).empty()) {
    return std::unexpected(errors::NewValidation(
        "--require-result and --require-non-null require --jq",
        {errors::WithReason(system::reasons::kInvalidParameterValue), errors::WithSubreason("strict_selector_requires_jq"),
         errors::WithHint("Add --jq '<selector>' or remove the strict selector flag.")}));
  }
  auto results = output::ApplyJQ(value, jqExpr);
  if (!results) return std::unexpected(results.error());
  // An empty result list fails under either flag. For {"items": []}, .items[] yields nothing and
  // is refused, while .missing yields one null, which counts as a result and passes
  // --require-result.
  if (results->empty()) {
    return std::unexpected(artifactSelectorError("artifact selector produced no result", "selector_no_match", jqExpr));
  }
  // One null among several results is enough to fail. For {"rows": [1, null]}, .rows[] yields 1
  // and null: --require-result accepts that and --require-non-null refuses it.
  if (requireNonNull) {
    for (const json& r : *results) {
      if (r.is_null()) {
        return std::unexpected(
            artifactSelectorError("artifact selector produced a null result", "selector_null", jqExpr));
      }
    }
  }
  return {};
}

bool shouldCompactArtifactGet(cobracmd::Command* cmd, output::Format format, std::string_view jqExpr,
                              const std::vector<std::string>& fields) {
  if (format != output::Format::JSON && format != output::Format::Raw && format != output::Format::Markdown) {
    return false;
  }
  // A selection is what the caller asked to see, so it is not swapped for a reference. A blank
  // expression counts as none.
  if (!Trim(jqExpr).empty() || !fields.empty()) return false;
  // Only "off" is recognised here. An unknown mode still returns true, so it reaches the
  // compactor, where it can be refused, instead of being silently taken as off.
  return !strutil::EqualFold(Trim(compactOutputMode(cmd)), "off");
}

std::unique_ptr<cobracmd::Command> newArtifactCommand() {
  auto cmd = newCommandGroup("artifact", "Read and clean compacted sellbox result artifacts");
  attachStaticContract(cmd.get(), StaticCommandContract{});
  cmd->AddCommand(newArtifactGetCommand());
  cmd->AddCommand(newArtifactListCommand());
  cmd->AddCommand(newArtifactStatCommand());
  cmd->AddCommand(newArtifactCleanCommand());
  return cmd;
}

}  // namespace sellbox::app
