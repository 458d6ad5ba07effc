// The proxy call format as the runner writes and reads it: a POST of
// {"arguments", "name", "trace"} to <base>/mcp/proxy, answered by an
// envelope {"success", "data", "error"}.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "ir/json_value.hpp"

namespace sellbox::backend::kestrel {

// Replies are read up to this size; a longer one fails as undecodable.
inline constexpr std::size_t kMaxProxyReplyBytes = 32 * 1024 * 1024;
inline constexpr std::string_view kTradeListCommandPath = "ulvo.trade.list-trade-list-mcp";

// The trade-list tool's upstream wants its ids as text: "tradeId",
// "masterId" and the "tradeIds" elements held as integers become decimal
// text, inside "fieldName_0" when the arguments hold that object.
void protectTradeListMCPIdentifiers(nlohmann::ordered_json& arguments);
// Reply side: "id" and "masterId" numbers of the "tradeList" objects become
// their exact decimal text.
void protectTradeListPayload(nlohmann::ordered_json& payload);

// The call result of an exchange that got a reply: raw texts and the live
// diagnostics; `payload` may be absent. The reply text is taken over.
[[nodiscard]] executor::Result resultWithRaw(std::string_view baseURL, std::string_view request, std::string reply,
                                             ir::JSONValue payload, const executor::Invocation& invocation);

}  // namespace sellbox::backend::kestrel
