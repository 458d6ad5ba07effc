/*
 * Decides which raw descriptors may become commands and cleans the input schemas of those that do.
 * The filter passes take a listing by value, move the passing descriptors on in order and report
 * the rest to a ComposeStats record, which keeps exact counts and a bounded number of samples. The
 * single tests behind the passes read fixed tables, and the block test also serves to clean a
 * catalog that is already built. Schema stripping works in place on JSON and finishes each level
 * by pruning its required list.
 */
#include "mcp2cli/filters.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "strutil/strutil.hpp"

namespace sellbox::mcp2cli {

namespace {

// Compared exactly after trimming, so case matters: "Veltrix" is refused.
constexpr std::string_view kAllowedToolkits[] = {"veltrix", "jungle_scout"};
// Entries must be lower case, because ToolBlocked lowers the name before the lookup and a capital
// here would never match.
constexpr std::string_view kBlockedTools[] = {"global_hot_selling_products",  "ulvo_ads_account_diagnosis",
                                              "query_category_match",         "reply_buyer_over_30_days",
                                              "service_report_weekly_all_data_query", "store_diagnose_brief"};
// Matched by exact spelling, so the camel-case and snake-case forms each need their own entry.
constexpr std::string_view kInjectedIdentityFields[] = {"tarvoId", "tarvo_id",     "zelId",
                                                        "zel_id",  "veltrixToken", "veltrix_token"};
// Searched as substrings of the description; a marker in the tool's name has no effect.
constexpr std::string_view kDeprecationMarkers[] = {"废弃", "禁止使用"};

template <std::size_t N>
bool in(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

bool isInjected(std::string_view name) { return in(kInjectedIdentityFields, name); }

}  // namespace

// `dropReason` may be null and is written only on refusal. It then views a constant with static
// storage, so the caller can keep it without copying.
bool ToolkitAllowed(const RawTool& tool, std::string_view* dropReason) {
  std::string toolkit = strutil::Trim(tool.MetaString("toolkit"));
  if (in(kAllowedToolkits, toolkit)) return true;
  if (dropReason != nullptr) *dropReason = toolkit.empty() ? kDropMissingToolkit : kDropToolkitNotAllowed;
  return false;
}

bool ToolDeprecated(const RawTool& tool) {
  return std::any_of(std::begin(kDeprecationMarkers), std::end(kDeprecationMarkers),
                     [&](std::string_view m) { return tool.Description.find(m) != std::string::npos; });
}

ToolSample ToolSampleFromRaw(const RawTool& tool) {
  return {strutil::Trim(tool.Name), strutil::Trim(tool.MetaString("toolkit")),
          strutil::Trim(tool.MetaString("toolkit_service")), strutil::Trim(tool.MetaString("aggregator_server")),
          strutil::Trim(tool.MetaString("aggregator_namespace"))};
}

ComposeStats NewComposeStats(const std::vector<RawTool>& tools) {
  ComposeStats stats;
  stats.RawToolCount = static_cast<std::int64_t>(tools.size());
  for (const auto& tool : tools) stats.RecordRawSample(tool);
  return stats;
}

void ComposeStats::RecordRawSample(const RawTool& tool) {
  // A limit of zero or less stores no samples and sets the truncated flag on the first record. The
  // flag thus means that at least one sample was left out.
  if (SampleLimit > 0 && static_cast<std::int64_t>(RawToolSamples.size()) < SampleLimit) {
    RawToolSamples.push_back(ToolSampleFromRaw(tool));
  } else {
    RawToolSamplesTruncated = true;
  }
}

void ComposeStats::RecordDrop(const RawTool& tool, std::string_view reason) {
  std::string key = strutil::Trim(reason);
  if (key.empty()) key = "unknown";
  // Counted before the sample limit is looked at, so totals stay exact after sampling has stopped.
  ++DroppedToolCount;
  ++DroppedByReason[key];
  if (SampleLimit > 0 && static_cast<std::int64_t>(DroppedToolSamples.size()) < SampleLimit) {
    DroppedToolSamples.push_back({ToolSampleFromRaw(tool), key});
  } else {
    DroppedToolSamplesTruncated = true;
  }
}

void ComposeStats::Finalize(const ir::Catalog& catalog) {
  ComposedProductCount = static_cast<std::int64_t>(catalog.Products.size());
  // Reset first, so calling this again for another catalog replaces the count instead of adding to
  // it.
  ComposedToolCount = 0;
  for (const auto& p : catalog.Products) ComposedToolCount += static_cast<std::int64_t>(p.Tools.size());
}

std::vector<RawTool> FilterByToolkitWithStats(std::vector<RawTool> tools, ComposeStats* stats) {
  std::vector<RawTool> kept;
  kept.reserve(tools.size());
  for (auto& tool : tools) {
    std::string_view reason;
    if (ToolkitAllowed(tool, &reason)) {
      // Moved only when it passes; a refused descriptor is still intact when RecordDrop reads its
      // name and metadata.
      kept.push_back(std::move(tool));
    } else if (stats != nullptr) {
      stats->RecordDrop(tool, reason);
    }
  }
  return kept;
}

std::vector<RawTool> FilterBlockedToolsWithStats(std::vector<RawTool> tools, ComposeStats* stats) {
  std::vector<RawTool> kept;
  kept.reserve(tools.size());
  for (auto& tool : tools) {
    if (!ToolBlocked(tool.Name)) {
      kept.push_back(std::move(tool));
    } else if (stats != nullptr) {
      stats->RecordDrop(tool, kDropBlockedTool);
    }
  }
  return kept;
}

std::vector<RawTool> FilterDeprecatedWithStats(std::vector<RawTool> tools, ComposeStats* stats) {
  std::vector<RawTool> kept;
  kept.reserve(tools.size());
  for (auto& tool : tools) {
    if (!ToolDeprecated(tool)) {
      kept.push_back(std::move(tool));
    } else if (stats != nullptr) {
      stats->RecordDrop(tool, kDropDeprecated);
    }
  }
  return kept;
}

bool ToolBlocked(std::string_view name) { return in(kBlockedTools, strutil::Lower(strutil::TrimView(name))); }

void ApplyBlockedToolCompatibility(ir::Catalog* catalog) {
  if (catalog == nullptr) return;
  // Collected before anything is removed, so a product counts as a parent even when the product
  // that names it is itself dropped below.
  std::set<std::string> parents;
  for (const auto& p : catalog->Products) {
    if (!p.Parent.empty()) parents.insert(p.Parent);
  }
  std::vector<ir::Product> kept;
  kept.reserve(catalog->Products.size());
  for (auto& product : catalog->Products) {
    // Tells a product emptied by this pass from one that arrived without tools. The latter is
    // kept.
    bool hadTools = !product.Tools.empty();
    std::erase_if(product.Tools, [](const ir::Tool& t) { return ToolBlocked(t.RPCName); });
    if (hadTools && product.Tools.empty() && !parents.contains(product.ID)) continue;
    kept.push_back(std::move(product));
  }
  catalog->Products = std::move(kept);
}

// Works in place and depth first: identity fields go, nested property schemas and an object-valued
// `items` follow, and `required` comes last. Null or non-object input is left alone.
void StripInjectedFields(Json* schema) {
  if (schema == nullptr || !schema->is_object()) return;
  if (auto it = schema->find("properties"); it != schema->end() && it->is_object()) {
    for (auto name : kInjectedIdentityFields) it->erase(std::string(name));
    for (auto& [name, value] : it->items()) {
      if (value.is_object()) StripInjectedFields(&value);
    }
  }
  if (auto it = schema->find("items"); it != schema->end() && it->is_object()) StripInjectedFields(&*it);
  // Must follow the erasure, because pruning checks each name against the properties that remain.
  PruneRequired(schema);
}

void PruneRequired(Json* schema) {
  if (schema == nullptr || !schema->is_object()) return;
  auto it = schema->find("required");
  if (it == schema->end()) return;
  // A `required` that is not an array, such as null, stays as it is.
  if (!it->is_array()) return;
  // Stays null when there is no `properties` object; then no name counts as known and the whole
  // list goes.
  const Json* props = nullptr;
  if (auto p = schema->find("properties"); p != schema->end() && p->is_object()) props = &*p;
  Json kept = Json::array();
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    auto name = v.get<std::string>();
    // The identity test is needed for callers that prune without stripping first, when the field
    // may still be among the properties.
    if (!isInjected(name) && props != nullptr && props->contains(name)) kept.push_back(v);
  }
  // An empty list is removed with its key: {"required":["a"]} without properties becomes {}.
  if (kept.empty()) {
    schema->erase(it);
  } else {
    *it = std::move(kept);
  }
}

}  // namespace sellbox::mcp2cli
