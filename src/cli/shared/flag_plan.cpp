/*
 * Turns the input schema of a tool into one flag plan per property, in three passes over a shared
 * table of taken names. The table starts with the local and flow flags, and each alias that a
 * property claims is added to it, so the order of claims decides who gets a name. The first pass
 * hands out ordinary aliases and picks the agent flag, the second adds the fixed per-tool aliases,
 * and the third adds those from the catalog's compatibility metadata. Later passes can add
 * spellings but cannot change an agent flag.
 */
#include "cli/shared/flag_plan.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "cli/shared/semantic_params.hpp"
#include "ir/command.hpp"
#include "ir/compatibility.hpp"
#include "ir/names.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

struct LosslessEntry {
  std::string_view tool;
  std::string_view reduced;
  std::array<std::string_view, 3> aliases;  // empty entries unused
};

// The tool and reduced columns must already be in the form that toolKey and reducedParamName
// produce, lower-case and, for parameters, without "-" or "_"; a row written otherwise never
// matches. A tool may have several rows, one for each parameter.
constexpr std::array<LosslessEntry, 9> kLossless{{
    {"batch_edit_optimize", "mainimageurl", {"mainImageUrl", "main_image_url", ""}},
    {"get_buyer_basic_info", "contactzelid", {"zel-id", "zelId", "zelid"}},
    {"query_recent_conversation", "selfzelid", {"zel-id", "zelId", ""}},
    {"query_recent_conversation", "count", {"page-size", "pageSize", ""}},
    {"query_recent_conversation", "limittimestamp", {"next-time-stamp", "nextTimeStamp", ""}},
    {"query_seller_knowledge", "query", {"keyword", "", ""}},
    {"query_conversation_msg_timerange", "starttime", {"begin-time", "beginTime", ""}},
    {"query_seller_shop_dim_diag_data", "buyertype", {"buyer-circle-type", "buyerCircleType", ""}},
    {"query_seller_shop_dim_diag_data", "querydate", {"stat-date", "statDate", ""}},
}};

constexpr std::array<std::string_view, 4> kNoopDomainTools{
    "get_buyer_basic_info", "get_seller_basic_info", "query_seller_knowledge", "query_seller_shop_dim_diag_data"};

// Reserved for every tool without condition, so a property called "format" cannot be set by a flag
// of its own name.
constexpr std::array<std::string_view, 11> kLocalFlags{
    "token-stdin", "debug",      "format",      "jq",          "fields",        "output",
    "timeout",     "compact-output", "json-file", "params-file", "keep-json-file"};

std::string toolKey(std::string_view rpc_name) { return strutil::Lower(strutil::TrimView(rpc_name)); }

// A name counts as kebab when KebabCase leaves it as it is: "page-size" passes, "pageSize" does
// not.
bool isKebab(std::string_view name) { return !name.empty() && ir::KebabCase(name) == name; }

void appendUnique(std::vector<std::string>* out, std::string_view candidate) {
  std::string c = strutil::Trim(candidate);
  if (c.empty() || std::find(out->begin(), out->end(), c) != out->end()) return;
  out->push_back(std::move(c));
}

}  // namespace

