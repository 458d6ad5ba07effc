/*
 * Moves a value from a stored artifact into a tool parameter, and describes a tool's output so
 * that it can be used that way later. bindDeclaredArtifactInput refuses competing inputs, reads
 * the artifact under a contract built from the tool's spec and the context parameters, runs the
 * selector saved with it and checks the result against the target schema.
 * buildArtifactOutputProvenance is the producing side: it records the selectors, context and
 * completeness in a manifest. Both sides use requiredArtifactContext and derive account and scope
 * references with the same function, so the references can be compared.
 */
#include "cli/params/artifact_input.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <istream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "artifact/store.hpp"
#include "cli/params/param_flags.hpp"
#include "cli/params/params_file.hpp"
#include "cli/params/semantic_flags.hpp"
#include "cli/params/stdin_params.hpp"
#include "cli/shared/reasons.hpp"
#include "cli/shared/annotations.hpp"
#include "cli/params/normalize.hpp"
#include "ir/artifact.hpp"
#include "jsonstrict/json.hpp"
#include "output/filters.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

using json = nlohmann::ordered_json;

namespace {


// These errors share one reason, and the subreason tells them apart. A default-constructed cause
// counts as none and is not attached.
errors::Error artifactError(std::string message, std::string_view subreason, errors::Error cause = {}) {
  errors::Options options{errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::string(subreason))};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

// Names the path and the expected kind but not the offending value, so stored content does not end
// up in the message.
errors::Error schemaMismatch(std::string_view path, std::string_view kind) {
  return artifactError(
      fmt::format("artifact value {} does not match declared {} schema", strutil::Quote(path), kind),
      "artifact_input_schema_mismatch");
}

// Counts the bytes that do not continue a UTF-8 sequence: "aé" is three bytes, one of them a
// continuation, and counts as 2. The text is not validated.
std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Readers that are not the process's standard input are consumed by the
// probe; a non-seekable one is replaced by a buffer of what was read, kept
// alive for the rest of the process because the command only borrows it.
void restoreInput(cobracmd::Command* cmd, std::istream* reader, std::streampos start, std::string data) {
  // A start of -1 means the stream could not report a position. clear() comes first because
  // reading to the end can leave failbit set, and seekg does nothing on a failed stream.
  if (start != std::streampos(-1)) {
    reader->clear();
    reader->seekg(start);
    if (reader->good()) return;
  }
  // Holding the streams by pointer keeps their addresses stable while the deque grows; the mutex
  // guards concurrent additions.
  static std::mutex mutex;
  static std::deque<std::unique_ptr<std::istringstream>> buffers;
  std::lock_guard lock(mutex);
  buffers.push_back(std::make_unique<std::istringstream>(std::move(data)));
  cmd->SetIn(buffers.back().get());
}

}  // namespace

// An empty name means the spec asks for no such context and succeeds with "". A named parameter
// that is missing, not a string or blank is an error, so callers can read "" as "not declared".
// The value is returned untrimmed.
std::expected<std::string, errors::Error> requiredArtifactContext(const json& params, std::string_view name) {
  if (name.empty()) return std::string();
  if (params.is_object()) {
    auto it = params.find(std::string(name));
    if (it != params.end() && it->is_string() && !strutil::TrimView(it->get_ref<const std::string&>()).empty()) {
      return it->get<std::string>();
    }
  }
  return std::unexpected(artifactError(
      fmt::format("artifact context parameter {} must be explicitly supplied as a non-empty string",
                  strutil::Quote(name)),
      "artifact_use_context_missing"));
}

// Returns a rebuilt value or the first mismatch, recursing through arrays and objects. Apart from
// the integer case nothing is converted: a number is not accepted for a string, nor "true" for a
// boolean. Null is refused at each level, even for an optional member.
std::expected<json, errors::Error> strictArtifactValue(std::string_view path, const json& value,
                                                       const ir::Property& property) {
  if (value.is_null()) return std::unexpected(schemaMismatch(path, property.Type));
  const std::string type = normalizedPropertyType(property.Type);
  if (type == "long" || type == "integer") {
    // An integer, or a string that holds exactly one, as for a product ID.
    auto n = productIDInt64FromStructuredValue(value);
    if (!n) return std::unexpected(schemaMismatch(path, "integer"));
    return json(*n);
  }
  if (type == "number") {
    if (!jsonstrict::IsNumber(value)) return std::unexpected(schemaMismatch(path, "number"));
    return value;
  }
  if (type == "string") {
    if (!value.is_string()) return std::unexpected(schemaMismatch(path, "string"));
    const auto& text = value.get_ref<const std::string&>();
    // The minimum is counted in code points: "é" fails a MinLength of 2 although it takes two
    // bytes.
    if (property.MinLength && static_cast<std::int64_t>(codePoints(text)) < *property.MinLength) {
      return std::unexpected(schemaMismatch(path, "string"));
    }
    if (!property.Enum.empty() && std::find(property.Enum.begin(), property.Enum.end(), text) == property.Enum.end()) {
      return std::unexpected(schemaMismatch(path, "enum"));
    }
    return value;
  }
  if (type == "boolean") {
    if (!value.is_boolean()) return std::unexpected(schemaMismatch(path, "boolean"));
    return value;
  }
  if (type == "array") {
    if (!value.is_array() || !property.Items) return std::unexpected(schemaMismatch(path, "array"));
    json out = json::array();
    // The path grows with each level, so an error names the exact element, such as "items[2].sku".
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto element = strictArtifactValue(fmt::format("{}[{}]", path, i), value[i], *property.Items);
      if (!element) return std::unexpected(element.error());
      out.push_back(std::move(*element));
    }
    return out;
  }
  if (type == "object") {
    if (!value.is_object()) return std::unexpected(schemaMismatch(path, "object"));
    // Required members are checked first, then any member the schema does not describe is refused.
    // A required member that is present but null passes here and fails in the recursive call.
    for (const std::string& required : property.Required) {
      if (!value.contains(required)) return std::unexpected(schemaMismatch(path, "object"));
    }
    json out = json::object();
    for (const auto& [key, member] : value.items()) {
      auto it = property.Properties.find(key);
      if (it == property.Properties.end()) return std::unexpected(schemaMismatch(path, "object"));
      auto checked = strictArtifactValue(fmt::format("{}.{}", path, key), member, it->second);
      if (!checked) return std::unexpected(checked.error());
      out[key] = std::move(*checked);
    }
    return out;
  }
  // A type that none of the branches handles is refused rather than passed through unchecked.
  return std::unexpected(schemaMismatch(path, "supported"));
}

