// Publishing one product item at most once: the item's claim file, its
// receipt bound to the account scope, catalog revision, publish type and the
// item's exact bytes, the reading of the publish reply and the outcome.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ulvoqmv/publishflow.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"

namespace sellbox::app::ulvoqmv {

inline constexpr std::string_view kReceiptSuffix = ".ulvo-qmv.receipt.json";
inline constexpr std::string_view kClaimSuffix = ".claim";
inline constexpr std::int64_t kPublishReceiptReadLimit = 1024 * 1024;

// Receipt statuses.
inline constexpr std::string_view kReceiptAttempted = "attempted";
inline constexpr std::string_view kReceiptSucceeded = "succeeded";
inline constexpr std::string_view kReceiptBusinessFailed = "business_failed";
inline constexpr std::string_view kReceiptAmbiguous = "ambiguous";
// The outcome of an item whose succeeded receipt was reused.
inline constexpr std::string_view kOutcomeReused = "reused";

struct PublishReceipt {
  std::string Profile;
  std::string Toolkit;
  std::string ToolkitService;
  std::string RPC;
  std::string Server;
  std::string ScopeHash;
  std::string CatalogRevision;
  std::string PublishType;
  std::string InputSHA256;
  std::string Status;
  std::string UpdatedAt;
  ir::JSONValue Result;     // omitted when empty
  ir::JSONValue ProductID;  // omitted when empty
};

[[nodiscard]] nlohmann::ordered_json encodePublishReceipt(const PublishReceipt& receipt);
// The receipt's bytes as its record (unknown keys ignored).
[[nodiscard]] std::expected<PublishReceipt, errors::Error> decodePublishReceipt(std::string_view bytes);
// nullopt when there is no receipt file.
[[nodiscard]] std::expected<std::optional<PublishReceipt>, errors::Error> readPublishReceipt(const FileReader& reader,
                                                                                          const std::string& path);

[[nodiscard]] std::expected<void, errors::Error> validateReceiptIdentity(const PublishReceipt& receipt);
[[nodiscard]] std::expected<void, errors::Error> compareReceiptBinding(const PublishReceipt& stored,
                                                                       const PublishReceipt& fresh);

struct PublishItemPath {
  std::string ItemFile;
  std::string Receipt;
};
// One item: the input itself; several: publish_items/item_NNN.json beside it.
[[nodiscard]] PublishItemPath publishItemPaths(std::string_view inputPath, std::size_t index, std::size_t count);

struct ParsedPublishResult {
  ir::JSONValue Result;
  // "succeeded", "partial" or "business_failed".
  std::string Status;
};
[[nodiscard]] std::expected<ParsedPublishResult, errors::Error> parsePublishResult(const ir::JSONValue& payload);

// The one product id a result names; absent when there is none or two differ.
[[nodiscard]] ir::JSONValue uniquePublishedProductID(const ir::JSONValue& result);

struct PublishItemOutcome {
  std::string Outcome;  // succeeded, reused, business_failed, ambiguous
  ir::JSONValue Result;
  errors::Error Err;
};
[[nodiscard]] PublishItemOutcome publishOneItem(const ctx::Context& context, const Dependencies& deps,
                                                std::string_view inputPath, std::string_view publishType,
                                                std::size_t index, std::size_t count, const nlohmann::ordered_json& item,
                                                bool retryBusinessFailed);

}  // namespace sellbox::app::ulvoqmv
