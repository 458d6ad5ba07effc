/*
 * Pages a read-only catalog command and keeps everything it collected, either in the --output file
 * or as a stored artifact described by a receipt. The flags fill one shared struct that the Run
 * closure passes to runCollectCommand, which resolves the path, refuses mutating tools, reads the
 * parameters and leaves the paging to collectCommandPages. The result is saved before its
 * completeness is judged, so a --require-complete failure can name the place where the partial
 * data lies. The receipt and error builders below take a finished CollectResult and make no calls
 * to the runner.
 */
#include "app/calls/collect_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "app/calls/reasons.hpp"
#include "app/frame/annotations.hpp"
#include "catalogrun/catalog_command.hpp"
#include "app/calls/collect.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_json_input.hpp"
#include "artifact/store.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"
#include "executor/runner.hpp"
#include "ir/command.hpp"
#include "output/compact.hpp"
#include "output/files.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app {
namespace {

using CollectCmdJSON = nlohmann::ordered_json;

// The flag set holds pointers into this struct and the Run closure reads it after parsing, so
// newCollectCommand keeps it in a shared_ptr instead of on its own stack.
struct CollectCommandFlagValues {
  std::string Params;
  std::string ParamsFile;
  CollectOptions Options;
  bool RequireComplete = false;
};

// runCollectCommand refuses at two points, on the tool alone and again with its arguments; one
// builder gives both refusals the same reason, subreason and hint.
errors::Error collectMutatingCommandError() {
  return errors::NewValidation("collect only supports read-only commands",
                               {errors::WithReason(calls::reasons::kInvalidParameterValue), errors::WithSubreason("mutating_command"),
                                errors::WithHint("Run the mutating command directly after explicit confirmation.")});
}

// The checks run from cheap to costly and end before the first page request. After paging, exactly
// one place receives the result: the output file when a path is set, otherwise the artifact store.
cobracmd::Result runCollectCommand(cobracmd::Command& cmd, const std::string& path, const CollectCommandFlagValues& flags,
                            const CollectCatalogLoader& load) {
  const ctx::Context context = cli::CommandContext();
  auto loaded = load(context);
  if (!loaded) return std::unexpected(loaded.error());
  auto resolved = catalogrun::resolveCatalogCommand(loaded->catalog, loaded->runner.get(), path);
  if (!resolved) return std::unexpected(resolved.error());
  // Asked first with an empty value, so a tool that is mutating by itself is refused before its
  // parameters are read. Bad --params on such a command therefore report the mutation, not the
  // parse failure.
  if (ir::IsMutatingCall(resolved->Tool, ir::JSONValue())) return std::unexpected(collectMutatingCommandError());
  // The loaded runner may be null. Path resolution takes it as a raw pointer, but the paging call
  // below dereferences it, so this test has to stay ahead of that call.
  if (!loaded->runner) return std::unexpected(errors::New("collect requires a command runner"));

  // Parameters must form a JSON object: `--params [1]` ends the command here, before any page is
  // requested.
  auto params = readJSONMapArgWithFile(flags.Params, "--params", flags.ParamsFile, "--params-file");
  if (!params) return std::unexpected(params.error());
  // A dispatching tool's write shows in its arguments.
  if (ir::IsMutatingCall(resolved->Tool, *params)) return std::unexpected(collectMutatingCommandError());

  // Only a failed run returns an error here, and then nothing is saved. Stopping at a limit or a
  // target is still a result, marked by SourceComplete and StopReason.
  auto result = collectCommandPages(context, *loaded->runner, *params, flags.Options, resolved->Product,
                                    resolved->Tool);
  if (!result) return std::unexpected(result.error());

  // Each branch in this block returns, so a run with an output path never writes an artifact.
  if (const std::string outputPath = commandOutputPath(&cmd); !outputPath.empty()) {
    if (result->SourceComplete || !flags.RequireComplete) {
      return writeSuccessEnvelopeJSONWithMeta(&cmd, collectResultJSON(*result), nullptr);
    }
    // If the write fails, its error is returned in place of the completeness error, whose action
    // would otherwise point at a file that was not written.
    if (auto written = writeIncompleteCollectOutput(cmd, *result); !written) return written;
    // The condition above has left only an unconsumed source under --require-complete, so passing
    // true here is certain to give a real error.
    return std::unexpected(validateCollectCompleteness(
        true, fmt::format("Read the partial checkpoint in {}.", outputPath), *result));
  }

  // For the argument "ulvo ads list" the entry gets the command "sellbox ulvo ads list", the path
  // "ulvo.ads.list" and the tool "list". The path is taken from the resolved command, not from the
  // text typed.
  artifact::WriteOptions write;
  write.Command = result->Command;
  write.Path = resolved->Path;
  write.Tool = resolved->Tool.CLIName;
  write.TTL = artifact::kDefaultTTL;
  // Stored before completeness is looked at, because both the receipt and the failure's action
  // need the ID that the store returns.
  auto stored = artifact::DefaultStore(cli::CommandContext()).Write(collectResultJSON(*result), write);
  if (!stored) return std::unexpected(stored.error());
  if (result->SourceComplete || !flags.RequireComplete) {
    return writeSuccessEnvelopeJSONWithMeta(&cmd, collectArtifactReceipt(*stored, *result), nullptr);
  }
  return std::unexpected(validateCollectCompleteness(
      true, fmt::format("Run `sellbox artifact get {} --format json` to read the partial checkpoint.", stored->ID),
      *result));
}

}  // namespace

