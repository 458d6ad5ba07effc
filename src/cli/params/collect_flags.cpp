/*
 * Merges the possible parameter sources of one tool command into a single JSON object.
 * Combinations with an input artifact are refused first, while nothing has been consumed; then the
 * parameter file fills the map, changed flags are laid over or under it depending on the kind of
 * file, and standard input is read only if the map is still untouched. Artifact binding, alias
 * normalisation and defaults follow in that order, each working on the result of the step before.
 * Any error ends the collection and no partial map is returned.
 */
#include "cli/params/collect_flags.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/params/artifact_input.hpp"
#include "cli/params/semantic_flags.hpp"
#include "cli/compat/compat_prepare.hpp"
#include "cli/shared/flag_plan.hpp"
#include "cli/params/normalize.hpp"
#include "cli/params/param_flags.hpp"
#include "cli/params/params_file.hpp"
#include "cli/params/stdin_params.hpp"
#include "cli/shared/reasons.hpp"
#include "cli/shared/annotations.hpp"
#include "cli/params/value_forms.hpp"
#include "overlay/metadata.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

using json = nlohmann::ordered_json;

namespace {

// Rebuilds just enough of a product for the metadata lookup from the command's annotations. The
// product command is the first path segment: "ulvo.product.list" gives "ulvo", and a path without
// a dot is used whole, since find then returns npos.
overlay::ResolvedCommandMetadata metadataForCommand(const cobracmd::Command& cmd, const ir::Tool& tool) {
  ir::Product product;
  product.ID = cmd.Annotation(kAnnotationDynamicProduct);
  const std::string path = cmd.Annotation(kAnnotationDynamicPath);
  product.Command = path.substr(0, path.find('.'));
  return overlay::ResolveCommandMetadata(product, tool);
}

// The value of the one changed flag of a property, read by its flag type.
std::expected<json, errors::Error> flagValue(const cobracmd::Flag& flag, const std::string& name,
                                             const ir::Property& prop, const ir::FlagHint& hint,
                                             InputResolver& resolver) {
  const std::string text = flag.value ? flag.value->String() : std::string();
  const std::string kind = normalizedFlagTypeForProperty(prop);
  // The flag has parsed its text already; the value is the one a spec
  // step giving the same text would send.
  if (kind == "number" || kind == "boolean" || kind == "integer" || kind == "long") {
    return CoerceParamValue(name, json(text), kValueSourceFlag, prop, hint);
  }
  // Other types go through the resolver, which understands special forms: --keyword @null yields a
  // JSON null and not the text. The dashed flag name is passed along with the parameter name.
  auto value = resolver.ResolveTyped(name, text, prop, "--" + flag.Name);
  if (!value) return std::unexpected(value.error());
  return applyStringFlagTransform(*value, hint, prop);
}

// Turns page-size and pageSize into "--page-size, --pageSize" for the conflict message.
std::string dashedList(const std::vector<std::string>& names) {
  std::vector<std::string> dashed;
  for (const auto& n : names) dashed.push_back("--" + n);
  return strutil::Join(dashed, ", ");
}

}  // namespace

