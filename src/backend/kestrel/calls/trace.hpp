// The trace object that every gateway call and telemetry post carries: the
// trace context handed down by the hosting agent, plus the seller agent id
// found through the desktop app's own files. Nothing here fails: a missing
// or malformed piece only leaves that piece out. Every call reads the files
// and the environment anew; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::backend::kestrel {

using TraceObject = std::map<std::string, std::string>;

// 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
[[nodiscard]] bool isValidStorageKey(std::string_view key);

// The account key of this computer: the desktop's current space, then
// SELLBOX_TARVO_ID, then the accountId of SELLBOX_METADATA, then
// ~/.sellbox/default_tarvo_id; "" when none is a valid key.
[[nodiscard]] std::string resolveStorageKey();
[[nodiscard]] std::string resolveFromDesktopSpaceState();
[[nodiscard]] std::string resolveFromDefaultFile();

// The agent that the seller agent plugin created for the active account, as
// stored; "" when any step is missing.
[[nodiscard]] std::string ResolveSellerAgentID();

// The desktop's plugin registry of the active account (each plugin's agent
// under createdAgentId), and the agents it names; empty when there is no
// active account.
struct PluginAgent {
  std::string plugin;
  std::string agentID;
};
[[nodiscard]] std::string PluginRegistryPath();
[[nodiscard]] std::vector<PluginAgent> ListPluginAgents();

// The text members (each at most 4096 bytes, at most 64) of the JSON object
// in TARVO_TRACE_CONTEXT; nothing when unset, not an object, or empty.
[[nodiscard]] std::optional<TraceObject> LoadMcpTraceContext();

// The trace context with a non-blank agentId, resolved from the desktop
// files when the context has none; nothing when the result is empty.
[[nodiscard]] std::optional<TraceObject> BuildCallTrace();

}  // namespace sellbox::backend::kestrel