// Looks at the last page only. The emptiness test must precede back(), and the page itself is a
// pointer that may be null; in each of these cases the answer is an empty string.
std::string collectUnrecognizedPageText(const CollectResult& result) {
  if (result.Status != kCollectItemsShapeUnrecognized || result.Pages.empty() || !result.Pages.back()) return {};
  const CollectCmdJSON& page = *result.Pages.back();
  // A page without a `data` key is searched itself, so {"data":{"message":"denied"}} and
  // {"message":"denied"} both yield "denied".
  const CollectCmdJSON* data = page.is_object() && page.contains("data") ? &page["data"] : &page;
  // A page that holds no items often says why in a text (a refusal, a
  // notice): the receipt shows it, not only the artifact.
  if (data->is_string()) return strutil::Trim(data->get<std::string>());
  if (data->is_object()) {
    // The order is the precedence, and blank texts are passed over: {"message":" ","msg":"denied"}
    // yields "denied". The is_string test has to come before get_ref, which throws on a value of
    // another type.
    for (const char* key : {"message", "errorMsg", "msg", "error"}) {
      auto it = data->find(key);
      if (it != data->end() && it->is_string() && !strutil::Blank(it->get_ref<const std::string&>())) {
        return strutil::Trim(it->get<std::string>());
      }
    }
  }
  return {};
}

// Starts from the store's own reference fields and adds what the collection knows. Status, page
// message, claim scope and resume are left out when they have no value, while the other keys are
// present in each receipt.
CollectCmdJSON collectArtifactReceipt(const artifact::StoredArtifact& stored, const CollectResult& result) {
  CollectCmdJSON receipt = output::ArtifactReferenceFields(stored);
  // Setting a string key on an array or scalar throws, so anything but an object is replaced by an
  // empty one before the first assignment.
  if (!receipt.is_object()) receipt = CollectCmdJSON::object();
  receipt["materialization_reason"] = "collect_policy";
  receipt["count"] = result.Items.size();
  // Names come from the first item alone: {"id":1} followed by {"id":2,"name":"x"} gives ["id"].
  // The tests run in this order because front() needs a non-empty list and its pointer may be
  // null.
  if (result.Items.empty() || !result.Items.front() || !result.Items.front()->is_object()) {
    receipt["fields"] = nullptr;
  } else {
    CollectCmdJSON fields = CollectCmdJSON::array();
    for (const auto& [key, value] : result.Items.front()->items()) fields.push_back(key);
    receipt["fields"] = std::move(fields);
  }
  receipt["pages"] = result.PagesFetched;
  receipt["source_complete"] = result.SourceComplete;
  receipt["task_complete"] = result.TaskComplete;
  if (!result.Status.empty()) receipt["status"] = result.Status;
  if (std::string said = collectUnrecognizedPageText(result); !said.empty()) receipt["page_message"] = std::move(said);
  receipt["stop_reason"] = result.StopReason;
  if (!result.ClaimScope.empty()) receipt["claim_scope"] = result.ClaimScope;
  if (result.Resume) receipt["resume"] = *result.Resume;
  receipt["next_action"] =
      fmt::format("Use `sellbox artifact get {} --jq '<expr>' --format json` to read collected data.", stored.ID);
  return receipt;
}

