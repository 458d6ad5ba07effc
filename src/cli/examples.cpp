/*
 * Builds sample command lines for a tool, and sample contents for the JSON files those lines refer
 * to, from the tool's input schema and its flag plans. commandExamples and commandInputFiles walk
 * the required parameters through the same helper and must agree: a parameter without a flag goes
 * into the params file, an object or array with a flag becomes an @file reference, and the rest is
 * written inline. The message-send tool is a special case that both check first. All functions
 * work from their arguments alone and keep no state.
 */
#include "cli/examples.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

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
  // For an "integer" property a default of 2.5 is passed over and "1" is used; for "number" it is
  // kept and printed as 2.5.
  if (const auto* d = property.Default.get();
      d != nullptr && (d->is_number_integer() || (property.Type != "integer" && d->is_number()))) {
    return d->dump();
  }
  return "1";
}

// Expects a label already normalized by placeholderLabel, since only underscores count as
// separators: "shop_id" matches, "shop-id" and "paid" do not.
bool namesAnIdentifier(std::string_view label) {
  return label == "id" || label.ends_with("_id") || label.ends_with("_ids");
}

// The label a flag's placeholders are named after: its words joined by _.
std::string placeholderLabel(std::string_view flag) {
  std::string label(flag);
  std::replace(label.begin(), label.end(), '-', '_');
  std::replace(label.begin(), label.end(), '.', '_');
  const auto first = label.find_first_not_of('_');
  // Underscores are cut from both ends: "-shop.id" becomes "_shop_id" and then "shop_id". A flag
  // made only of separators ends up as "value".
  label = first == std::string::npos ? std::string() : label.substr(first, label.find_last_not_of('_') - first + 1);
  return label.empty() ? "value" : label;
}

// A value of the property's type its checks take: a declared default or
// choice, else the placeholder a flag would get, in JSON; an object holds
// its required members, an array one item.
nlohmann::ordered_json sampleJSON(std::string_view label, const ir::Property& property, int depth) {
  using json = nlohmann::ordered_json;
  const std::string type = strutil::Lower(property.Type);
  if (type == "object") {
    json out = json::object();
    // Depths 0 to 4 are expanded; at depth 5 objects and arrays stay empty, which bounds the
    // recursion on deeply nested schemas.
    if (depth > 4) return out;
    for (const std::string& name : property.Required) {
      // A required name that the schema does not describe is skipped, as there is no type to build
      // a value from.
      if (auto it = property.Properties.find(name); it != property.Properties.end()) {
        out[name] = sampleJSON(name, it->second, depth + 1);
      }
    }
    return out;
  }
  if (type == "array") {
    if (!property.Items || depth > 4) return json::array();
    std::string item(label);
    // One trailing "s" is dropped to name the single item: string items of "tags" give
    // ["<tag_value>"], those of "order_ids" give ["1"]. The size check keeps a label of just "s"
    // from becoming empty.
    if (item.size() > 1 && item.ends_with('s')) item.pop_back();
    return json::array({sampleJSON(item, *property.Items, depth + 1)});
  }
  // Objects and arrays have returned by now, so a default declared on one of them is not used;
  // only its members or items are sampled.
  if (const auto* d = property.Default.get(); d != nullptr && !d->is_null()) return *d;
  if (type == "boolean") return true;
  if (!property.Enum.empty() && !property.Enum.front().empty()) return property.Enum.front();
  if (type == "integer" || type == "number") return 1;
  const std::string name = placeholderLabel(label);
  if (namesAnIdentifier(name)) return "1";
  return fmt::format("<{}_value>", name);
}

// "trade.orders.list" becomes "sellbox trade orders list".
std::string commandLineForPath(std::string_view path) {
  std::string words(path);
  std::replace(words.begin(), words.end(), '.', ' ');
  return "sellbox " + words;
}

// Each required parameter of `tool` the schema describes, with the flag an
// agent gives it ("" when it has none and goes in the params file).
template <typename Visit>
void forEachRequiredParameter(const ir::Tool& tool, const FlagPlans& plans, Visit&& visit) {
  // InputSchema is dereferenced without a test, so callers check it first. The order of Required
  // decides the order of the flags in the example.
  for (const auto& name : tool.InputSchema->Required) {
    auto prop = tool.InputSchema->Properties.find(name);
    if (prop == tool.InputSchema->Properties.end()) continue;
    auto plan = plans.find(name);
    visit(name, prop->second, plan == plans.end() ? std::string() : strutil::Trim(plan->second.AgentFlag));
  }
}

}  // namespace

// The checks run from most to least specific: an array flag "order-lines" gives
// "@order_lines.json", a string flag "shop-id" gives "1", and a string flag "note" without choices
// gives "<note_value>".
std::string exampleValueForAgentFlag(std::string_view flag, const ir::Property& property) {
  const std::string label = placeholderLabel(flag);
  if (property.Type == "object" || property.Type == "array") return fmt::format("@{}.json", label);
  if (property.Type == "boolean") return "true";
  // A choice the tool declares runs where a placeholder would be refused.
  // Written unquoted: only a choice that is one shell word.
  for (const std::string& choice : property.Enum) {
    // With the choices "on hold" and "open", the space rules out the first and "open" is returned.
    // If no choice qualifies, the type decides below.
    if (!choice.empty() && choice.find_first_of(" \t\n'\"$`\\;&|<>(){}*?!#~") == std::string::npos) return choice;
  }
  const std::string type = strutil::Lower(property.Type);
  if (type == "integer" || type == "number") return sampleNumber(property);
  if (type == "string" && namesAnIdentifier(label)) return "1";
  return fmt::format("<{}_value>", label);
}

