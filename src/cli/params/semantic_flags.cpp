/*
 * Registers two text flags on a tool's command, checks them when the command runs, and turns a
 * chosen output view into a value for --jq. Registration and validation share the same two
 * lookups, so a flag is shown in help only where its use can pass. Registration leaves a mark on
 * the flags it adds, and validation acts only on marked flags, so a business flag of the same name
 * is left alone. All state lives on the command: flag text, Changed bits and annotations.
 */
#include "cli/params/semantic_flags.hpp"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "cli/shared/flag_plan.hpp"
#include "cli/params/params_file.hpp"
#include "cli/shared/annotations.hpp"
#include "cli/shared/reasons.hpp"
#include "ir/artifact.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

// The flag owns its text, so a command tree needs no outside storage for it.
class OwnedTextValue : public cobracmd::Value {
 public:
  // Accepts any text and never fails; whether the value is usable is decided later by
  // validateSemanticLocalFlags. A repeated flag keeps the last text.
  std::expected<void, errors::Error> Set(std::string_view text) override {
    text_ = std::string(text);
    return {};
  }
  [[nodiscard]] std::string String() const override { return text_; }
  [[nodiscard]] std::string Type() const override { return "string"; }

 private:
  std::string text_;
};

struct SemanticFlagOptions {
  bool hidden = false;
};

// Uses cmd unchecked. The callers have already ruled out a null command and an existing flag of
// this name.
cobracmd::Flag& addSemanticTextFlag(cobracmd::Command* cmd, std::string_view name, std::string usage,
                                    SemanticFlagOptions options) {
  cobracmd::Flag& flag = cmd->Flags().Var(std::make_unique<OwnedTextValue>(), std::string(name), "", std::move(usage));
  // semanticLocalFlagChanged expects exactly this shape, one entry equal to "true". With another
  // shape, validation would ignore the flag even when it was given.
  flag.KeyedAnnotations[std::string(kFlagAnnotationSemanticLocal)] = {"true"};
  flag.Hidden = options.hidden;
  return flag;
}

errors::Error semanticError(std::string message, std::string_view reason, std::string_view subreason,
                            std::string hint = {}) {
  errors::Options options{errors::WithReason(std::string(reason)), errors::WithSubreason(std::string(subreason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), options);
}

// A missing flag and a flag without a value both give empty text, so a caller that must tell them
// apart has to look up the flag itself.
std::string flagText(cobracmd::Command* cmd, std::string_view name) {
  cobracmd::Flag* flag = cmd->LookupFlag(name);
  return flag != nullptr && flag->value ? flag->value->String() : std::string();
}

}  // namespace

// The collision test comes first, so a declared artifact input is ignored once the schema has its
// own "input-artifact" parameter.
std::optional<ir::ArtifactInputSpec> activeArtifactInputForCommand(const ir::Tool& tool) {
  if (toolBusinessFlagNameCollision(kInputArtifactFlag, tool)) return std::nullopt;
  return ir::ActiveArtifactInputSpec(tool);
}

std::vector<ir::OutputSelector> activeOutputSelectorsForCommand(const ir::Tool& tool) {
  if (toolBusinessFlagNameCollision(kSelectFlag, tool)) return {};
  return ir::ActiveOutputSelectors(tool);
}

void registerSemanticLocalFlags(cobracmd::Command* cmd, const ir::Tool& tool) {
  if (cmd == nullptr) return;
  // Without a schema both names are still registered, hidden, so that typing one is parsed and the
  // decision falls to validateSemanticLocalFlags.
  if (!tool.InputSchema) {
    registerRejectOnlySemanticFlag(cmd, kInputArtifactFlag);
    registerRejectOnlySemanticFlag(cmd, kSelectFlag);
    return;
  }
  // An existing flag of this name is kept, which also makes a second call harmless. A tool that
  // declares no artifact input still gets the flag, only hidden.
  if (!toolBusinessFlagNameCollision(kInputArtifactFlag, tool) && cmd->LookupFlag(kInputArtifactFlag) == nullptr) {
    addSemanticTextFlag(cmd, kInputArtifactFlag, "Read a declared typed artifact as one business parameter",
                        {.hidden = !activeArtifactInputForCommand(tool).has_value()});
  }
  if (!toolBusinessFlagNameCollision(kSelectFlag, tool) && cmd->LookupFlag(kSelectFlag) == nullptr) {
    addSemanticTextFlag(cmd, kSelectFlag, "Select a provider-declared output view",
                        {.hidden = activeOutputSelectorsForCommand(tool).empty()});
  }
}

