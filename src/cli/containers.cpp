/*
 * Handles a command line that stops at a product or group instead of a tool.
 * attachDynamicContainerRun installs runDynamicContainer, which turns a leftover word into an
 * error and otherwise shows help or builds a JSON listing. The listing is read from annotations on
 * the command and its children, so those must be set before the command runs. It may then be
 * wrapped in an envelope with metadata, and goes through the same preparation and rendering steps
 * whatever the format. No state is kept between calls.
 */
#include "cli/containers.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "agentcontract/contract.hpp"
#include "cli/shared/reasons.hpp"
#include "cli/tool_output.hpp"
#include "cli/tree.hpp"
#include "ir/command.hpp"
#include "output/format.hpp"
#include "strutil/edit_distance.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

using json = nlohmann::ordered_json;

std::string sourceKindOf(const cobracmd::Command& cmd) {
  std::string kind = cmd.TrimmedAnnotation(kAnnotationDynamicSourceKind);
  return kind.empty() ? "dynamic" : kind;
}

// Without a command annotation the text is derived from the dotted path, so the caller passes the
// path of this same command.
std::string commandOf(const cobracmd::Command& cmd, const std::string& path) {
  std::string command = cmd.TrimmedAnnotation(kAnnotationDynamicString);
  return command.empty() ? ir::CommandStringFromPath(path) : command;
}

}  // namespace

// One pass keeps the smallest distance. For "ordr", the candidates "order" and "orders" are 1 and
// 2 edits away, so "order" is returned.
std::string closestSuggestion(std::string_view input, const std::vector<std::string>& candidates) {
  const std::string want = strutil::Lower(strutil::TrimView(input));
  if (want.empty() || candidates.empty()) return {};
  const std::string* best = nullptr;
  int best_distance = 0;
  for (const auto& candidate : candidates) {
    const std::string lowered = strutil::Lower(strutil::TrimView(candidate));
    if (lowered.empty()) continue;
    const int d = strutil::EditDistance(want, lowered);
    // The tie-break compares the names as written, not lowered, and makes the result independent
    // of the order of the candidates.
    if (!best || d < best_distance || (d == best_distance && candidate < *best)) {
      best = &candidate;
      best_distance = d;
    }
  }
  // best stays null when each candidate is blank. The limit is absolute, not relative to length:
  // "abc" and "xyz" are 3 apart and still match.
  return best && best_distance <= 3 ? *best : std::string();
}

// Hidden children are left out, so an error message does not reveal them.
std::string closestDynamicChildSuggestion(std::string_view arg, const cobracmd::Command* cmd) {
  if (!cmd) return {};
  std::vector<std::string> names;
  for (const cobracmd::Command* child : cmd->Commands()) {
    if (!child->Hidden) names.push_back(child->Name());
  }
  return closestSuggestion(arg, names);
}

// The suggestion is attached twice: as a sentence in the hint for people and as a bare name for
// programs.
errors::Error unknownDynamicSubcommandError(std::string_view arg, cobracmd::Command& cmd) {
  errors::Options options{errors::WithReason(reasons::kUnknownCommand)};
  if (std::string suggestion = closestDynamicChildSuggestion(arg, &cmd); !suggestion.empty()) {
    options.push_back(errors::WithHint(fmt::format("Did you mean `{}`?", suggestion)));
    options.push_back(errors::WithSuggestions({suggestion}));
  }
  return errors::NewValidation(
      fmt::format("unknown command {} for {}", strutil::Quote(arg), strutil::Quote(cmd.CommandPath())), options);
}

