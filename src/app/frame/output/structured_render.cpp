// Renders a command's structured envelope to standard output and its --output file, with the figures of that
// rendering. In agent mode the envelope is minimised first (success flattened, error reduced to the agent keys),
// and --jq and --fields read that minimised answer; a failure is never written over an exported --output file.
#include "agentcontract/outcome_counts.hpp"
#include "app/frame/output/structured_render.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <ostream>
#include <sstream>

#include "agentcontract/answer.hpp"
#include "agentcontract/contract.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "artifact/store.hpp"
#include "cli/tool_run.hpp"
#include "cli/tool_output.hpp"
#include "cobracmd/command.hpp"
#include "errors/display.hpp"
#include "jsonstrict/json.hpp"
#include "output/preview.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::app {
namespace {

using json = nlohmann::ordered_json;
using strutil::Trim;

std::int64_t encodedSize(const json& value) {
  return static_cast<std::int64_t>(jsonstrict::EncodedSize(value));
}

bool boolMember(const json& obj, const char* key, bool want) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>() == want;
}

bool debugFlagSet(Command* cmd) {
  cobracmd::Flag* f = cmd ? cmd->LookupFlag("debug") : nullptr;
  return f && f->value && f->value->Type() == "bool" && f->value->String() == "true";
}

std::string formatValueOrJSON(Command* cmd) {
  std::string format = commandFormatValue(cmd);
  return Trim(format).empty() ? std::string("json") : format;
}

bool jsonRawOrMarkdown(output::Format f) {
  return f == output::Format::JSON || f == output::Format::Raw || f == output::Format::Markdown;
}

}  // namespace

std::string compactOutputMode(Command* cmd) {
  if (!cmd) return {};
  FoundString parsed = parsedStringFlag(cmd, "compact-output");
  if (parsed.found && !parsed.value.empty()) return parsed.value;
  return requestedStringFlagFromRawArgs(cmd, "compact-output", "");
}

std::pair<std::string, std::string> agentviewContextFromCommand(Command* cmd) {
  if (!cmd) return {};
  return cli::agentviewContextFromCommand(*cmd);
}

output::CompactOptions compactOptionsForCommand(Command* cmd, output::Format format) {
  output::CompactOptions opts;
  opts.Mode = compactOutputMode(cmd);
  opts.AgentMode = output::AgentModeFromEnv();
  opts.ThresholdBytes = 50000;
  opts.PreviewBytes = 8192;
  opts.Store = artifact::DefaultStore(cli::CommandContext());
  opts.Meta = std::make_shared<const json>(commandEnvelopeMeta(cmd));
  opts.Contract = format == output::Format::JSON ? agentcontract::FromEnv() : agentcontract::V1;
  return opts;
}

json minimalStructuredMeta(const json& meta) {
  json out = json::object();
  if (!meta.is_object()) return out;
  agentcontract::CopyShortMeta(meta, out);
  return out;
}

bool v2ErrorFieldsEnabled(const json& envelope) {
  if (!envelope.is_object()) return false;
  auto meta = envelope.find("meta");
  if (meta == envelope.end() || !meta->is_object()) return false;
  auto marker = meta->find("agent_output_contract");
  return marker != meta->end() && *marker == "v2" && agentcontract::FromEnv().ErrorsEnabled();
}

std::pair<json, bool> flattenSuccessfulStructuredData(const json& payload, const json& envelope) {
  if (!payload.is_object()) return {payload, false};
  json flat = payload;
  if (!flat.contains("success")) flat["success"] = true;
  auto meta = envelope.find("meta");
  if (meta != envelope.end() && meta->is_object()) {
    json minimal = minimalStructuredMeta(*meta);
    if (!minimal.empty()) {
      auto own = flat.find("meta");
      if (own == flat.end()) {
        flat["meta"] = minimal;
      } else if (own->is_object()) {
        for (auto& [k, v] : minimal.items()) (*own)[k] = v;
      }
    }
  }
  return {flat, true};
}

