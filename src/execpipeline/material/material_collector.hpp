// The storefront material collector: a four-step flow that creates the
// output directory, asks the gateway for the seller's history data address,
// turns that data into Markdown files and returns the directory with hints;
// and the post-call script hook of the catalog's remote collector tools.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "execpipeline/shared/fwd.hpp"
#include "execpipeline/shared/hooks.hpp"

namespace sellbox::execpipeline {

// create-directories, get-company-info (warn), process-history-data (warn),
// build-output.
[[nodiscard]] CommandFlow materialCollectFlow();

// The flow under its three keys and the hook set under its four.
[[nodiscard]] std::expected<void, errors::Error> RegisterMaterialCollectorFlow(Registry& registry);
[[nodiscard]] std::expected<void, errors::Error> RegisterMaterialCollectorHooks(Registry& registry);
[[nodiscard]] ToolHooks materialCollectorHooks();

// The history data address inside a gateway reply: first inside the text of
// data.content[0] (an object in JSON text), then in the reply itself.
[[nodiscard]] std::string extractURLFromMCPResponse(const nlohmann::ordered_json& reply);
// data.result.url, data.result.obxUrl, data.obxUrl, result.url, url, obxUrl:
// the first non-empty text.
[[nodiscard]] std::string extractURLFromBusinessPayload(const nlohmann::ordered_json& payload);

// At most three attempts (transport errors only), one minute each; status
// 200 gives the body, any other status fails at once with its start.
[[nodiscard]] std::expected<std::string, errors::Error> httpGet(const ctx::Context& context,
                                                              const std::string& address);

// Markdown of a history section, members in key order so that the same data
// always gives the same file.
[[nodiscard]] std::string jsonToMarkdown(const nlohmann::ordered_json& object, std::string_view title);
[[nodiscard]] std::string productGroupsToMarkdown(const nlohmann::ordered_json& groups);
// Replaces <directory>/<name> (0644); a failed write is skipped.
void writeMarkdown(const std::string& directory, std::string_view name, std::string_view content);

// Where the collector script is: only beside the running executable, never
// the working directory or a parent folder; "" when the executable's path is
// unknown.
[[nodiscard]] std::string ResolveScriptPath(std::string_view name);
// A script is run only when it is a regular file owned by this user or by
// root that neither group nor others may write.
[[nodiscard]] std::expected<void, errors::Error> checkCollectorScript(const std::string& path);

// The website directory and hints out of the script's output into the
// `_post_payload` parameter; no directory fails.
[[nodiscard]] std::expected<void, errors::Error> ParseResourceInitOutput(std::string_view output,
                                                                        nlohmann::ordered_json& params);
[[nodiscard]] std::string extractWebsiteDir(std::string_view output);
[[nodiscard]] std::string extractAgentHints(std::string_view output);

}  // namespace sellbox::execpipeline
