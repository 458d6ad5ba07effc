/*
 * Turns one catalog tool into a command object: newToolCommand fills in names, help, example and
 * run handler, then the helpers add annotations and flags. The order of the flag steps decides who
 * owns a name. Local flags such as --format come first, then one flag per input property with its
 * aliases, then flow flags and compatibility no-ops, and these later steps skip a name that is
 * already registered. Property flags are tied to their wire name through markBusinessParamFlag, so
 * a flag that merely shares a property's name can be told apart from the property's own flag.
 */
#include "cli/tool_command.hpp"

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/params/semantic_flags.hpp"
#include "cli/compat/compat_intent.hpp"
#include "cli/examples.hpp"
#include "cli/shared/flag_plan.hpp"
#include "cli/params/normalize.hpp"
#include "cli/params/param_flags.hpp"
#include "cli/params/value_forms.hpp"
#include "cli/shared/surface_names.hpp"
#include "cli/tool_run.hpp"
#include "ir/codec.hpp"
#include "ir/command.hpp"
#include "mcp2cli/call_args.hpp"
#include "overlay/metadata.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

// The whole text has to be one number in range. "20" gives 20, while "", "20x", " 20" and an
// overflowing value give 0, since from_chars skips no blanks and reports where it stopped.
template <class T>
T parseNumberOrZero(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return T{};
  return value;
}

// Annotation values are all strings, so flags become "true" or "false" and lists become JSON text.
void setToolAnnotations(cobracmd::Command& cmd, const ir::Product& product, const ir::Tool& tool,
                        const std::string& path, const overlay::ResolvedCommandMetadata& metadata) {
  auto& a = cmd.Annotations;
  a[std::string(kAnnotationDynamicCommand)] = "true";
  a[std::string(kAnnotationDynamicPath)] = path;
  a[std::string(kAnnotationDynamicString)] = surfaceCommandString(product, tool);
  a[std::string(kAnnotationDynamicSourceKind)] = metadata.SourceKind;
  a[std::string(kAnnotationDynamicProduct)] = product.ID;
  a[std::string(kAnnotationDynamicTool)] = surfaceToolName(tool);
  // No call exists yet, so the tool is judged with a default-constructed value in place of the
  // arguments.
  a[std::string(kAnnotationDynamicMutating)] = boolText(ir::IsMutatingCall(tool, ir::JSONValue()));
  a[std::string(kAnnotationDynamicPaginated)] = boolText(metadata.Paginated);
  a[std::string(kAnnotationDynamicIdempotent)] = boolText(metadata.Idempotent);
  a[std::string(kAnnotationDynamicRouteDomain)] = routeDomainForProduct(product);
  // Written only when the tool has a compatibility verdict, so an absent key means "not stated"
  // and differs from "false".
  if (auto idempotent = ir::CompatibilityIdempotency(tool)) {
    a[std::string(kAnnotationCompatibilityIdempotent)] = boolText(*idempotent);
  }
  a[std::string(kAnnotationCompatibilityRPCName)] = strutil::Trim(tool.RPCName);
  a[std::string(kAnnotationCompatibilityServiceIdentity)] = compatibilityServiceIdentity(product);
  // Kept as the catalog spells it, blanks included, unlike the RPC name and action version, which
  // are trimmed.
  a[std::string(kAnnotationCompatibilityServiceName)] = product.ServiceName;
  a[std::string(kAnnotationCompatibilityActionVersion)] = strutil::Trim(tool.ActionVersion);
  if (tool.Compatibility && !tool.Compatibility->LegacyPaths.empty()) {
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    for (const auto& legacy : tool.Compatibility->LegacyPaths) paths.push_back(ir::ToJSON(legacy));
    try {
      a[std::string(kAnnotationCompatibilityLegacyPaths)] = paths.dump();
    } catch (const nlohmann::json::exception&) {
      // Text that is not valid UTF-8 cannot be encoded; the annotation is left out.
    }
  }
}