std::vector<std::string> sortedToolPropertyNames(const ir::Tool& tool) {
  std::vector<std::string> names;
  if (!tool.InputSchema) return names;
  for (const auto& [name, _] : tool.InputSchema->Properties) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Gives at most one alias, and none when the name is already in kebab form.
std::vector<std::string> ownKebabParameterAliases(std::string_view name) {
  const std::string trimmed = strutil::Trim(name);
  std::string kebab = strutil::Trim(ir::KebabCase(trimmed));
  if (kebab.empty() || kebab == trimmed) return {};
  return {std::move(kebab)};
}

std::vector<std::string> losslessCommandParameterAliases(std::string_view rpc_name, std::string_view param) {
  const std::string tool = toolKey(rpc_name);
  const std::string reduced = reducedParamName(param);
  for (const auto& entry : kLossless) {
    if (entry.tool != tool || entry.reduced != reduced) continue;
    std::vector<std::string> out;
    for (auto alias : entry.aliases) {
      if (!alias.empty()) out.emplace_back(alias);
    }
    // Returning at the first match is enough because no tool and parameter pair has two rows.
    return out;
  }
  return {};
}

std::vector<std::string> commandNoopCompatibilityFlags(std::string_view rpc_name) {
  const std::string tool = toolKey(rpc_name);
  if (std::find(kNoopDomainTools.begin(), kNoopDomainTools.end(), tool) != kNoopDomainTools.end()) {
    return {"domain"};
  }
  return {};
}

std::vector<std::string> parameterAliases(std::string_view name, const ir::FlagHint& hint,
                                          const overlay::ResolvedCommandMetadata& metadata) {
  // The order is a ranking: buildParameterFlagPlans claims in this order and may take the first
  // kebab alias as the agent flag, so a hint's alias goes ahead of the derived forms.
  std::vector<std::string> out;
  appendUnique(&out, hint.Alias);
  for (const auto& alias : semanticParameterAliases(name)) appendUnique(&out, alias);
  appendUnique(&out, ir::KebabCase(name));
  if (name.find('_') != std::string_view::npos) {
    std::string dashed(name);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    appendUnique(&out, dashed);
  }
  // The emptiness checks here and below keep unset metadata from matching a property with an empty
  // name.
  if (!metadata.IdempotencyKeyParam.empty() && name == metadata.IdempotencyKeyParam) {
    appendUnique(&out, "idempotency-key");
  }
  if (!metadata.CursorParam.empty() && name == metadata.CursorParam) appendUnique(&out, "cursor");
  if (!metadata.LimitParam.empty() && name == metadata.LimitParam) appendUnique(&out, "limit");
  return out;
}

// Looks through every source of business flag names: the properties with their derived aliases,
// the hints and the compatibility aliases. dynamicReservedParameterFlagNames uses it to decide
// whether a semantic local flag must give way.
bool toolBusinessFlagNameCollision(std::string_view flag, const ir::Tool& tool) {
  if (tool.InputSchema) {
    for (const auto& [name, _] : tool.InputSchema->Properties) {
      if (name == flag) return true;
      for (const auto& alias : ownKebabParameterAliases(name)) {
        if (alias == flag) return true;
      }
      for (const auto& alias : semanticParameterAliases(name)) {
        if (alias == flag) return true;
      }
      for (const auto& alias : losslessCommandParameterAliases(tool.RPCName, name)) {
        if (alias == flag) return true;
      }
    }
  }
  for (const auto& hint : tool.FlagHints) {
    if (strutil::TrimView(hint.Alias) == flag || strutil::TrimView(hint.Shorthand) == flag) return true;
  }
  if (tool.Compatibility) {
    for (const auto& alias : tool.Compatibility->ParameterAliases) {
      if (alias.Alias == flag) return true;
    }
  }
  return false;
}

ReservedFlagNames dynamicReservedParameterFlagNames(const ir::Product& product, const ir::Tool& tool,
                                                    const overlay::ResolvedCommandMetadata& metadata) {
  ReservedFlagNames reserved;
  for (auto name : kLocalFlags) reserved.emplace(std::string(name), "local");
  for (std::string_view name : {"input-artifact", "select"}) {
    // These two local flags yield to a tool that uses the name itself. Without an input schema
    // they stay reserved, whatever the hints say.
    if (!tool.InputSchema || !toolBusinessFlagNameCollision(name, tool)) {
      reserved.emplace(std::string(name), "semantic_local");
    }
  }
  if (tool.SupportsDryRun.value_or(false)) reserved.emplace("dry-run", "local");
  if (metadata.RequiresYes || ir::MayWrite(tool)) reserved.emplace("yes", "local");
  if (toolHasTimeProfile(tool)) reserved.emplace("time", "local");
  for (const auto& flag : toolFlowFlagNames(product, tool)) {
    const std::string name = strutil::Trim(flag);
    // emplace keeps the first owner, so a flow flag that repeats a local one stays "local".
    if (!name.empty()) reserved.emplace(name, "flow");
  }
  return reserved;
}

FlagPlans buildParameterFlagPlans(const ir::Product& product, const ir::Tool& tool,
                                  const overlay::ResolvedCommandMetadata& metadata) {
  FlagPlans plans;
  if (!tool.InputSchema) return plans;

  std::map<std::string, ir::FlagHint> hints;
  // When two hints name the same property, the later one wins.
  for (const auto& hint : tool.FlagHints) hints[hint.PropertyName] = hint;
  const std::vector<std::string> names = sortedToolPropertyNames(tool);
  const std::set<std::string, std::less<>> declared(names.begin(), names.end());
  // Counts how many properties share a semantic key. With productId and prod_id, "prod-id" reaches
  // 2 and both count as ambiguous below.
  std::map<std::string, int> key_count;
  for (const auto& name : names) {
    if (auto key = normalizedSemanticParamKey(name); !key.empty()) ++key_count[key];
  }

  ReservedFlagNames reserved = dynamicReservedParameterFlagNames(product, tool, metadata);
  auto claim = [&](ParameterFlagPlan& plan, std::string_view raw) {
    const std::string candidate = strutil::Trim(raw);
    // A declared property name is refused even if its owner comes later in the order, so an alias
    // never shadows another property. The reserved check also drops repeats within one plan.
    if (candidate.empty() || candidate == plan.WireName || declared.contains(candidate) ||
        reserved.contains(candidate)) {
      return;
    }
    reserved.emplace(candidate, plan.WireName);
    plan.Aliases.push_back(candidate);
  };

  for (const auto& name : names) {
    ParameterFlagPlan plan;
    plan.WireName = name;
    // Claims refuse declared names, so only a local or flow flag can make this false.
    plan.PrimaryAvailable = !reserved.contains(name);
    const std::string key = normalizedSemanticParamKey(name);
    const bool ambiguous = !key.empty() && key_count[key] > 1;
    const ir::FlagHint hint = hints.contains(name) ? hints[name] : ir::FlagHint{};
    // An ambiguous property gets just its own kebab form, since a shared semantic alias would not
    // tell which property is meant: productId keeps "product-id" and prod_id keeps "prod-id".
    const auto candidates = ambiguous ? ownKebabParameterAliases(name) : parameterAliases(name, hint, metadata);
    for (const auto& candidate : candidates) claim(plan, candidate);

    if (!ambiguous && !key.empty()) {
      // The semantic key is preferred, so agents see one spelling across tools, but only if this
      // property really won it or is itself named so.
      if (std::find(plan.Aliases.begin(), plan.Aliases.end(), key) != plan.Aliases.end()) {
        plan.AgentFlag = key;
      } else if (plan.PrimaryAvailable && name == key) {
        plan.AgentFlag = name;
      }
    }
    if (plan.AgentFlag.empty()) {
      for (const auto& alias : plan.Aliases) {
        if (isKebab(alias)) {
          plan.AgentFlag = alias;
          break;
        }
      }
    }
    if (plan.AgentFlag.empty() && plan.PrimaryAvailable && isKebab(name)) plan.AgentFlag = name;
    // With both "page-size" and "pageSize" declared, pageSize loses its kebab alias to the other
    // property and is not kebab itself, so no agent flag is left.
    plan.ParamsFileOnly = plan.AgentFlag.empty();
    plans.emplace(name, std::move(plan));
  }

  // Runs after every property has made its ordinary claims, so these extra spellings cannot take a
  // name from one that comes later.
  for (const auto& name : names) {
    for (const auto& alias : losslessCommandParameterAliases(tool.RPCName, name)) claim(plans[name], alias);
  }

  if (tool.Compatibility && tool.Compatibility->Version == 1) {
    for (const auto& entry : tool.Compatibility->ParameterAliases) {
      const std::string alias = strutil::Trim(entry.Alias);
      const std::string param = strutil::Trim(entry.Parameter);
      auto it = plans.find(param);
      // An entry for an unknown property or with an invalid flag name is skipped without an error;
      // the others still apply.
      if (it == plans.end() || !ir::ValidCompatibilityFlagName(alias)) continue;
      claim(it->second, alias);
    }
  }
  return plans;
}

}  // namespace sellbox::cli