json minimizeStructuredEnvelope(const json& envelope) {
  if (!envelope.is_object()) return envelope;
  auto success = envelope.find("success");
  if (success == envelope.end() || !success->is_boolean()) return envelope;
  json minimal = json::object();
  if (auto meta = envelope.find("meta"); meta != envelope.end()) minimal = minimalStructuredMeta(*meta);
  if (success->get<bool>()) {
    auto data = envelope.find("data");
    if (data == envelope.end()) return envelope;
    if (agentcontract::PayloadLiftable(*data, minimal)) return flattenSuccessfulStructuredData(*data, envelope).first;
    json out = {{"success", true}, {"data", *data}};
    if (!minimal.empty()) out["meta"] = minimal;
    return out;
  }
  auto error = envelope.find("error");
  if (error == envelope.end() || !error->is_object()) return envelope;
  if (errors::errorDetailVerbose(errors::DetailModeFromEnv())) {
    // Asked for the verbose detail: the error stays whole, only meta shrinks.
    json out = {{"success", false}, {"error", *error}};
    if (!minimal.empty()) out["meta"] = minimal;
    return out;
  }
  // The store-analytics recovery keys stay: they are how an agent resumes a
  // collection that stopped short of ready.
  std::vector<const char*> keys = {"reason",  "message",       "exit_code",      "next_action",
                                   "details", "manifest_path", "workspace_root", "resume_argv"};
  if (v2ErrorFieldsEnabled(envelope)) {
    for (const char* k : {"subreason", "retryable", "retry_policy", "retry_after_ms"}) keys.push_back(k);
  }
  json reduced = json::object();
  for (const char* key : keys) {
    if (auto it = error->find(key); it != error->end()) reduced[key] = *it;
  }
  if (reduced.empty()) return envelope;
  json out = {{"success", false}, {"error", reduced}};
  if (!minimal.empty()) out["meta"] = minimal;
  return out;
}

namespace {

// Whether `path` is a file another word of the command line names (a
// positional, a flag's value, an `@file` value): a failure met before the
// output checks ran (an unknown flag, a mistyped command) must not replace
// the very input it was given with its envelope.
bool namedByAnotherArgument(Command* cmd, const std::string& path) {
  struct stat out {};
  if (::stat(path.c_str(), &out) != 0) return false;
  const std::vector<std::string> args = requestedArgsFromCommand(cmd);
  const auto same = [&](std::string_view word) {
    if (word.empty()) return false;
    struct stat in {};
    const std::string named(word);
    return ::stat(named.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "-o" || word == "--output") {
      ++i;  // the output's own value
      continue;
    }
    if (word.starts_with("-o=") || word.starts_with("--output=")) continue;
    if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
      word = word.substr(eq + 1);
    }
    if (word.starts_with('@')) word.remove_prefix(1);
    if (same(word)) return true;
  }
  return false;
}

// The file the envelope itself goes to, if any: a failure of a command whose
// --output is the exported file is printed only, and so is a refusal of an
// --output path the command manages.
std::string envelopeOutputPath(Command* cmd, const json& envelope) {
  auto artifactOutput = cmd->Annotations.find(std::string(kArtifactOutput));
  if (boolMember(envelope, "success", false) && artifactOutput != cmd->Annotations.end() &&
      artifactOutput->second == "true") {
    return {};
  }
  if (const json* error = envelope.is_object() && envelope.contains("error") ? &envelope["error"] : nullptr;
      error != nullptr && error->is_object()) {
    // The refused --output path cannot take the envelope either: neither one
    // the refusal names, nor one the output checks or text itself refuse.
    const json subreason = error->value("subreason", json());
    if (subreason == "output_path_conflict" || subreason == "output_path_unusable") return {};
    const json* details = error->contains("details") ? &(*error)["details"] : nullptr;
    if (details != nullptr && details->is_object() && details->value("flag", json()) == "--output") return {};
    const std::string path = rawCommandOutputPath(cmd);
    if (!Trim(path).empty() && (!strutil::ValidUTF8(path) || !validate::SafeOutputPath(Trim(path)))) return {};
    if (!Trim(path).empty() && namedByAnotherArgument(cmd, Trim(path))) return {};
    return path;
  }
  return rawCommandOutputPath(cmd);
}

}  // namespace

bool shouldMinimizeStructuredEnvelope(Command* cmd, const json& envelope, output::Format format,
                                      const std::string& jq, const std::vector<std::string>& fields) {
  return format == output::Format::JSON && Trim(envelopeOutputPath(cmd, envelope)).empty() &&
         !strutil::EqualFold(Trim(compactOutputMode(cmd)), "off") && !debugFlagSet(cmd) && Trim(jq).empty() &&
         fields.empty() && output::AgentModeFromEnv() && envelope.is_object();
}

bool answerLifted(Command* cmd) {
  if (!cmd) return false;
  const output::Format format = output::ResolveFormatForWriter(formatValueOrJSON(cmd), cmd->OutFD());
  return shouldMinimizeStructuredEnvelope(cmd, json::object(), format, "", {});
}

