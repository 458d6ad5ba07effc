/*
 * Builds the trace object sent with a gateway call, or nothing if there is none to send. The
 * context comes from an environment variable; when it has no usable agent id, one is looked up in
 * the plugin registry of the current account. Finding that registry needs a storage key, taken
 * from the first of several places that holds a valid one, and the key becomes a directory name
 * under the user's home. A missing or unreadable source counts as absent and never as an error, so
 * tracing cannot make a call fail.
 */
#include "backend/kestrel/calls/trace.hpp"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "transport/trace.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::backend::kestrel {
namespace {

constexpr std::string_view kSellerAgentPlugin = "veltrix-com-storehand";
// Counts the members kept, not those read; the rest of the object is then ignored.
constexpr std::size_t kMaxTraceMembers = 64;
// A longer value is left out whole, not cut, so no half of a value is sent.
constexpr std::size_t kMaxTraceValueBytes = 4096;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// A file that is missing and one that does not parse look the same to the caller.
std::optional<nlohmann::json> readJSONFile(const std::filesystem::path& path) {
  auto text = pathutils::ReadFile(path.string());
  if (!text) return std::nullopt;
  auto doc = jsonstrict::DecodeOrDiscarded<nlohmann::json>(*text);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string stringMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::filesystem::path> home() {
  auto dir = pathutils::UserHomeDir();
  if (!dir || dir->empty()) return std::nullopt;
  return std::filesystem::path(*dir);
}

std::string metadataAccountID() {
  const auto metadata = transport::LoadTraceContext().Metadata;
  if (!metadata) return {};
  auto it = metadata->find("accountId");
  return it == metadata->end() ? std::string() : it->second;
}

}  // namespace

// The key becomes a single directory name, so it must have 1 to 128 ASCII letters, digits, '_' or
// '-'. Slashes and dots are out, which rules out "..".
bool isValidStorageKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string resolveFromDesktopSpaceState() {
  auto dir = home();
  if (!dir) return {};
  auto state = readJSONFile(*dir / ".tarvo" / "state" / "current-space.json");
  if (!state || !state->is_object()) return {};
  const std::string account = strutil::Trim(stringMember(*state, "accountId"));
  if (!isValidStorageKey(account)) return {};
  std::string key = account;
  // For a team, account "a1" and team "t9" give "a1_t9". A team without a valid id gives no key at
  // all, rather than the key of the account alone.
  if (stringMember(*state, "kind") == "team") {
    const std::string team = strutil::Trim(stringMember(*state, "teamId"));
    if (!isValidStorageKey(team)) return {};
    key = account + "_" + team;
  }
  // Checked again because joining adds length: two valid parts of 64 characters make 129, one over
  // the limit.
  return isValidStorageKey(key) ? key : std::string();
}

std::string resolveFromDefaultFile() {
  auto dir = home();
  if (!dir) return {};
  auto text = pathutils::ReadFile((*dir / ".sellbox" / "default_tarvo_id").string());
  if (!text) return {};
  return strutil::Trim(*text);
}

// The desktop state comes first, then the environment, the trace metadata and the default file. An
// invalid key in one place does not end the search.
std::string resolveStorageKey() {
  if (std::string key = resolveFromDesktopSpaceState(); isValidStorageKey(key)) return key;
  if (std::string key = strutil::Trim(env("SELLBOX_TARVO_ID")); isValidStorageKey(key)) return key;
  if (std::string key = strutil::Trim(metadataAccountID()); isValidStorageKey(key)) return key;
  if (std::string key = resolveFromDefaultFile(); isValidStorageKey(key)) return key;
  return {};
}

std::string PluginRegistryPath() {
  const std::string key = resolveStorageKey();
  if (key.empty()) return {};
  auto dir = home();
  if (!dir) return {};
  const auto accounts = (*dir / ".tarvo" / "accounts").lexically_normal();
  // Normalizing works on the text of the path only and does not follow links on disk.
  const auto registry = (accounts / key / "plugins" / "plugins.json").lexically_normal();
  // The key is validated already; the prefix test keeps any later change to
  // that rule from reading outside the accounts directory.
  std::string prefix = accounts.string();
  // The closing slash makes the prefix end at a whole directory name; without it a sibling such as
  // "accounts-old" would pass.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (!strutil::StartsWith(registry.string(), prefix)) return {};
  return registry.string();
}

std::vector<PluginAgent> ListPluginAgents() {
  const std::string registry = PluginRegistryPath();
  if (registry.empty()) return {};
  auto doc = readJSONFile(registry);
  if (!doc || !doc->is_object()) return {};
  std::vector<PluginAgent> out;
  for (const auto& [plugin, entry] : doc->items()) {
    if (!entry.is_object()) continue;
    // As stored: the caller trims what it sends.
    if (std::string id = stringMember(entry, "createdAgentId"); !strutil::Blank(id)) out.push_back({plugin, std::move(id)});
  }
  return out;
}

std::string ResolveSellerAgentID() {
  // Entries without a usable agent id are already left out, so a match here is not blank.
  for (const PluginAgent& agent : ListPluginAgents()) {
    if (agent.plugin == kSellerAgentPlugin) return agent.agentID;
  }
  return {};
}

std::optional<TraceObject> LoadMcpTraceContext() {
  const std::string raw = strutil::Trim(env("TARVO_TRACE_CONTEXT"));
  if (raw.empty()) return std::nullopt;
  auto doc = jsonstrict::DecodeOrDiscarded<nlohmann::json>(raw);
  if (doc.is_discarded() || !doc.is_object() || doc.empty()) return std::nullopt;
  TraceObject out;
  for (auto& [key, value] : doc.items()) {
    if (out.size() >= kMaxTraceMembers) break;
    // Members that are not text are skipped without dropping the others.
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxTraceValueBytes) continue;
    out[key] = text;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<TraceObject> BuildCallTrace() {
  std::optional<TraceObject> trace = LoadMcpTraceContext();
  // An agent id of nothing but spaces counts as missing.
  const bool hasAgent = trace && trace->contains("agentId") && !strutil::Trim(trace->at("agentId")).empty();
  if (!hasAgent) {
    // The blank id goes even if the registry offers no other, so it is never sent.
    if (trace) trace->erase("agentId");
    if (std::string agent = ResolveSellerAgentID(); !agent.empty()) {
      if (!trace) trace.emplace();
      (*trace)["agentId"] = agent;
    }
  }
  // Removing a blank agent id can leave the object empty, and an empty trace is reported as none.
  if (!trace || trace->empty()) return std::nullopt;
  return trace;
}

}  // namespace sellbox::backend::kestrel