std::expected<CollectedFlags, errors::Error> collectFlags(const ctx::Context& context, cobracmd::Command* cmd,
                                                         const ir::Tool& tool) {
  json params = json::object();
  const ParamsFileSelection selection = selectedParamsFile(cmd);
  // Without a schema no key could be matched, so standard input is not even looked at and the
  // result is an empty object. A selected file is an error here because its content would
  // otherwise be dropped silently.
  if (!cmd || !tool.InputSchema) {
    if (!selection.Selected) return CollectedFlags{params, "", false};
    return std::unexpected(paramsFileValidationError(
        "--json-file/--params-file requires an input schema for this command", "params_file_schema_missing",
        "Run `sellbox schema <command.path> --format json` and use --json-file only with commands that declare "
        "inputSchema.",
        {}));
  }
  const FlagHintIndex hints = indexFlagHints(tool);

  // These checks run before the file and standard input are read for values. The stdin probe puts
  // back what it reads, so later readers are unaffected.
  const bool artifact_input = semanticLocalFlagChanged(cmd, "input-artifact");
  if (artifact_input) {
    if (selection.Selected) {
      return std::unexpected(
          artifactInputConflict("--input-artifact cannot be combined with --json-file or --params-file"));
    }
    if (artifactInputStdinHasData(cmd)) {
      return std::unexpected(artifactInputConflict("--input-artifact cannot be combined with stdin JSON parameters"));
    }
    // Only the target parameter is closed to flags. Others, such as the session or account the
    // artifact is checked against, may still be given as flags.
    if (auto spec = activeArtifactInputForCommand(tool);
        spec && !changedBusinessParamFlagNames(cmd, spec->Parameter).empty()) {
      return std::unexpected(artifactInputConflict(fmt::format(
          "--input-artifact conflicts with the explicit target parameter {}", strutil::Quote(spec->Parameter))));
    }
  }

  auto file = collectParamsFile(cmd, hints, tool);
  if (!file) return std::unexpected(file.error());
  CollectedFlags result;
  result.CleanupPath = file->CleanupPath;
  if (const cobracmd::Flag* keep = cmd->Flags().Lookup("keep-json-file"); keep && keep->value) {
    result.KeepJSONFile = keep->value->String() == "true";
  }
  if (file->Params && file->Params->is_object()) {
    for (const auto& [key, value] : file->Params->items()) params[key] = value;
  }
  // True when file values take precedence: with {"limit":9} in the file and --limit 5, the result
  // is 9 if true and 5 if false.
  const bool json_file_wins = file->FileValuesWin;

  std::istream* input = commandInputReader(cmd);
  InputResolver resolver = input ? InputResolver(input) : InputResolver();
  const overlay::ResolvedCommandMetadata metadata = metadataForCommand(*cmd, tool);

  bool flag_supplied = false;
  // Sorted names make the first reported error, and the order of keys added here, independent of
  // the command line.
  for (const auto& name : sortedToolPropertyNames(tool)) {
    // Counted before the precedence test below, so two forms of one parameter are an error even if
    // the file's value would win.
    const std::vector<std::string> changed = changedBusinessParamFlagNames(cmd, name);
    if (changed.size() > 1) {
      return std::unexpected(errors::NewValidation(
          fmt::format("parameter {} was provided by multiple flags: {}", strutil::Quote(name), dashedList(changed)),
          {errors::WithReason(reasons::kConflictingParameterAliases),
           errors::WithHint("Pass exactly one flag form for each business parameter.")}));
    }
    if (changed.empty() || (json_file_wins && params.contains(name))) continue;
    const cobracmd::Flag* flag = cmd->Flags().Lookup(changed.front());
    if (!flag) continue;
    const ir::Property& prop = tool.InputSchema->Properties.at(name);
    auto value = flagValue(*flag, name, prop, flagHintFor(hints, name), resolver);
    if (!value) return std::unexpected(value.error());
    params[name] = std::move(*value);
    flag_supplied = true;
  }

  // A selected file closes standard input even when it holds only {}, and so does a flag whose
  // value is null, because its key is already in the map.
  if (params.empty() && !flag_supplied && !selection.Selected && !artifact_input) {
    auto stdin_params = collectStdinParams(cmd, hints, tool);
    if (!stdin_params) return std::unexpected(stdin_params.error());
    if (*stdin_params && (*stdin_params)->is_object()) {
      for (const auto& [key, value] : (*stdin_params)->items()) params[key] = value;
    }
  }

  // Runs after the flags are merged because binding reads its context parameters from this map. It
  // leaves the map alone when --input-artifact was not set.
  if (auto bound = bindDeclaredArtifactInput(context, cmd, &params, tool); !bound) return std::unexpected(bound.error());
  auto normalized = normalizeCompatibilityInput(std::move(params), tool);
  if (!normalized) return std::unexpected(normalized.error());
  params = std::move(*normalized);
  // Keeps the header's promise that Params is an object whatever normalisation returned.
  if (!params.is_object()) params = json::object();

  // Comes last so that defaults see every supplied value; a lone {"keyword":"piped"} can thus
  // still gain a limit.
  applyToolCallDefaults(cmd->Annotation(kAnnotationDynamicProduct), metadata.LimitParam, &params, tool);
  result.Params = std::move(params);
  return result;
}

}  // namespace sellbox::cli