// An empty result also serves as a signal: commandExamples then builds the general examples, and
// commandInputFiles goes on to look for files.
std::string sendMsgStdinCommandExample(std::string_view path, const ir::Tool& tool,
                                       const overlay::ResolvedCommandMetadata& metadata) {
  // The schema test must come before props is bound, because the reference is taken through
  // InputSchema.
  if (!strutil::EqualFold(strutil::TrimView(tool.RPCName), "send_msg") || !tool.InputSchema) return {};
  const auto& props = tool.InputSchema->Properties;
  if (!props.contains("sendRequest") || !props.contains("domainEnum")) return {};
  // The two numbers are placeholder account ids.
  constexpr std::string_view kRequest =
      R"({"domainEnum":"ULVO","sendRequest":{"senderZelID":20012345,"receiverZelID":[20056789],)"
      R"("chatTypeEnum":"SINGLE","messageType":"CUSTOMER_TEXT","content":"Hello!"}})";
  // Single quotes keep the shell from touching the double quotes in the JSON, so kRequest must not
  // contain a single quote itself.
  std::string line = fmt::format("echo '{}' | {}", kRequest, commandLineForPath(path));
  if (metadata.RequiresYes) line += " --yes";
  return line + " --format json";
}

// Repeats are compared after trimming. The linear search suits short lists; commandExamples passes
// two lines at most.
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
  // The message-send tool takes its request on stdin, so its one line replaces the flag-based
  // variants entirely.
  if (std::string messaging = sendMsgStdinCommandExample(path, tool, metadata); !messaging.empty()) {
    return {std::move(messaging)};
  }
  const FlagPlans plans = buildParameterFlagPlans(product, tool, metadata);
  std::vector<std::string> words{commandLineForPath(path)};
  if (tool.InputSchema) {
    bool needs_params_file = false;
    forEachRequiredParameter(tool, plans, [&](const std::string&, const auto& prop, const std::string& agent) {
      // However many parameters lack a flag, the params file is named once, after all the flags.
      if (agent.empty()) {
        needs_params_file = true;
        return;
      }
      words.push_back(fmt::format("--{} {}", agent, exampleValueForAgentFlag(agent, prop)));
    });
    if (needs_params_file) {
      words.emplace_back("--params-file");
      words.emplace_back(std::string(kParamsFileExample));
    }
  }
  const std::string base = strutil::Join(words, " ");
  const bool dry_run = tool.SupportsDryRun.value_or(false);

  std::vector<std::string> variants;
  // A command that needs confirmation gets no bare variant: the dry run comes first when the tool
  // supports it, then the line with --yes.
  if (metadata.RequiresYes) {
    if (dry_run) variants.push_back(base + " --dry-run --format json");
    variants.push_back(base + (metadata.RequiresYes ? " --yes --format json" : " --format json"));
  } else {
    variants.push_back(base);
    const std::string& limit = metadata.LimitParam;
    // The page-size flag is shown only when the schema really has the limit parameter. Without a
    // planned flag the parameter name is used, so a limit parameter "page_size" with the flag
    // "page-size" gives "--page-size 10".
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

nlohmann::ordered_json commandInputFiles(const ir::Product& product, const ir::Tool& tool,
                                         const overlay::ResolvedCommandMetadata& metadata) {
  using json = nlohmann::ordered_json;
  json files = json::object();
  // The path is left empty because only the emptiness of the example matters here. The
  // message-send tool reads its request from stdin and so has no files to describe.
  if (!tool.InputSchema || !sendMsgStdinCommandExample("", tool, metadata).empty()) return files;
  const FlagPlans plans = buildParameterFlagPlans(product, tool, metadata);
  json params = json::object();
  forEachRequiredParameter(tool, plans, [&](const std::string& name, const auto& prop, const std::string& agent) {
    if (agent.empty()) {
      params[name] = sampleJSON(name, prop, 0);
    } else if (prop.Type == "object" || prop.Type == "array") {
      // Keyed by the flag as typed, while the name after @ in the example is the normalized label:
      // flag "order-lines" reads "@order_lines.json". Scalars with a flag are written inline and
      // need no entry.
      files[agent] = json{{"format", "json"},
                          {"description", fmt::format("The value of --{} as JSON ({} {}), read from the file after @",
                                                      agent, prop.Type, name)},
                          {"example", sampleJSON(agent, prop, 0)}};
    }
  });
  // Added after the walk, so this entry follows the per-flag files and is absent when each
  // required parameter has a flag.
  if (!params.empty()) {
    files["params-file"] = json{{"format", "json"},
                                {"description", "The tool's parameters that have no flag of their own, as one JSON "
                                                "object; the flags given fill the rest"},
                                {"example", std::move(params)}};
  }
  return files;
}

// Resolves the metadata and the path itself, so a caller needs only the product and the tool.
std::string dynamicCommandExample(const ir::Product& product, const ir::Tool& tool) {
  const auto metadata = overlay::ResolveCommandMetadata(product, tool);
  return strutil::Join(commandExamples(surfaceCommandPath(product, tool), product, tool, metadata), "\n");
}

}  // namespace sellbox::cli
