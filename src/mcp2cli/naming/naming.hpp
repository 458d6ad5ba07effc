// Names on the command line of catalog tools: kebab forms, domain keys,
// titles, verb-noun CLI names, and the fixed service, group and description
// tables.
#pragma once

#include "mcp2cli/shared/raw_tool.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::mcp2cli {

[[nodiscard]] std::string ToKebabCase(std::string_view name);
[[nodiscard]] std::vector<std::string> Tokens(std::string_view name);
// "query_recent_conversation" -> "Query Recent Conversation"; a name
// without tokens comes back unchanged.
[[nodiscard]] std::string HumanizeName(std::string_view name);
// kebab(toolkit or "toolkit") + "__" + kebab(service or "service").
[[nodiscard]] std::string DomainName(std::string_view toolkit, std::string_view service);

// One verb-noun CLI name for a trimmed raw name within a product whose
// service has the given kebab form.
[[nodiscard]] std::string BaseCLIName(std::string_view rawName, std::string_view serviceKebab);
// Trimmed raw name -> unique CLI name for the tools of one product.
[[nodiscard]] std::map<std::string, std::string> CLINameMap(const std::vector<std::string>& rawNames,
                                                            std::string_view serviceKebab);
[[nodiscard]] std::map<std::string, std::string> CLINameMap(const std::vector<RawTool>& tools,
                                                            std::string_view serviceKebab);

// Fixed tables. Lookups give "" when the key has no row.
[[nodiscard]] std::string CanonicalVerb(std::string_view verb);  // the verb itself without a row
[[nodiscard]] bool IsFillerToken(std::string_view token);
[[nodiscard]] std::string DefaultGroupName(std::string_view namespaceOrToolkit);  // kebab key
[[nodiscard]] std::string ServiceGroupName(std::string_view service);             // as given
[[nodiscard]] std::string GroupDescription(std::string_view groupOrCommand);
[[nodiscard]] std::string ServiceDescription(std::string_view toolkit, std::string_view service);

}  // namespace sellbox::mcp2cli
