/*
 * Decides which of a tool's declared output selectors and artifact specs may be used, dropping bad
 * ones silently: callers get an empty list or nullopt, with no reason. The output spec depends on
 * the filtered selector list, and both specs put their binding parameters through the same check
 * against the input schema. The tool is only read, and results are copies.
 */
#include "ir/artifact.hpp"

#include "ir/compatibility.hpp"
#include "selector/selector.hpp"
#include "strutil/strutil.hpp"

#include <map>

namespace sellbox::ir {

namespace {


// Binding parameters in the order session, account, scope: each set one is a
// distinct string property of the input schema other than `exclude`; at
// least one is set.
bool bindingsValid(const Schema& schema, std::initializer_list<const std::string*> bindings,
                   const std::string* exclude) {
  std::vector<std::string> seen;
  for (const std::string* binding : bindings) {
    if (binding->empty()) continue;
    // The input spec passes its own artifact parameter here, so one property cannot carry both the
    // artifact and a binding.
    if (exclude != nullptr && *binding == *exclude) return false;
    for (const std::string& s : seen) {
      if (s == *binding) return false;
    }
    auto it = schema.Properties.find(*binding);
    // The property name must match exactly, but its type is compared trimmed and in lower case, so
    // " String " passes.
    if (it == schema.Properties.end() || strutil::Lower(strutil::TrimView(it->second.Type)) != "string") return false;
    seen.push_back(*binding);
  }
  return !seen.empty();
}

}  // namespace

std::vector<OutputSelector> ActiveOutputSelectors(const Tool& tool) {
  // Any version other than 1 turns the whole set off.
  if (!tool.Selectors || tool.Selectors->Version != 1) return {};
  // The selector grammar is a subset of jq paths, so what ValidateV1 accepts
  // the jq parser accepts as well.
  std::map<std::string, std::vector<OutputSelector>> byName;
  for (const OutputSelector& entry : tool.Selectors->Entries) {
    if (strutil::Untrimmed(entry.Name) || strutil::Untrimmed(entry.JQ) || !ValidCompatibilityFlagName(entry.Name)) continue;
    if (entry.JQ.empty() || !selector::ValidateV1(entry.JQ)) continue;
    OutputSelector candidate = entry;
    candidate.Description = strutil::Trim(entry.Description);
    // Grouping happens after the checks, so an invalid entry does not count as a duplicate of a
    // valid one with the same name.
    byName[entry.Name].push_back(std::move(candidate));
  }
  std::vector<OutputSelector> out;
  for (auto& [name, candidates] : byName) {
    // A repeated name drops all its entries, as there is no first-wins rule: a, b, a yields only
    // b. Output follows name order, not declaration order, because of the map.
    if (candidates.size() == 1) out.push_back(std::move(candidates.front()));
  }
  return out;
}

std::optional<ArtifactOutputSpec> ActiveArtifactOutputSpec(const Tool& tool) {
  // The schema test must come first, since InputSchema is dereferenced below.
  if (!tool.ArtifactOutput || tool.ArtifactOutput->Version != 1 || !tool.InputSchema) return std::nullopt;
  const ArtifactOutputSpec& spec = *tool.ArtifactOutput;
  for (const std::string* field : {&spec.ArtifactType, &spec.CompletenessSelector, &spec.SessionParameter,
                                   &spec.AccountParameter, &spec.ScopeParameter}) {
    if (strutil::Untrimmed(*field)) return std::nullopt;
  }
  if (spec.ArtifactType.empty() || spec.SchemaVersion <= 0 || !ValidCompatibilityFlagName(spec.CompletenessSelector)) {
    return std::nullopt;
  }
  int named = 0;
  for (const OutputSelector& s : ActiveOutputSelectors(tool)) named += s.Name == spec.CompletenessSelector ? 1 : 0;
  // The filtered list holds a name at most once, so a completeness selector declared twice with
  // valid paths counts 0 and disables the spec.
  if (named != 1) return std::nullopt;
  if (!bindingsValid(*tool.InputSchema, {&spec.SessionParameter, &spec.AccountParameter, &spec.ScopeParameter},
                     nullptr)) {
    return std::nullopt;
  }
  return spec;
}

std::optional<ArtifactInputSpec> ActiveArtifactInputSpec(const Tool& tool) {
  if (!tool.ArtifactInput || tool.ArtifactInput->Version != 1 || !tool.InputSchema) return std::nullopt;
  const ArtifactInputSpec& spec = *tool.ArtifactInput;
  for (const std::string* field : {&spec.Parameter, &spec.Selector, &spec.ArtifactType, &spec.ProducerCommand,
                                   &spec.ProducerPath, &spec.SessionParameter, &spec.AccountParameter,
                                   &spec.ScopeParameter}) {
    if (strutil::Untrimmed(*field)) return std::nullopt;
  }
  // ProducerCommand is missing from this test, so it may be empty, while ProducerPath is required.
  if (spec.Parameter.empty() || spec.Selector.empty() || spec.ArtifactType.empty() || spec.ProducerPath.empty() ||
      spec.SchemaVersion <= 0 || !ValidCompatibilityFlagName(spec.Selector)) {
    return std::nullopt;
  }
  if (!tool.InputSchema->Properties.contains(spec.Parameter)) return std::nullopt;
  if (!bindingsValid(*tool.InputSchema, {&spec.SessionParameter, &spec.AccountParameter, &spec.ScopeParameter},
                     &spec.Parameter)) {
    return std::nullopt;
  }
  return spec;
}

}  // namespace sellbox::ir