// Called when runCollectCommand is about to return an error but the user still gets the pages read
// so far. The path is checked first, and the checked path, not the raw one, is written to.
std::expected<void, errors::Error> writeIncompleteCollectOutput(cobracmd::Command& cmd, const CollectResult& result) {
  const std::string raw = rawCommandOutputPath(&cmd);
  // The same path rules as every other --output write.
  auto path = validate::SafeOutputPathForFlag(raw, "--output");
  if (!path) return std::unexpected(path.error());
  CollectCmdJSON envelope = CollectCmdJSON::object();
  // The file reports success although the command then fails: the data is a valid result, and its
  // own stop_reason shows that it is partial.
  envelope["success"] = true;
  envelope["data"] = collectResultJSON(result);
  envelope["meta"] = commandEnvelopeMeta(&cmd);
  if (auto written = output::WriteJSONFile(*path, envelope); !written) return std::unexpected(written.error());
  // Set only after the write has succeeded. Once it is set, commandOutputPath returns an empty
  // path for this command, so the error output cannot replace the file just written.
  cmd.Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  return {};
}

errors::Error validateCollectCompleteness(bool requireComplete, std::string_view action, const CollectResult& result) {
  // A default Error tests as false, which callers read as no error. TaskComplete plays no part: a
  // run that met its target still fails here if the source has more.
  if (!requireComplete || result.SourceComplete) return {};
  errors::Options options{
      errors::WithReason(calls::reasons::kPaginationIncomplete), errors::WithSubreason(result.StopReason),
      errors::WithHint("Increase --max-pages/--max-items or continue from the returned resume checkpoint.")};
  // "  next  " becomes the single action "next", and a blank action adds none. The view is copied
  // into a string because the options must own their text.
  if (std::string_view trimmed = strutil::TrimSpace(action); !trimmed.empty()) {
    options.push_back(errors::WithActions({std::string(trimmed)}));
  }
  return errors::NewValidation(fmt::format("collection is incomplete: {}", result.StopReason), options);
}

namespace {

// The receipt's keys are listed here by hand, so a key added to or renamed in
// collectArtifactReceipt needs the same change in OutputFields.
StaticCommandContract collectContract() {
  StaticCommandContract c;
  c.Positionals = {{"command.path", "string", "Read-only catalog command to page, dotted or as words", true, {}}};
  // A read-only tool of the seed catalog, so the example runs as written.
  c.Samples["command.path"] = "ulvo.trade.list-trade-list-mcp";
  c.InputFiles = {{"params-file", "json",
                   "The parameters of the collected command the agent writes, as one JSON object: the names and types "
                   "that command's input_schema in sellbox schema lists (the page number is set by collect)",
                   staticInputSchema(R"({"type":"object","example":{"limit":20}})"), ""}};
  c.OutputFields = {{"artifact_id", "string", "Artifact holding every page and the unique items"},
                    {"count", "integer", "Number of unique items collected"},
                    {"pages", "integer", "Number of pages fetched"},
                    {"fields", "array", "Key names of the first item; null when none was collected"},
                    {"source_complete", "boolean", "Whether the business source was fully consumed"},
                    {"task_complete", "boolean", "Whether the requested collection task is complete"},
                    {"stop_reason", "string", "Why paging stopped"},
                    {"resume", "object", "Checkpoint to continue from, when paging stopped early"},
                    {"next_action", "string", "How to read the collected data"},
                    {"status", "string", "items_shape_unrecognized when no item list was found in a page"},
                    {"page_message", "string",
                     "With items_shape_unrecognized: what that page said instead (a refusal or notice), when it said it "
                     "in a text"},
                    {"claim_scope", "string", "The bounded claim given with --claim-scope"},
                    {"materialization_reason", "string", "Why the result was stored: collect_policy"},
                    {"result_kind", "string", "artifact_reference: the data is in the artifact"},
                    {"receipt_version", "integer", "Version of this receipt's shape"},
                    {"inline_complete", "boolean", "Always false: the receipt holds no items"},
                    {"materialized_complete", "boolean", "Whether the artifact holds the whole result"},
                    {"bytes", "integer", "Size of the artifact in bytes"},
                    {"sha256", "string", "SHA-256 of the artifact's content"},
                    {"expires_at", "string", "When the artifact expires (RFC 3339)"}};
  // Several rows share exit code 30 and are told apart by their reason, so a new failure with that
  // code needs a row with its own reason.
  c.ExitCodes = {{0, "success", "Collection stored; see source_complete and stop_reason"},
                 gatewayTokenMissingExit(),
                 {70, calls::reasons::kCliUnclassifiedError, "The command path is not in the catalog"},
                 {30, calls::reasons::kInvalidParameterValue, "Mutating command, unreadable parameters or invalid paging options"},
                 {30, calls::reasons::kInvalidArgumentCount, "Exactly one command path is required"},
                 {30, calls::reasons::kPaginationIncomplete, "With --require-complete: the source was not fully consumed (kept)"}};
  return c;
}

}  // namespace

