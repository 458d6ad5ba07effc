// The isolated toolkit's identity, the reviewed safety contract of each of
// its tools, and the structure check every isolated catalog must pass before
// it is used (discovery, seed projection, guard binding, schema view).
#pragma once

#include <expected>
#include <string_view>

#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::mcpadapter::qmv {

inline constexpr std::string_view kAdapterID = "qmv";
inline constexpr std::string_view kToolkit = "veltrix-qmv";
inline constexpr std::string_view kToolkitService = "ulvo-qmv-product-agent";
inline constexpr std::string_view kDomainName = "veltrix-qmv__ulvo-qmv-product-agent";
inline constexpr std::string_view kRootCommand = "ulvo-qmv";
inline constexpr std::string_view kGroup = "product";
inline constexpr std::string_view kContractSource = "qmv_reviewed_contract_v1";

// "invalid QMV catalog structure", compared with SameValue (or HasSentinel
// through wrapping).
[[nodiscard]] const errors::Error& ErrInvalidCatalogStructure();

// Whether `sentinel` is `err` itself or one of its causes, at any depth.
[[nodiscard]] bool HasSentinel(const errors::Error& err, const errors::Error& sentinel);

struct SafetyContract {
  bool Sensitive = false;
  bool Idempotent = false;
  bool Found = false;
};

// The reviewed row of the trimmed name; a name without a row is treated as
// sensitive and not idempotent; a blank name is not found.
[[nodiscard]] SafetyContract ToolSafetyContract(std::string_view rpcName);

// Stamps the contract's fields on the tool; false (tool unchanged) for no
// tool or a blank RPC name.
[[nodiscard]] bool applySafetyContract(ir::Tool* tool);

// Exactly one product of the isolated toolkit under `ulvo-qmv`, every tool
// with a unique RPC name and path and its contract stamped.
[[nodiscard]] std::expected<void, errors::Error> ValidateCatalog(const ir::Catalog& catalog);

}  // namespace sellbox::mcpadapter::qmv
