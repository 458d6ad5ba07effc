/*
 * Builds the product-edit command group and its validate-params subcommand, including the flags,
 * the help text and the contract that describes inputs and outputs. When the subcommand runs, it
 * checks the edit type, reads the params and the optional context, passes both to the validator
 * and writes the verdict. The parsed flags live in one shared struct that both the flag set and
 * the run callback refer to. Cleanup of the params file is the last step and depends on the
 * verdict having been written.
 */
#include "app/productedit/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/commands/version.hpp"
#include "app/productedit/edit_validator.hpp"
#include "app/productedit/reasons.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"

namespace sellbox::app::productedit {
namespace {

using cobracmd::Command;

// Filled by the parser through the pointers bound in newProductEditValidateParamsCommand, and read
// when the command runs.
struct ValidateParamsFlags {
  std::string Type;
  std::string JSON;
  std::string JSONFile;
  std::string File;
  std::string Context;
  std::string ContextFile;
};

// Params that break a rule do not make the command fail: the verdict is written as a success
// envelope and the caller has to look at its content. An error is returned for a wrong --type,
// unreadable input or a failed write.
cobracmd::Result runValidateParams(Command& cmd, const ValidateParamsFlags& flags) {
  // Checked before any input is read, so a mistyped --type leaves the files untouched.
  if (!allowedFields().contains(flags.Type)) {
    return std::unexpected(errors::NewValidation("--type is invalid", {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  // The three arguments are all strings, so the compiler won't notice a swap: the order is inline
  // text, --file, then --json-file.
  StaticJSONMapResult params = readProductEditJSONWithCleanup(flags.JSON, flags.File, flags.JSONFile);
  if (params.Err) return std::unexpected(params.Err);

  StaticJSONInputRequest contextRequest;
  contextRequest.InlineJSON = flags.Context;
  contextRequest.InlineFlag = "--context";
  contextRequest.JSONFilePath = flags.ContextFile;
  contextRequest.JSONFileFlag = "--context-file";
  contextRequest.AllowNull = true;
  SELLBOX_ASSIGN_OR_RETURN(Json context, readStaticJSONMapOrEmpty(contextRequest));

  // An absent object becomes {}, so the validator gets an object to work on and can report what is
  // missing from it.
  Json object = params.Object ? std::move(*params.Object) : Json::object();
  const ValidationResult result =
      validateProductEditParams(flags.Type, std::move(object), std::move(context));
  // A failed write returns here and skips the cleanup below, as do the earlier error returns, so
  // the params file is still there for another try.
  SELLBOX_TRY(writeSuccessEnvelopeJSONWithMeta(&cmd, resultJSON(result), nullptr));
  // Only after the verdict is out: the file is gone once the agent has it.
  cleanupStaticJSONFileForCommand(cmd, params.CleanupPath, params.Cleanup, {commandOutputPath(&cmd)});
  return {};
}

}  // namespace

StaticJSONMapResult readProductEditJSONWithCleanup(std::string_view inlineJSON, std::string_view filePath,
                                                   std::string_view jsonFilePath) {
  StaticJSONInputRequest req;
  req.InlineJSON = std::string(inlineJSON);
  req.InlineFlag = "--json";
  req.LegacyFilePath = std::string(filePath);
  req.LegacyFileFlag = "--file";
  req.JSONFilePath = std::string(jsonFilePath);
  req.JSONFileFlag = "--json-file";
  req.Required = true;
  req.MissingMessage = "provide --json-file, --file, or --json";
  req.InlineFirst = true;
  req.AllowNull = true;
  return readStaticJSONMapWithCleanup(req);
}

std::unique_ptr<Command> newProductEditValidateParamsCommand() {
  auto cmd = cobracmd::NewCommand("validate-params", "Validate product edit params");
  cmd->Example =
      "  sellbox workflow product-edit validate-params --type basicInfo --json-file params.json\n"
      "  sellbox workflow product-edit validate-params --type basicInfo --json-file params.json --context-file "
      "context.json --format json";
  // The flag set stores raw pointers into this struct. The Run callback holds a copy of the shared
  // pointer, which keeps the struct alive after this function returns.
  auto flags = std::make_shared<ValidateParamsFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->Type, "type", "", "", "Edit type");
  // The default is empty and the flag is not marked as required here; runValidateParams does the
  // checking.
  f.StringVar(&flags->JSON, "json", "", "", "Params JSON string");
  f.StringVar(&flags->JSONFile, "json-file", "", "", "Params JSON file (preferred for Windows)");
  addStaticJSONFileKeepFlag(*cmd);
  f.StringVar(&flags->File, "file", "", "", "Params JSON file");
  f.StringVar(&flags->Context, "context", "", "", "Context JSON string");
  f.StringVar(&flags->ContextFile, "context-file", "", "", "Context JSON file");
  for (const char* flag : {"json-file", "file", "context-file"}) (void)describeInputFileFlag(*cmd, flag, "JSON");
  registerOutputFlagsWithDefault(*cmd, "json");
  StaticCommandContract contract;
  // Both flags take the same params object, so they share one description and schema. The schema
  // requires just productId, because the other fields depend on --type.
  for (const char* flag : {"json-file", "file"}) {
    contract.InputFiles.push_back(
        {flag, "json",
         "The edit parameters the agent writes for --type: one JSON object of that type's fields (basicInfo: "
         "productId, productTitle, productKeywords, attr, images; trade, fulfillment, detail and the other types "
         "their own fields, productId always)",
         staticInputSchema(R"({"type":"object","required":["productId"],"properties":{
  "productId":{"type":["string","integer"]},"productTitle":{"type":"string"},"productKeywords":{"type":"string"},
  "attr":{"type":"array"},"images":{"type":"array"}},
  "example":{"productId":"1601796199222","productTitle":"Stainless steel water bottle 500ml",
             "productKeywords":"water bottle, steel bottle"}})"),
         ""});
  }
  // This schema has no required list: the context is optional, and so is each fact in it.
  contract.InputFiles.push_back(
      {"context-file", "json",
       "Optional facts about the product as it is now, which some checks need: imageCount (how many images it has) and "
       "whether it already has pkgWeight, pkgLength, pkgWidth and pkgHeight",
       staticInputSchema(R"({"type":"object","properties":{"imageCount":{"type":"integer"},
  "pkgWeight":{"type":"boolean"},"pkgLength":{"type":"boolean"},"pkgWidth":{"type":"boolean"},
  "pkgHeight":{"type":"boolean"}},
  "example":{"imageCount":4,"pkgWeight":true,"pkgLength":true,"pkgWidth":true,"pkgHeight":true}})"),
       ""});
  contract.Idempotent = true;
  // Covers the case that Required guards in readProductEditJSONWithCleanup. The flag names appear
  // in both messages, so change them together.
  contract.ExitCodes = {{33, reasons::kMissingRequiredParameter, "No params were given: pass --json-file, --file or --json"}};
  // Describes the object that resultJSON builds for the envelope; a field added there should be
  // listed here too.
  contract.OutputFields = {{"valid", "boolean", "Whether the params pass"},
                           {"errors", "array", "Why they do not"},
                           {"warnings", "array", "What to look at"},
                           {"fixes", "array", "Corrections it made"},
                           {"fixedData", "object", "The corrected params, when it made corrections"}};
  attachStaticContract(cmd.get(), contract);
  cmd->Run = [flags](Command& c, const cobracmd::Args&) -> cobracmd::Result { return runValidateParams(c, *flags); };
  return cmd;
}

// The group inputs go unused because validation is local and needs nothing from them.
std::unique_ptr<Command> newProductEditWorkflowCommand(const WorkflowGroupInputs&) {
  auto group = newCommandGroup("product-edit", "Product edit local validation helpers");
  attachStaticContract(group.get(), StaticCommandContract{});
  group->AddCommand(newProductEditValidateParamsCommand());
  return group;
}

}  // namespace sellbox::app::productedit