// Builds the command without loading anything: the catalog is fetched by the loader when the
// command runs, after the flags have been parsed.
std::unique_ptr<cobracmd::Command> newCollectCommand(std::shared_ptr<cache::Store> store, GlobalFlags& flags,
                                                     std::shared_ptr<executor::Runner> runner,
                                                     CollectCommandDeps deps) {
  auto cmd = cobracmd::NewCommand(
      "collect <command.path>", "Collect paginated read-only command results into an artifact", {},
      cobracmd::ExactArgs(1));
  // Its flags steer what is read: a mistyped limit is refused, not dropped.
  refuseUnknownFlags(attachStaticContract(cmd.get(), collectContract));

  // Must exist before the flags are bound, since each binding stores a pointer into it. The Run
  // closure's copy keeps it alive after this function returns.
  auto values = std::make_shared<CollectCommandFlagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&values->Params, "params", "", "", "JSON object or @file with command parameters");
  f.StringVar(&values->ParamsFile, "params-file", "", "", "JSON object file with command parameters");
  (void)describeInputFileFlag(*cmd, "params-file", "JSON");
  f.IntVar(&values->Options.MaxPages, "max-pages", "", kCollectDefaultMaxPages, "Maximum pages to fetch");
  f.IntVar(&values->Options.MaxItems, "max-items", "", kCollectDefaultMaxItems, "Maximum items to collect");
  f.StringVar(&values->Options.DedupeBy, "dedupe-by", "", "", "Item field used to deduplicate results");
  f.StringVar(&values->Options.PagePath, "page-path", "", "",
              "Nested request path for the page number (for example requestPage.pageIndex)");
  f.StringVar(&values->Options.ItemsPath, "items-path", "", "",
              "Nested response path for items (for example data.items)");
  // Zero means no target: paging then ends at the source's end or at one of the limits.
  f.IntVar(&values->Options.TargetItems, "target-items", "", 0,
           "Stop successfully after collecting this many unique items");
  f.StringVar(&values->Options.ClaimScope, "claim-scope", "", "", "Bounded claim supported when --target-items is reached");
  f.BoolVar(&values->RequireComplete, "require-complete", "", false, "Fail unless the business source is fully consumed");
  registerOutputFlagsWithDefault(*cmd, "json");

  CollectCatalogLoader load = std::move(deps.loadCatalog);
  if (!load) {
    // The store and runner are kept alive by the closure's shared pointers, but the flags only by
    // a raw pointer; this is why they must outlive the command.
    GlobalFlags* g = &flags;
    load = [store, g, runner](const ctx::Context& context) {
      return loadCatalogFromBackendWithBootstrap(context, store.get(), *g, runner, discovery::bootstrapCatalog);
    };
  }
  // args.front() relies on ExactArgs(1), which turns away an empty argument list before Run is
  // entered.
  cmd->Run = [values, load](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    return runCollectCommand(c, args.front(), *values, load);
  };
  return cmd;
}

}  // namespace sellbox::app