// Tells whether stdin would supply parameters, answering true when in doubt so that the caller
// reports a conflict instead of ignoring input.
bool artifactInputStdinHasData(cobracmd::Command* cmd) {
  std::istream* reader = commandInputReader(cmd);
  if (reader == nullptr) return false;
  // The process's own stdin is judged by file type without reading, which could block. A regular
  // file counts when it is not empty, a character device such as a terminal does not, and a pipe
  // counts even if nothing was written to it.
  if (isProcessStdin(reader)) {
    struct stat st {};
    if (::fstat(0, &st) != 0) return true;
    if (S_ISREG(st.st_mode)) return st.st_size > 0;
    return !S_ISCHR(st.st_mode);
  }
  const std::streampos start = reader->tellg();
  // Reading one byte past the limit tells an oversized input from one that just fits. Oversized
  // input counts as data whatever it holds; within the limit, whitespace alone does not.
  auto bytes = readStreamLimited(*reader, kMaxParamInputBytes + 1);
  if (!bytes) return true;
  const bool hasData = bytes->size() >= kMaxParamInputBytes + 1 || !strutil::TrimView(*bytes).empty();
  // hasData is computed before this call because the bytes are moved away here.
  restoreInput(cmd, reader, start, std::move(*bytes));
  return hasData;
}

// Without the flag this succeeds and leaves params alone. Otherwise the conflicts are checked
// before the store is read, and params is written only after each check has passed, so a failure
// leaves it unchanged.
std::expected<void, errors::Error> bindDeclaredArtifactInput(const ctx::Context& context, cobracmd::Command* cmd,
                                                             json* params, const ir::Tool& tool) {
  if (!semanticLocalFlagChanged(cmd, kInputArtifactFlag)) return {};
  const std::optional<ir::ArtifactInputSpec> spec = activeArtifactInputForCommand(tool);
  if (!spec) {
    return std::unexpected(artifactError("--input-artifact is not supported by this command",
                                         "unsupported_artifact_input"));
  }
  if (selectedParamsFile(cmd).Selected) {
    return std::unexpected(artifactInputConflict("--input-artifact cannot be combined with --json-file or --params-file"));
  }
  // The check may replace the command's input stream with a buffer, so a reader fetched from the
  // command earlier may no longer be the current one.
  if (artifactInputStdinHasData(cmd)) {
    return std::unexpected(artifactInputConflict("--input-artifact cannot be combined with stdin JSON parameters"));
  }
  if (!changedBusinessParamFlagNames(cmd, spec->Parameter).empty()) {
    return std::unexpected(artifactInputConflict(fmt::format(
        "--input-artifact conflicts with the explicit target parameter {}", strutil::Quote(spec->Parameter))));
  }

  // Null params are treated as an empty object: a spec that declares a context parameter then
  // fails, as the value cannot be found.
  const json empty = json::object();
  const json& collected = params != nullptr ? *params : empty;
  artifact::UseContract contract;
  contract.ArtifactType = spec->ArtifactType;
  contract.ProducerCommand = spec->ProducerCommand;
  contract.ProducerPath = spec->ProducerPath;
  contract.SchemaVersion = spec->SchemaVersion;
  contract.Selector = spec->Selector;
  contract.RequireComplete = true;
  auto session = requiredArtifactContext(collected, spec->SessionParameter);
  if (!session) return std::unexpected(session.error());
  auto account = requiredArtifactContext(collected, spec->AccountParameter);
  if (!account) return std::unexpected(account.error());
  auto scope = requiredArtifactContext(collected, spec->ScopeParameter);
  if (!scope) return std::unexpected(scope.error());
  contract.SessionID = *session;
  // The session goes into the contract as given, account and scope as derived references. An
  // undeclared one leaves its field at the default.
  if (!account->empty()) contract.AccountRef = artifact::StableNonSecretRef(*account);
  if (!scope->empty()) contract.ScopeRef = artifact::StableNonSecretRef(*scope);

  const cobracmd::Flag* flag = cmd->LookupFlag(kInputArtifactFlag);
  const std::string id = flag->value ? flag->value->String() : std::string();
  auto used = artifact::DefaultStore(context).ReadForUse(id, contract);
  if (!used) return std::unexpected(used.error());
  const auto& [payload, record] = *used;

  // The expression to run comes from the snapshot in the record, not from the current tool
  // definition, which supplies only the selector's name.
  std::optional<artifact::SelectorSnapshot> snapshot = record.Selector(spec->Selector);
  if (record.SelectorContractVersion != 1 || !snapshot) {
    return std::unexpected(artifactError("artifact selector snapshot is unavailable", "artifact_use_selector_mismatch"));
  }
  auto results = output::ApplyJQ(payload, snapshot->JQ);
  if (!results) {
    return std::unexpected(artifactError("artifact selector could not be evaluated", "artifact_use_selector_invalid",
                                         results.error()));
  }
  // A selector may yield several results: on {"ids":[1,2]}, ".ids[]" yields two and is refused,
  // while ".ids" yields one array and goes on to the schema check.
  if (results->size() != 1 || results->front().is_null()) {
    return std::unexpected(artifactError("artifact selector must produce exactly one non-null value",
                                         "artifact_use_selector_cardinality"));
  }
  // The spec has to name a parameter that the schema describes; at() throws for a missing key.
  const ir::Property& target = tool.InputSchema->Properties.at(spec->Parameter);
  auto value = strictArtifactValue(spec->Parameter, results->front(), target);
  if (!value) return std::unexpected(value.error());
  // With null params the artifact is still fully checked but nothing is stored. Params that are
  // not an object are replaced by a new one.
  if (params != nullptr) {
    if (!params->is_object()) *params = json::object();
    (*params)[spec->Parameter] = std::move(*value);
  }
  return {};
}