std::string answerSelector(Command* cmd, std::string_view selector) {
  return agentcontract::PayloadSelector(selector, answerLifted(cmd));
}

std::string suggestedAnswerSelector(std::string_view selector) {
  return agentcontract::PayloadSelector(selector, output::AgentModeFromEnv());
}

std::pair<json, bool> normalizeInlineAgentStdoutEnvelope(Command* cmd, const json& envelope, output::Format format,
                                                         const std::string& jq,
                                                         const std::vector<std::string>& fields) {
  if (!shouldMinimizeStructuredEnvelope(cmd, envelope, format, jq, fields)) return {envelope, false};
  if (!jsonRawOrMarkdown(format) || !boolMember(envelope, "success", true)) return {envelope, false};
  std::string mode = strutil::Lower(Trim(compactOutputMode(cmd)));
  if (!mode.empty() && mode != "auto") return {envelope, false};
  if (encodedSize(envelope) <= 8192) return {envelope, false};
  json normalized = output::NormalizeAgentStdout(envelope);
  if (encodedSize(normalized) > 50000) return {envelope, false};
  return {normalized, true};
}

bool shouldProjectStructuredAgentStdout(Command* cmd, const json& payload, bool applyFilters) {
  if (!cmd) return false;
  output::Format format = output::ResolveFormatForWriter(formatValueOrJSON(cmd), cmd->OutFD());
  std::string jq = applyFilters ? commandJQExpr(cmd) : std::string();
  std::vector<std::string> fields = applyFilters ? output::ParseFields(commandFieldsValue(cmd)) : std::vector<std::string>{};
  return shouldMinimizeStructuredEnvelope(cmd, payload, format, jq, fields) && jsonRawOrMarkdown(format) &&
         boolMember(payload, "success", true);
}

namespace {

// The envelope of a result made of ordered records, written in its own key
// order: its members and its `meta` are laid out in the byte order the shared
// form prints them in, the data as it is, so standard output, the --output
// file and what --jq reads are one document.
json orderedRecordEnvelope(json envelope) {
  if (!envelope.is_object()) return envelope;
  json out = json::object();
  for (const std::string& key : jsonstrict::SortedKeys(envelope)) {
    json& member = envelope[key];
    out[key] = key == "meta" ? jsonstrict::SortedDeep(member) : std::move(member);
  }
  return out;
}

}  // namespace

RenderOutcome renderStructuredEnvelopeWithStats(Command* cmd, json envelope, bool applyFilters) {
  RenderOutcome out;
  if (!cmd) {
    out.error = errors::New("command is not configured");
    return out;
  }
  // A success of items says how many of how many it made, whoever wrote it.
  if (auto success = envelope.find("success"); success != envelope.end() && *success == true) {
    if (auto data = envelope.find("data"); data != envelope.end()) agentcontract::SummarizeOutcomeCounts(*data);
  }
  EnvelopeOutputStats& stats = out.stats;
  // A failure must not replace the exported file, nor be written to an
  // --output path that was refused because the command manages it.
  std::string outputPath = envelopeOutputPath(cmd, envelope);
  stats.EnvelopeBytes = encodedSize(envelope);
  stats.Format = commandFormatValue(cmd);
  stats.OutputPath = Trim(outputPath);
  stats.CompactMode = compactOutputMode(cmd);
  stats.AgentMode = output::AgentModeFromEnv();
  if (!stats.OutputPath.empty()) stats.OutputTarget = "both";

  output::Format format = output::ResolveFormatForWriter(formatValueOrJSON(cmd), cmd->OutFD());
  auto [viewPath, viewTool] = agentviewContextFromCommand(cmd);
  if (format == output::Format::JSON && envelope.is_object()) {
    agentcontract::ApplyMarker(&envelope, agentcontract::FromEnv());
    agentcontract::ApplyWarnings(&envelope, cmd->Root().TrimmedAnnotation(agentcontract::kAnswerWarningsAnnotation));
  }

  std::string jq = applyFilters ? commandJQExpr(cmd) : std::string();
  std::vector<std::string> fields = applyFilters ? output::ParseFields(commandFieldsValue(cmd)) : std::vector<std::string>{};

  // Filters read the document that would be printed without them: in agent
  // mode the minimised answer.
  if (shouldMinimizeStructuredEnvelope(cmd, envelope, format, "", {})) {
    envelope = minimizeStructuredEnvelope(envelope);
    stats.MinimizedBytes = encodedSize(envelope);
  }
  auto [normalized, replaced] = normalizeInlineAgentStdoutEnvelope(cmd, envelope, format, jq, fields);
  if (replaced) {
    envelope = std::move(normalized);
    stats.NormalizedBytes = encodedSize(envelope);
  }

  output::RenderOptions opts;
  opts.Format = format;
  opts.JQ = jq;
  opts.Fields = fields;
  opts.OutputPath = outputPath;
  if (jsonRawOrMarkdown(format) && boolMember(envelope, "success", true)) opts.Compact = compactOptionsForCommand(cmd, format);
  opts.CommandPath = viewPath;
  opts.RPCName = viewTool;
  opts.TableOfRecordsOnly = cmd->TrimmedAnnotation(kTableOfRecordsOnly) == "true";
  if (boolMember(envelope, "success", true) && cmd->TrimmedAnnotation(kOrderedDataOutput) == "true") {
    opts.Form = output::JSONForm::Ordered;
    envelope = orderedRecordEnvelope(std::move(envelope));
  }
  auto rendered = output::RenderWithStats(cmd->OutOrStdout(), envelope, opts, stats.Render);
  cmd->OutOrStdout().flush();
  if (!rendered) {
    out.error = rendered.error();
    return out;
  }
  if (Trim(jq).empty() && fields.empty() && envelope.is_object()) {
    auto meta = envelope.find("meta");
    if (meta != envelope.end() && meta->is_object()) {
      auto marker = meta->find("agent_output_contract");
      if (marker != meta->end() && *marker == "v2") cmd->Annotations[std::string(kContractMarkerRendered)] = "true";
    }
  }
  return out;
}

