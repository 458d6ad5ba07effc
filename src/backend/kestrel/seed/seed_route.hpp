// The seed route: commands that the live catalog lacks but a seed catalog
// has. The gateway may no longer know such a command; the first time it says
// so the command is marked stale for the rest of the process, and while one
// call of a seed command is in flight further calls of it wait for that
// outcome instead of all hitting the gateway.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"

namespace sellbox::backend::kestrel {

// Route set, catalog revision, command path, RPC name, service domain and
// action version, trimmed and joined with NUL; empty when any of the first
// four is blank (such a command never probes and is never marked).
[[nodiscard]] std::string seedCommandIdentity(std::string_view routeSet, const executor::Invocation& invocation);

// Catalog source "seed_exact" with a non-blank catalog revision.
[[nodiscard]] bool isSeedExactInvocation(const executor::Invocation& invocation);

// "mcp_resource_not_found" / "seed_command_stale"; `serverCode`, when not
// blank, becomes the server error code.
[[nodiscard]] errors::Error seedCommandStaleError(std::string_view serverCode);

// The three shapes in which the gateway says it does not know the tool.
[[nodiscard]] bool managerUnknownToolError(const nlohmann::ordered_json& errorValue, std::string_view rpcName);
[[nodiscard]] bool managerUnknownToolResponse(std::string_view body, std::string_view rpcName);
[[nodiscard]] bool mcpUnknownToolResult(const nlohmann::ordered_json& data, std::string_view rpcName);

// The first tool (catalog order) whose command path or an alias equals the
// trimmed path; resolveUniqueExactCommand only when exactly one matches.
[[nodiscard]] std::optional<executor::CatalogCommandMatch> resolveExactCommand(
    const std::vector<ir::Product>& products, std::string_view path);
[[nodiscard]] std::optional<executor::CatalogCommandMatch> resolveUniqueExactCommand(
    const std::vector<ir::Product>& products, std::string_view path);

}  // namespace sellbox::backend::kestrel