void registerRejectOnlySemanticFlag(cobracmd::Command* cmd, std::string_view name) {
  if (cmd == nullptr || cmd->LookupFlag(name) != nullptr) return;
  addSemanticTextFlag(cmd, name, "Reserved semantic flag", {.hidden = true});
}

// True needs all three: the flag exists, it was given, and it carries the mark. If a tool has its
// own "select" parameter, --select x sets Changed on an unmarked flag, and the result is false.
bool semanticLocalFlagChanged(cobracmd::Command* cmd, std::string_view name) {
  if (cmd == nullptr) return false;
  const cobracmd::Flag* flag = cmd->LookupFlag(name);
  if (flag == nullptr || !flag->Changed) return false;
  auto it = flag->KeyedAnnotations.find(kFlagAnnotationSemanticLocal);
  return it != flag->KeyedAnnotations.end() && it->second.size() == 1 && it->second.front() == "true";
}

errors::Error artifactInputConflict(std::string message) {
  return semanticError(std::move(message), reasons::kInvalidFlagCombination, "artifact_input_source_conflict");
}

// The artifact check runs first, so when both flags are unusable only the artifact error is
// reported. Run this once per command: success marks --jq as changed, and a second call would
// report that as a conflict.
std::expected<void, errors::Error> validateSemanticLocalFlags(cobracmd::Command* cmd, const ir::Tool& tool) {
  if (cmd == nullptr) return {};
  if (semanticLocalFlagChanged(cmd, kInputArtifactFlag) && !activeArtifactInputForCommand(tool)) {
    return std::unexpected(semanticError(
        "--input-artifact is not supported by this command", reasons::kInvalidParameterValue, "unsupported_artifact_input",
        "Run sellbox schema for this exact command and use --input-artifact only when artifact_input is declared."));
  }
  if (!semanticLocalFlagChanged(cmd, kSelectFlag)) return {};

  const std::vector<ir::OutputSelector> views = activeOutputSelectorsForCommand(tool);
  if (views.empty()) {
    return std::unexpected(semanticError("--select is not supported by this command", reasons::kInvalidParameterValue,
                                         "unsupported_output_selector"));
  }
  // Must be tested before the view is applied below, because afterwards Changed no longer tells
  // whether the user gave --jq.
  cobracmd::Flag* jq = cmd->LookupFlag("jq");
  if (jq != nullptr && jq->Changed) {
    return std::unexpected(semanticError("--select cannot be combined with --jq", reasons::kInvalidFlagCombination,
                                         "selector_jq_conflict"));
  }
  ParamsFileSelection selection = selectedParamsFile(cmd);
  if (selection.Err) return std::unexpected(selection.Err);
  // A "jq" key in the parameter file conflicts only when the schema has no property of that name;
  // otherwise it is business data. The file is read before the view name is looked up, so a file
  // error is reported ahead of an unknown selector.
  if (selection.Selected && tool.InputSchema && !tool.InputSchema->Properties.contains("jq")) {
    auto file = readSelectedJSONObjectFile(cmd, selection.FlagName, selection.DisplayFlag, selection.Path);
    if (!file) return std::unexpected(file.error());
    if (file->Object->contains("jq")) {
      return std::unexpected(semanticError("--select cannot be combined with jq supplied by a JSON parameter file",
                                           reasons::kInvalidFlagCombination, "selector_jq_conflict"));
    }
  }
  const std::string selected = flagText(cmd, kSelectFlag);
  // Names must match exactly, including case, and the first match wins if a name is declared
  // twice.
  for (const ir::OutputSelector& view : views) {
    if (view.Name != selected) continue;
    if (jq == nullptr || !jq->value) return std::unexpected(errors::New("no such flag -jq"));
    if (auto set = jq->value->Set(view.JQ); !set) return std::unexpected(set.error());
    // The value was set directly rather than by parsing, so Changed is set by hand to make the
    // flag count as given. The annotation records that the expression came from a view. Neither is
    // touched if Set fails.
    jq->Changed = true;
    cmd->Annotations[std::string(kAnnotationJQFromView)] = "true";
    return {};
  }
  return std::unexpected(semanticError(fmt::format("unknown output selector {}", strutil::Quote(selected)),
                                       reasons::kInvalidParameterValue, "unknown_output_selector",
                                       "Use an exact selector name returned by sellbox schema."));
}

}  // namespace sellbox::cli