std::expected<void, errors::Error> renderStructuredEnvelopeToStdout(Command* cmd, json envelope) {
  if (!cmd) return std::unexpected(errors::New("command is not configured"));
  output::RenderOptions opts;
  opts.Format = output::Format::JSON;
  output::RenderStats stats;
  auto rendered = output::RenderWithStats(cmd->OutOrStdout(), envelope, opts, stats);
  cmd->OutOrStdout().flush();
  if (!rendered) return rendered;
  if (envelope.is_object()) {
    auto meta = envelope.find("meta");
    if (meta != envelope.end() && meta->is_object()) {
      auto marker = meta->find("agent_output_contract");
      if (marker != meta->end() && *marker == "v2") cmd->Annotations[std::string(kContractMarkerRendered)] = "true";
    }
  }
  return {};
}

std::expected<void, errors::Error> renderEnvelopeWithProjection(Command* cmd, const json& full, const json& projected) {
  std::string format = formatValueOrJSON(cmd);
  output::Format code = output::ResolveFormatForWriter(format, cmd->OutFD());
  auto [viewPath, viewTool] = agentviewContextFromCommand(cmd);
  output::RenderOptions opts;
  opts.Format = code;
  opts.JQ = commandJQExpr(cmd);
  opts.Fields = output::ParseFields(commandFieldsValue(cmd));
  if (jsonRawOrMarkdown(code)) opts.Compact = compactOptionsForCommand(cmd, code);
  opts.CommandPath = viewPath;
  opts.RPCName = viewTool;
  // The full envelope goes to the output file; its standard-output side is dropped.
  opts.OutputPath = rawCommandOutputPath(cmd);
  std::ostringstream discard;
  output::RenderStats stats;
  auto first = output::RenderWithStats(discard, full, opts, stats);
  if (!first) return first;
  opts.OutputPath.clear();
  output::RenderStats projectedStats;
  auto second = output::RenderWithStats(cmd->OutOrStdout(), projected, opts, projectedStats);
  cmd->OutOrStdout().flush();
  return second;
}

void applyEnvelopeOutputStats(telemetry::OutputMetrics& m, const EnvelopeOutputStats& stats) {
  const output::RenderStats& s = stats.Render;
  output::ApplyRenderStats(m, s);
  m.Format = stats.Format;
  m.OutputTarget = stats.OutputTarget;
  m.OutputPath = stats.OutputPath;
  m.CompactMode = stats.CompactMode;
  m.AgentMode = stats.AgentMode;
  m.JSONOutputFileBytes = s.OutputFileBytes;
  m.EnvelopeBytes = stats.EnvelopeBytes;
  m.MinimizedBytes = stats.MinimizedBytes;
  m.NormalizedBytes = stats.NormalizedBytes;
  m.MarkdownStdoutBytes = s.Markdown.Bytes;
}

}  // namespace sellbox::app