// Has to run before registerParameterFlags: a property called "format" or "output" then finds the
// name taken and cannot replace the local flag. The shorthands f, o and, where --yes exists, y are
// claimed here too.
void registerLocalFlags(cobracmd::FlagSet& flags, const ir::Tool& tool,
                        const overlay::ResolvedCommandMetadata& metadata) {
  // An unset SupportsDryRun counts as false, so the flag appears only on an explicit true.
  if (tool.SupportsDryRun.value_or(false)) flags.Bool("dry-run", "", false, "Preview without executing");
  if (metadata.RequiresYes || ir::MayWrite(tool)) flags.Bool("yes", "y", false, "Skip confirmations");
  flags.String("format", "f", "auto", "Output format: auto/json/table/raw/markdown");
  if (toolHasTimeProfile(tool)) {
    flags.String("time", "", "", "Business time preset: today/yesterday/last-7d/last-30d").Hidden = true;
  }
  flags.String("jq", "", "", "jq filter expression");
  flags.String("fields", "", "", "Comma-separated field selection");
  flags.String("output", "o", "", "Write output to file");
  flags.String("json-file", "", "", "Read business parameters from a JSON object file")
      .Annotations.emplace_back(kFlagReadsFile);
  flags.String("params-file", "",
               "", "Read business parameters from a JSON object file (legacy-compatible entry; CLI business flags "
                   "override file values)")
      .Annotations.emplace_back(kFlagReadsFile);
  flags.Bool("keep-json-file", "", false, "Keep temp parameter JSON files after successful parse").Hidden = true;
}

// One parameter flag of the property's flag type, the default read from text
// (an unreadable number counts as 0).
void registerParamFlag(cobracmd::Command& cmd, const std::string& kind, const std::string& name,
                       const std::string& shorthand, const std::string& default_text, const std::string& usage) {
  cobracmd::FlagSet& flags = cmd.Flags();
  if (kind == "long") {
    flags.Int64(name, shorthand, parseNumberOrZero<std::int64_t>(default_text), usage);
  } else if (kind == "number") {
    flags.Float64(name, shorthand, parseNumberOrZero<double>(default_text), usage);
  } else if (kind == "boolean") {
    // Only the word "true" turns the default on, in any letter case and with outer blanks ignored:
    // " TRUE " gives true, "yes" gives false.
    flags.Bool(name, shorthand, strutil::EqualFold(strutil::TrimView(default_text), "true"), usage);
  } else if (kind == "integer") {
    // 64 bits: timestamps in milliseconds and ids do not fit a 32-bit int.
    flags.Int64(name, shorthand, parseNumberOrZero<std::int64_t>(default_text), usage);
  } else {
    // "@file" reads the value from a file.
    flags.String(name, shorthand, default_text, usage).Annotations.emplace_back(kFlagReadsAtFile);
    // Arrays and objects also arrive here as string flags, but only the "string" kind gets the
    // empty-value sentinel.
    if (kind == "string") enableStringFlagEmptySentinel(&cmd, name);
  }
}

// Picks the default in order of strength: a non-empty environment variable named by the hint, then
// the hint's own default, then the tool's default limit if this is the limit parameter. The
// environment is read while the command is built, so a later change to the variable does not reach
// the flag.
std::string defaultTextFor(const std::string& name, const ir::FlagHint& hint, const ir::Tool& tool,
                           const overlay::ResolvedCommandMetadata& metadata) {
  std::string text = hint.Default;
  if (!hint.EnvDefault.empty()) {
    if (const char* env = std::getenv(hint.EnvDefault.c_str()); env && *env) text = env;
  }
  // The limit fills a gap only; a hint default of "20" on the limit parameter stays "20".
  if (text.empty() && !metadata.LimitParam.empty() && name == metadata.LimitParam) {
    if (auto limit = defaultLimitForTool(tool)) text = std::to_string(*limit);
  }
  return text;
}