json dynamicContainerPayload(const cobracmd::Command& cmd) {
  const std::string path = cmd.TrimmedAnnotation(kAnnotationDynamicPath);
  json payload = json::object();
  payload["path"] = path;
  // A path without a dot is a product: "trade" gives "product", "trade.orders" gives "group". An
  // empty path also gives "group".
  payload["node_type"] = !path.empty() && path.find('.') == std::string::npos ? "product" : "group";
  payload["source_kind"] = sourceKindOf(cmd);
  payload["command"] = commandOf(cmd, path);
  json children = json::array();
  for (const cobracmd::Command* child : cmd.Commands()) {
    const std::string child_path = child->TrimmedAnnotation(kAnnotationDynamicPath);
    // A child without a path annotation is not listed, even when it is visible.
    if (child->Hidden || child_path.empty()) continue;
    const bool group = child->HasSubCommands();
    json entry = json::object();
    entry["name"] = child->Name();
    entry["path"] = child_path;
    entry["node_type"] = group ? "group" : "command";
    entry["source_kind"] = sourceKindOf(*child);
    entry["command"] = commandOf(*child, child_path);
    entry["summary"] = child->Short;
    if (group) entry["child_count"] = child->Commands().size();
    children.push_back(std::move(entry));
  }
  // Sorted by byte order of the path, so the listing does not depend on registration order;
  // children with equal paths keep theirs.
  std::stable_sort(children.begin(), children.end(),
                   [](const json& a, const json& b) { return a["path"].get<std::string>() < b["path"].get<std::string>(); });
  payload["children"] = std::move(children);
  if (!cmd.Short.empty()) payload["summary"] = cmd.Short;
  return payload;
}

// source_kind starts as "dynamic" and is overwritten by a non-blank annotation. Blank annotations
// add no key.
json dynamicContainerMeta(const cobracmd::Command& cmd) {
  json meta = json::object();
  meta["source_kind"] = "dynamic";
  for (auto [annotation, key] :
       {std::pair{kAnnotationDynamicPath, "path"}, std::pair{kAnnotationDynamicString, "command"},
        std::pair{kAnnotationDynamicSourceKind, "source_kind"}, std::pair{kAnnotationDynamicProduct, "product"}}) {
    if (std::string value = cmd.TrimmedAnnotation(annotation); !value.empty()) meta[key] = value;
  }
  return meta;
}

cobracmd::Result runDynamicContainer(cobracmd::Command& cmd, const cobracmd::Args& args) {
  if (!args.empty()) return std::unexpected(unknownDynamicSubcommandError(args[0], cmd));
  std::string format_text = dynamicStringFlag(cmd, "format");
  const std::string jq = dynamicStringFlag(cmd, "jq");
  const std::string fields = dynamicStringFlag(cmd, "fields");
  const std::string output_path = dynamicStringFlag(cmd, "output");
  const output::Format format = output::ResolveFormatForWriter(format_text, cmd.OutFD());
  // Help needs all of these conditions: an explicit "--format table", or a jq, fields or output
  // flag, asks for data and gets the listing.
  if (strutil::Trim(format_text) == "auto" && format == output::Format::Table && jq.empty() &&
      strutil::TrimView(fields).empty() && output_path.empty()) {
    cmd.Help();
    return {};
  }
  json value = dynamicContainerPayload(cmd);
  if (shouldRenderDynamicEnvelope(format, jq, fields)) {
    value = json{{"success", true}, {"data", std::move(value)}, {"meta", dynamicContainerMeta(cmd)}};
  }
  // The marker is applied after the wrapping, so it goes on the outermost value, envelope or bare
  // payload.
  if (format == output::Format::JSON && agentcontract::FromEnv() == agentcontract::V2) {
    agentcontract::ApplyMarker(&value, agentcontract::V2);
  }
  // prepared must outlive the render call, which reads the value it holds.
  PreparedDynamicOutput prepared =
      prepareDynamicOutput(cmd, std::move(value), format, jq, fields, output_path, std::nullopt, std::nullopt);
  const output::RenderOptions options = renderOptionsFor(prepared);
  output::RenderStats stats;
  auto rendered = output::RenderWithStats(cmd.OutOrStdout(), *prepared.Value, options, stats);
  if (!rendered) return std::unexpected(rendered.error());
  return {};
}

// Accepting arbitrary arguments lets an unmatched word reach the handler; a stricter rule would
// refuse it before a suggestion could be made.
void attachDynamicContainerRun(cobracmd::Command* cmd) {
  cmd->ArgsRule = cobracmd::ArbitraryArgs();
  cmd->Run = runDynamicContainer;
}

}  // namespace sellbox::cli
