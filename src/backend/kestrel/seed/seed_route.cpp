/*
 * Supports running a command taken from the seed: finds the tool for a path, gives an invocation a
 * comparable identity, and recognises answers saying that the tool is unknown. The recognisers
 * match whole messages instead of fragments, so that another failure that merely mentions a
 * missing tool isn't taken for a stale command. The functions keep no state between calls, so any
 * record of stale identities is the caller's to hold.
 */
#include "backend/kestrel/seed/seed_route.hpp"

#include <nlohmann/json.hpp>

#include "backend/kestrel/shared/reasons.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::backend::kestrel {

namespace {


bool matchesPath(const ir::Product& product, const ir::Tool& tool, std::string_view path) {
  if (ir::ToolPath(product, tool) == path) return true;
  for (const std::string& alias : ir::CommandAliases(product, tool)) {
    if (alias == path) return true;
  }
  return false;
}

}  // namespace

// Joins route set, revision, command path, RPC name, domain and action version into one key. The
// revision is part of it, so the same command from another catalog revision gets a different
// identity.
std::string seedCommandIdentity(std::string_view routeSet, const executor::Invocation& invocation) {
  const ir::Product& product = invocation.Product;
  std::string domain;
  // The first name that isn't blank wins, in this order; changing the order can change the
  // identity of the same command.
  for (const std::string* candidate : {&product.ServiceName, &product.DomainName, &product.ServerKey}) {
    domain = std::string(strutil::TrimSpace(*candidate));
    if (!domain.empty()) break;
  }
  const std::vector<std::string> parts{std::string(strutil::TrimSpace(routeSet)),
                                       std::string(strutil::TrimSpace(invocation.Catalog.Revision)),
                                       std::string(strutil::TrimSpace(executor::CommandPath(product, invocation.Tool))),
                                       std::string(strutil::TrimSpace(invocation.Tool.RPCName)),
                                       domain,
                                       std::string(strutil::TrimSpace(invocation.Tool.ActionVersion))};
  // The first four parts are required, and an empty string means no identity. Domain and action
  // version may be blank, yet keep their place in the key.
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts[i].empty()) return "";
  }
  // The explicit length keeps the NUL, which a plain literal would lose. As a separator it stops
  // the parts ab, c and a, bc from giving the same key.
  return strutil::Join(parts, std::string_view("\0", 1));
}

bool isSeedExactInvocation(const executor::Invocation& invocation) {
  return strutil::TrimSpace(invocation.Catalog.Source) == "seed_exact" &&
         !strutil::TrimSpace(invocation.Catalog.Revision).empty();
}

errors::Error seedCommandStaleError(std::string_view serverCode) {
  errors::Options options{
      errors::WithReason(reasons::kMcpResourceNotFound), errors::WithSubreason("seed_command_stale"),
      errors::WithOperation("tools/call"), errors::WithRetryable(false),
      errors::WithHint("Refresh the live command catalog and use a currently registered canonical command. This "
                       "process will not call the same stale seed command again.")};
  if (const std::string code = std::string(strutil::TrimSpace(serverCode)); !code.empty()) {
    errors::ServerDiagnostics diag;
    diag.ServerErrorCode = code;
    options.push_back(errors::WithServerDiag(diag));
  }
  return errors::NewAPI("Embedded seed command is no longer registered by the Tarvo Desktop gateway", options);
}

bool managerUnknownToolError(const nlohmann::ordered_json& errorValue, std::string_view rpcName) {
  const std::string name = std::string(strutil::TrimSpace(rpcName));
  if (name.empty() || !errorValue.is_string()) return false;
  const std::string& text = errorValue.get_ref<const std::string&>();
  const std::string prefix = "[MCPManager] Tool '" + name + "' not found in discovered tool routes after refresh (";
  constexpr std::string_view kSuffix = " routes registered)";
  // The <= demands at least one character between prefix and suffix, which also keeps the two from
  // overlapping and the length below from wrapping. A text ending in (12 routes registered) leaves
  // 12 as the count, and only digits pass.
  if (text.size() <= prefix.size() + kSuffix.size() || !strutil::StartsWith(text, prefix) ||
      std::string_view(text).substr(text.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const std::string_view count = std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - kSuffix.size());
  for (char c : count) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool managerUnknownToolResponse(std::string_view body, std::string_view rpcName) {
  auto doc = jsonstrict::Decode(body);
  if (!doc || !doc->is_object() || !doc->contains("success") || !doc->contains("error")) return false;
  const auto& success = (*doc)["success"];
  // Only a boolean true rules the body out; null or another type goes on to the error check.
  if (success.is_boolean() && success.get<bool>()) return false;
  return managerUnknownToolError((*doc)["error"], rpcName);
}

bool mcpUnknownToolResult(const nlohmann::ordered_json& data, std::string_view rpcName) {
  const std::string name = std::string(strutil::TrimSpace(rpcName));
  if (name.empty() || !data.is_object()) return false;
  // The answer may sit under result, at any depth. If the nested value doesn't match, the object
  // itself is still examined.
  if (auto it = data.find("result"); it != data.end() && mcpUnknownToolResult(*it, name)) return true;
  auto isError = data.find("isError");
  if (isError == data.end() || !isError->is_boolean() || !isError->get<bool>()) return false;
  auto content = data.find("content");
  if (content == data.end() || !content->is_array() || content->size() != 1) return false;
  const auto& item = content->front();
  if (!item.is_object()) return false;
  auto type = item.find("type");
  auto text = item.find("text");
  return type != item.end() && *type == "text" && text != item.end() && text->is_string() &&
         text->get_ref<const std::string&>() == "Unknown tool: " + name;
}

// Takes the first match in catalog order, even if others follow, while resolveUniqueExactCommand
// below treats a second match as ambiguous.
std::optional<executor::CatalogCommandMatch> resolveExactCommand(const std::vector<ir::Product>& products,
                                                                 std::string_view path) {
  const std::string wanted = std::string(strutil::TrimSpace(path));
  for (const auto& product : products) {
    for (const auto& tool : product.Tools) {
      if (matchesPath(product, tool, wanted)) {
        return executor::CatalogCommandMatch{product, tool, ir::ToolPath(product, tool)};
      }
    }
  }
  return std::nullopt;
}

std::optional<executor::CatalogCommandMatch> resolveUniqueExactCommand(const std::vector<ir::Product>& products,
                                                                       std::string_view path) {
  const std::string wanted = std::string(strutil::TrimSpace(path));
  std::optional<executor::CatalogCommandMatch> found;
  for (const auto& product : products) {
    for (const auto& tool : product.Tools) {
      if (!matchesPath(product, tool, wanted)) continue;
      // Every match counts here, without the sensitive and idempotent filter that
      // resolveSeedCommand applies first.
      if (found) return std::nullopt;
      found = executor::CatalogCommandMatch{product, tool, ir::ToolPath(product, tool)};
    }
  }
  return found;
}

}  // namespace sellbox::backend::kestrel