// Gives each property a flag under its wire name where its plan and the names already taken allow
// it, then adds the plan's aliases. With agent_help set, the plan's AgentFlag is the one shown in
// help, and the wire name is hidden when the two differ.
void registerParameterFlags(cobracmd::Command& cmd, const ir::Product& product, const ir::Tool& tool,
                            const overlay::ResolvedCommandMetadata& metadata, bool agent_help) {
  if (!tool.InputSchema) return;
  const FlagPlans plans = buildParameterFlagPlans(product, tool, metadata);
  const FlagHintIndex hints = indexFlagHints(tool);
  const std::set<std::string> required(tool.InputSchema->Required.begin(), tool.InputSchema->Required.end());
  cobracmd::FlagSet& flags = cmd.Flags();

  for (const auto& name : sortedToolPropertyNames(tool)) {
    const ir::Property& prop = tool.InputSchema->Properties.at(name);
    const ir::FlagHint& hint = flagHintFor(hints, name);
    auto plan_it = plans.find(name);
    const ParameterFlagPlan plan = plan_it == plans.end() ? ParameterFlagPlan{} : plan_it->second;
    const std::string default_text = defaultTextFor(name, hint, tool, metadata);
    const std::string description = flagDescription(prop, required.contains(name));
    const std::string kind = normalizedFlagTypeForProperty(prop);

    // The lookup keeps earlier flags intact: for a property "format" nothing is registered here
    // and --format remains the output option.
    if (plan.PrimaryAvailable && !flags.Lookup(name)) {
      // A shorthand another flag already holds (or one that is not a single
      // letter) is left off rather than aborting registration.
      std::string shorthand = strutil::Trim(hint.Shorthand);
      // A hint of "f" is cleared because --format holds it, and "id" is cleared for its length.
      if (shorthand.size() != 1 || flags.ShorthandLookup(shorthand)) shorthand.clear();
      registerParamFlag(cmd, kind, name, shorthand, default_text, description);
      markBusinessParamFlag(&cmd, name, name);
    }
    const bool hide_primary = hint.Hidden || (agent_help && !plan.AgentFlag.empty() && plan.AgentFlag != name);
    // The flag found under this name may be a local one. Comparing its parameter name keeps a
    // hidden hint on a property "format" from hiding the --format output option.
    if (hide_primary && businessParamNameForFlag(flags.Lookup(name)) == name) {
      flags.Lookup(name)->Hidden = true;
    }

    // All aliases are marked with the property's wire name, so whichever one is typed feeds the
    // same parameter.
    for (const auto& alias : plan.Aliases) {
      if (flags.Lookup(alias)) continue;
      const bool agent_alias = agent_help && alias == plan.AgentFlag;
      if (agent_alias) {
        // The visible alias repeats the real default and full description, because help readers
        // see this flag instead of the wire name.
        registerParamFlag(cmd, kind, alias, "", default_text, description);
      } else {
        // Other aliases get an empty default, which reads as 0 or false for number and boolean
        // kinds, and stay hidden.
        registerParamFlag(cmd, kind, alias, "", "", prop.Description + " (alias)");
      }
      markBusinessParamFlag(&cmd, alias, name);
      if (!agent_alias || hint.Hidden) flags.Lookup(alias)->Hidden = true;
    }
  }
}

}  // namespace

CommandPtr newToolCommand(const RunnerPtr& runner, const SharedProduct& shared, const ir::Tool& tool) {
  const ir::Product& product = *shared;
  const std::string path = surfaceCommandPath(product, tool);
  const overlay::ResolvedCommandMetadata metadata = overlay::ResolveCommandMetadata(product, tool);
  // Help lists the kebab flag that schema and the examples name, for every
  // tool; the wire name stays accepted, hidden.
  const bool agent_help = true;

  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = surfaceToolName(tool);
  cmd->Aliases = surfaceToolAliases(tool);
  cmd->Short = tool.Description;
  // A deprecated tool is never called: help says so before a reader tries it.
  if (std::string notice = mcp2cli::DeprecatedToolNotice(mcp2cli::DeprecatedToolPolicy(product, tool)); !notice.empty()) {
    // A blank description is replaced by the notice alone, so the long help does not open with
    // empty lines.
    cmd->Long = strutil::Blank(tool.Description) ? notice : tool.Description + "\n\n" + notice;
  }
  cmd->Example = dynamicCommandExample(product, tool);
  attachToolCommandRun(cmd.get(), runner, shared, tool);

  setToolAnnotations(*cmd, product, tool, path, metadata);
  // Local flags before parameter flags: swapping these two calls would let properties claim
  // --format, --yes or -f first.
  registerLocalFlags(cmd->Flags(), tool, metadata);
  registerParameterFlags(*cmd, product, tool, metadata, agent_help);

  cobracmd::FlagSet& flags = cmd->Flags();
  // Names are trimmed before the lookup, and blank or already registered ones are skipped, so a
  // flow flag that is also a property keeps the property's type and default.
  for (const auto& raw : toolFlowFlagNames(product, tool)) {
    const std::string name = strutil::Trim(raw);
    if (!name.empty() && !flags.Lookup(name)) flags.String(name, "", "", "");
  }
  for (const auto& name : commandNoopCompatibilityFlags(tool.RPCName)) {
    if (flags.Lookup(name)) continue;
    flags.String(name, "", "", "Compatibility no-op; routing is fixed by this command").Hidden = true;
  }
  registerSemanticLocalFlags(cmd.get(), tool);
  return cmd;
}

}  // namespace sellbox::cli
