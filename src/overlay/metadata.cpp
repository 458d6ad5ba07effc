/*
 * Fills one metadata record from a product and a tool, keeping no state between calls. Paging and
 * idempotency each go through the same steps: an explicit flag decides, an explicit parameter name
 * is kept whatever the flag says, and a name is looked up in the schemas only while the flag is
 * unset or true.
 */
#include "overlay/metadata.hpp"

#include <string_view>

#include "ir/command.hpp"

namespace sellbox::overlay {

namespace {

constexpr std::string_view kCursorParams[] = {"cursor", "nextCursor", "next_cursor", "pageToken", "page_token"};
constexpr std::string_view kLimitParams[] = {"limit", "pageSize", "page_size"};
constexpr std::string_view kIdempotencyKeyParams[] = {"idempotencyKey", "idempotency_key", "requestId",
                                                      "request_id",     "clientToken",     "client_token"};
constexpr std::string_view kOutputCursorMembers[] = {"nextCursor", "next_cursor"};

// The order of the table is the order of preference: with both "limit" and "pageSize" present,
// "limit" is returned. Only top-level properties with exactly that spelling count. No schema and
// no match both give an empty string.
template <std::size_t N>
std::string firstProperty(const std::optional<ir::Schema>& schema, const std::string_view (&names)[N]) {
  if (!schema) return {};
  for (auto name : names) {
    if (schema->Properties.contains(std::string(name))) return std::string(name);
  }
  return {};
}

}  // namespace

ResolvedCommandMetadata ResolveCommandMetadata(const ir::Product& product, const ir::Tool& tool) {
  ResolvedCommandMetadata out;
  out.SourceKind = "dynamic";
  // Confirmation uses the one rule of a write, as retries and claims do,
  // for a tool every call of which writes. A dispatching tool's writes ask
  // for --yes once its arguments are known.
  out.RequiresYes = ir::IsMutatingCall(tool, ir::JSONValue());

  if (tool.InputSchema) {
    // One property of these types is enough; a schema with only integers leaves the flag false.
    for (const auto& [name, prop] : tool.InputSchema->Properties) {
      if (prop.Type == "array" || prop.Type == "object" || prop.Type == "string") {
        out.SupportsStdin = true;
        break;
      }
    }
  }

  // Without an explicit flag only the output schema decides. A tool with a "cursor" input but no
  // output cursor is not paginated, yet still gets its CursorParam below.
  out.Paginated = tool.Paginated ? *tool.Paginated : !firstProperty(tool.OutputSchema, kOutputCursorMembers).empty();
  const bool mayPage = !tool.Paginated || *tool.Paginated;
  out.CursorParam = !tool.CursorParam.empty() ? tool.CursorParam
                    : mayPage                 ? firstProperty(tool.InputSchema, kCursorParams)
                                              : std::string();
  out.LimitParam = !tool.LimitParam.empty() ? tool.LimitParam
                   : mayPage                ? firstProperty(tool.InputSchema, kLimitParams)
                                            : std::string();

  const std::string inferredKey = firstProperty(tool.InputSchema, kIdempotencyKeyParams);
  // Here the input schema alone is enough: a "client_token" property makes the tool idempotent. An
  // explicit false wins even over an explicit key parameter, whose name is still reported.
  out.Idempotent = tool.Idempotent ? *tool.Idempotent : (!tool.IdempotencyKeyParam.empty() || !inferredKey.empty());
  const bool mayKey = !tool.Idempotent || *tool.Idempotent;
  out.IdempotencyKeyParam = !tool.IdempotencyKeyParam.empty() ? tool.IdempotencyKeyParam
                            : mayKey                          ? inferredKey
                                                              : std::string();
  out.Aliases = ir::CommandAliases(product, tool);
  return out;
}

}  // namespace sellbox::overlay
