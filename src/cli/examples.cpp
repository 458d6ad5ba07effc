#include "cli/examples.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/shared/flag_plan.hpp"
#include "cli/shared/surface_names.hpp"
#include "ir/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

// A number flag refuses a placeholder before anything runs, so a number gets
// the tool's own default, else 1; so does an identifier held as text, which
// the tools check as a positive number too.
std::string sampleNumber(const ir::Property& property) {
  if (const auto* d = property.Default.get();
      d != nullptr && (d->is_number_integer() || (property.Type != "integer" && d->is_number()))) {
    return d->dump();
  }
  return "1";
}

bool namesAnIdentifier(std::string_view label) {
  return label == "id" || label.ends_with("_id") || label.ends_with("_ids");
}

std::string commandLineForPath(std::string_view path) {
  std::string words(path);
  std::replace(words.begin(), words.end(), '.', ' ');
  return "sellbox " + words;
}

}  // namespace

std::string exampleValueForAgentFlag(std::string_view flag, const ir::Property& property) {
  std::string label(flag);
  std::replace(label.begin(), label.end(), '-', '_');
  std::replace(label.begin(), label.end(), '.', '_');
  const auto first = label.find_first_not_of('_');
  label = first == std::string::npos ? std::string() : label.substr(first, label.find_last_not_of('_') - first + 1);
  if (label.empty()) label = "value";
  if (property.Type == "object" || property.Type == "array") return fmt::format("@{}.json", label);
  if (property.Type == "boolean") return "true";
  // A choice the tool declares runs where a placeholder would be refused.
  // Written unquoted: only a choice that is one shell word.
  for (const std::string& choice : property.Enum) {
    if (!choice.empty() && choice.find_first_of(" \t\n'\"$`\\;&|<>(){}*?!#~") == std::string::npos) return choice;
  }
  const std::string type = strutil::Lower(property.Type);
  if (type == "integer" || type == "number") return sampleNumber(property);
  if (type == "string" && namesAnIdentifier(label)) return "1";
  return fmt::format("<{}_value>", label);
}

std::string sendMsgStdinCommandExample(std::string_view path, const ir::Tool& tool,
                                       const overlay::ResolvedCommandMetadata& metadata) {
  if (!strutil::EqualFold(strutil::TrimView(tool.RPCName), "send_msg") || !tool.InputSchema) return {};
  const auto& props = tool.InputSchema->Properties;
  if (!props.contains("sendRequest") || !props.contains("domainEnum")) return {};
  // The two numbers are placeholder account ids.
  constexpr std::string_view kRequest =
      R"({"domainEnum":"ULVO","sendRequest":{"senderZelID":20012345,"receiverZelID":[20056789],)"
      R"("chatTypeEnum":"SINGLE","messageType":"CUSTOMER_TEXT","content":"Hello!"}})";
  std::string line = fmt::format("echo '{}' | {}", kRequest, commandLineForPath(path));
  if (metadata.RequiresYes) line += " --yes";
  return line + " --format json";
}

std::vector<std::string> uniqueExamples(const std::vector<std::string>& examples) {
  std::vector<std::string> out;
  for (const auto& example : examples) {
    std::string text = strutil::Trim(example);
    if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> commandExamples(std::string_view path, const ir::Product& product, const ir::Tool& tool,
                                         const overlay::ResolvedCommandMetadata& metadata) {
  if (std::string messaging = sendMsgStdinCommandExample(path, tool, metadata); !messaging.empty()) {
    return {std::move(messaging)};
  }
  const FlagPlans plans = buildParameterFlagPlans(product, tool, metadata);
  std::vector<std::string> words{commandLineForPath(path)};
  if (tool.InputSchema) {
    bool needs_params_file = false;
    for (const auto& name : tool.InputSchema->Required) {
      auto prop = tool.InputSchema->Properties.find(name);
      if (prop == tool.InputSchema->Properties.end()) continue;
      auto plan = plans.find(name);
      const std::string agent = plan == plans.end() ? std::string() : strutil::Trim(plan->second.AgentFlag);
      if (agent.empty()) {
        needs_params_file = true;
        continue;
      }
      words.push_back(fmt::format("--{} {}", agent, exampleValueForAgentFlag(agent, prop->second)));
    }
    if (needs_params_file) {
      words.emplace_back("--params-file");
      words.emplace_back("<params_file.json>");
    }
  }
  const std::string base = strutil::Join(words, " ");
  const bool dry_run = tool.SupportsDryRun.value_or(false);

  std::vector<std::string> variants;
  if (metadata.RequiresYes || ir::IsMutatingTool(tool)) {
    if (dry_run) variants.push_back(base + " --dry-run --format json");
    variants.push_back(base + (metadata.RequiresYes ? " --yes --format json" : " --format json"));
  } else {
    variants.push_back(base);
    const std::string& limit = metadata.LimitParam;
    if (metadata.Paginated && !limit.empty() && tool.InputSchema && tool.InputSchema->Properties.contains(limit)) {
      auto plan = plans.find(limit);
      std::string flag = plan == plans.end() ? std::string() : strutil::Trim(plan->second.AgentFlag);
      if (flag.empty()) flag = limit;
      variants.push_back(fmt::format("{} --{} 10 --format json", base, flag));
    } else {
      variants.push_back(base + " --format json");
    }
  }
  return uniqueExamples(variants);
}

std::string dynamicCommandExample(const ir::Product& product, const ir::Tool& tool) {
  const auto metadata = overlay::ResolveCommandMetadata(product, tool);
  return strutil::Join(commandExamples(surfaceCommandPath(product, tool), product, tool, metadata), "\n");
}

}  // namespace sellbox::cli
