// Publish receipts: the proof, beside an item file
// (publish_items/item_NNN.json), that the item became a product, bound to
// the item file's bytes by a fingerprint. Every function takes the item
// file's path, never the receipt's.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::execpipeline {

struct PublishItemReceipt {
  std::string ProductID;    // productId; never blank in a receipt that was read
  std::string PublishType;  // publishType: "product" or "draft"
  std::string PublishedAt;  // publishedAt: local time with seconds and zone offset
  std::string Fingerprint;  // fingerprint; left out of the file when empty
};

// item_007.json gives item_007.receipt.json.
[[nodiscard]] std::string itemReceiptPath(std::string_view itemPath);

// The first 8 bytes of the SHA-256 digest as 16 lower-case hex digits.
[[nodiscard]] std::string fingerprintBytes(std::string_view bytes);

// Writes the receipt through a temporary file in its directory and a
// rename (mode 0644); an existing receipt is replaced only by the rename.
// Each failure names the receipt path.
[[nodiscard]] std::expected<void, errors::Error> writeItemReceipt(const std::string& itemPath,
                                                                  std::string_view productId,
                                                                  std::string_view publishType,
                                                                  std::string_view fingerprint);
// The same with the record as given (its publishedAt kept).
[[nodiscard]] std::expected<void, errors::Error> writeItemReceiptRecord(const std::string& itemPath,
                                                                        const PublishItemReceipt& receipt);
// Nothing when there is no receipt file; an error for an unreadable,
// corrupt or id-less receipt.
[[nodiscard]] std::expected<std::optional<PublishItemReceipt>, errors::Error> readItemReceipt(
    const std::string& itemPath);
// The receipt when it may stand for content with `fingerprint` (either
// fingerprint empty, or both equal); nothing when absent or not fitting;
// the read error unchanged.
[[nodiscard]] std::expected<std::optional<PublishItemReceipt>, errors::Error> reusableItemReceipt(
    const std::string& itemPath, std::string_view fingerprint);
// Deletes the receipt unless it reads and carries exactly `fingerprint`
// (non-empty). Never fails.
void removeStaleItemReceipt(const std::string& itemPath, std::string_view fingerprint);
// The receipt index of an items directory: beside the receipts kept by item
// number, one receipt per item identity (what the item is, see
// publishItemIdentity) at <itemsDir>/receipt_index/<identity>.receipt.json,
// with the identity as its fingerprint. Another document published through
// the same directory replaces item_NNN's receipt, never this one, so an item
// published before is known again whatever number it was given since.
// As an item path for the receipt functions above.
[[nodiscard]] std::string indexedReceiptItemPath(std::string_view itemsDir, std::string_view identity);
// The indexed receipt of `identity` (errors as readItemReceipt's).
[[nodiscard]] std::expected<std::optional<PublishItemReceipt>, errors::Error> indexedItemReceipt(
    std::string_view itemsDir, std::string_view identity);
// Writes it (creating receipt_index), through the same atomic writer.
[[nodiscard]] std::expected<void, errors::Error> writeIndexedItemReceipt(std::string_view itemsDir,
                                                                         std::string_view identity,
                                                                         std::string_view productId,
                                                                         std::string_view publishType);
// Deletes item_N.json and item_N.receipt.json with N above `count` in
// `itemsDir`. Never fails.
void cleanupStalePublishItems(const std::string& itemsDir, long long count);
// The readable receipts of <routeDir>/publish_items by item number ("7" for
// item_007); nothing when the directory cannot be listed or holds none.
[[nodiscard]] std::optional<std::map<std::string, PublishItemReceipt>> routeItemReceipts(const std::string& routeDir);

}  // namespace sellbox::execpipeline
