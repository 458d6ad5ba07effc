// `ulvo storefront`: the local storefront commands, attached to the
// catalog's groups when it has them and to fallback groups otherwise.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "app/frame/annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "app/publishflow/commands.hpp"
#include "app/publishflow/reasons.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "compat/command_path.hpp"
#include "execpipeline/material/material_collector.hpp"
#include "strutil/url.hpp"

namespace sellbox::app::publishflow {
namespace {

using Json = nlohmann::ordered_json;

Command& ensureGroup(Command& parent, const std::string& name, const std::string& shortDesc) {
  if (Command* existing = compat::findCommandByName(&parent, name)) return *existing;
  auto group = newCommandGroup(name, shortDesc);
  group->Annotations[std::string(kDynamicBootstrapFallback)] = "true";
  return parent.AddCommand(std::move(group));
}

}  // namespace

// Flag values go into a shared struct, and Run checks them before it hands them to the collect
// flow. Unlike the stage of the same name in the publishflow group, this command registers no
// batch flags, which is why its contract describes single runs.
std::unique_ptr<Command> newMaterialCollectCommand() {
  auto cmd = newStageCommand(
      "material-collect", "Initialize website project materials (local pipeline)",
      "Creates the output directory, fetches the company information through sellbox's own gateway call and "
      "turns the seller's history data into Markdown files, without running any script. All Markdown files are "
      "written directly into the --output_dir directory.");
  struct FlagValues {
    std::string language, historyURL, outputDir;
  };
  // The flags keep pointers into this struct, and the copy of the pointer held by Run keeps it
  // alive once this function has returned.
  auto v = std::make_shared<FlagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->language, "language", "", "en_US", "Language code");
  f.StringVar(&v->historyURL, "history_url", "", "", "History data URL (optional)");
  f.StringVar(&v->outputDir, "output_dir", "", "",
              "Output directory — write all markdown files directly into this path");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Mutating = true;
    // Run makes the same demand itself, so if this flag ever becomes optional, both places have to
    // change.
    c.RequiredFlags["output_dir"] = true;
    c.Samples["output_dir"] = "./material";
    c.OutputFields = pipelineStageOutputFields({{"output_dir", "string", "Where the Markdown files were written"},
                                                {"website_dir", "string", "The website project directory"},
                                                {"agent_hints", "string", "What the agent does with the files next"},
                                                {"next_actions", "array", "The commands to run next"}},
                                               PipelineStageRuns::Single);
    return c;
  });
  cmd->Run = [v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    if (v->outputDir.empty()) {
      return std::unexpected(
          errors::NewValidation("--output_dir is required", {errors::WithReason(reasons::kMissingRequiredParameter)}));
    }
    // The address is downloaded by a step whose failures only warn, so one
    // that cannot be an address is refused here, before anything is made.
    if (!v->historyURL.empty() && !strutil::IsWebURL(v->historyURL)) {
      return std::unexpected(errors::NewValidation(
          fmt::format("--history_url is not an http(s) address: {}", strutil::URLForDisplay(v->historyURL)),
          {errors::WithReason(reasons::kInvalidParameterValue),
           errors::WithHint("Pass the http:// or https:// address of the history data (or leave --history_url out "
                            "to fetch the company information), then rerun material-collect.")}));
    }
    Json params = {{"output_dir", v->outputDir}, {"language", v->language}};
    // The key is added only when an address was given, so the flow can tell "no history" by its
    // absence and never sees an empty string.
    if (!v->historyURL.empty()) params["history_url"] = v->historyURL;
    return runPipelineFlowOr(c, execpipeline::materialCollectFlow(), params, Json{{"output_dir", v->outputDir}});
  };
  return cmd;
}

// Groups are looked up at the moment of the call, so a catalog has to be attached to the root
// beforehand; otherwise fallback groups are made in its place. The collector is added without a
// check for an earlier one, so this is meant to run once per tree.
void injectLocalPipelineCommands(Command& root, const std::function<void(Command&)>& attachSiteCommands) {
  Command& ulvo = ensureGroup(root, "ulvo", "ULVO (Veltrix.com) operations");
  Command& storefront = ensureGroup(ulvo, "storefront", "Storefront website operations");
  storefront.AddCommand(newMaterialCollectCommand());
  // Comes after the collector because the callback may rely on finding it in the group. An empty
  // function is allowed and means there are no site commands.
  if (attachSiteCommands) attachSiteCommands(storefront);
}

}  // namespace sellbox::app::publishflow