// An unmet condition gives nullopt rather than an error, so the caller learns only that there is
// no manifest, not why.
std::optional<artifact::ProvenanceManifest> buildArtifactOutputProvenance(cobracmd::Command* cmd,
                                                                          const ir::Tool& tool, const json& params,
                                                                          const json& output) {
  if (cmd == nullptr) return std::nullopt;
  if (const cobracmd::Flag* dryRun = cmd->LookupFlag("dry-run");
      dryRun != nullptr && dryRun->value && dryRun->value->String() == "true") {
    return std::nullopt;
  }
  const std::optional<ir::ArtifactOutputSpec> spec = ir::ActiveArtifactOutputSpec(tool);
  if (!spec) return std::nullopt;

  std::vector<artifact::SelectorSnapshot> snapshots;
  std::string completeness;
  // Each active selector is copied with its expression, which is what a later bind evaluates. The
  // one named by the spec also decides completeness.
  for (const ir::OutputSelector& view : ir::ActiveOutputSelectors(tool)) {
    snapshots.push_back({view.Name, view.JQ, view.Description});
    if (view.Name == spec->CompletenessSelector) completeness = view.JQ;
  }
  if (completeness.empty()) return std::nullopt;

  auto session = requiredArtifactContext(params, spec->SessionParameter);
  auto account = requiredArtifactContext(params, spec->AccountParameter);
  auto scope = requiredArtifactContext(params, spec->ScopeParameter);
  // The session is stored verbatim, so one with surrounding whitespace is turned down here instead
  // of being trimmed.
  if (!session || !account || !scope || strutil::TrimView(*session).size() != session->size()) return std::nullopt;

  auto results = output::ApplyJQ(output, completeness);
  // Only a single boolean will do. A result of false still produces a manifest, with Complete set
  // to false; the binding side asks for complete artifacts.
  if (!results || results->size() != 1 || !results->front().is_boolean()) return std::nullopt;

  auto annotation = [&](std::string_view key) {
    auto it = cmd->Annotations.find(std::string(key));
    return it == cmd->Annotations.end() ? std::string() : strutil::Trim(it->second);
  };
  artifact::ProvenanceManifest manifest;
  manifest.ArtifactType = spec->ArtifactType;
  manifest.SchemaVersion = spec->SchemaVersion;
  // An undeclared account or scope stays an empty string instead of becoming a reference derived
  // from one.
  manifest.AccountRef = account->empty() ? std::string() : artifact::StableNonSecretRef(*account);
  manifest.ScopeRef = scope->empty() ? std::string() : artifact::StableNonSecretRef(*scope);
  manifest.SessionID = *session;
  manifest.ProducerCommand = annotation(kAnnotationDynamicString);
  manifest.ProducerPath = annotation(kAnnotationDynamicPath);
  manifest.Complete = results->front().get<bool>();
  manifest.Selectors = std::move(snapshots);
  return manifest;
}

}  // namespace sellbox::cli
