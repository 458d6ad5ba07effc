// Business rules checked locally before a tool call is sent, so an agent
// gets an exact, actionable error instead of a remote rejection: trade-list
// pagination, URL lists, counts and task ids for any tool, and the rules of
// the product agent.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "errors/error.hpp"

#include "ir/fwd.hpp"
namespace sellbox::preflight {

inline constexpr std::int64_t kTradeListMaxLimit = 50;
inline constexpr std::size_t kMaxURLListCount = 100;

// `params` may be null (passes) and is otherwise a JSON object. On success
// the values of urlList/urls keys (any letter case) are replaced by their
// normalised list and a product-agent publishType by its lower-case form;
// the values a failure leaves behind are not meant to be sent. A failure is
// a validation error (reason invalid_parameter_value) naming the rule in its
// subreason, with two actions and "field=<name>" as technical detail.
[[nodiscard]] std::expected<void, errors::Error> Check(nlohmann::ordered_json* params, const ir::Product& product,
                                                       const ir::Tool& tool);

// The trade-list tool's default page size (50); nullopt for other tools.
[[nodiscard]] std::optional<std::int64_t> DefaultLimit(const ir::Tool& tool);

[[nodiscard]] bool isTradeListQuery(const ir::Tool& tool);
[[nodiscard]] bool isULVOProductAgent(const ir::Product& product);

}  // namespace sellbox::preflight
