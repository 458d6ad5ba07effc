#include "execpipeline/publish/publish_receipts.hpp"

namespace sellbox::execpipeline {
namespace {
errors::Error unavailable() { return errors::New("publish receipts are not available in this build"); }
}  // namespace

std::string itemReceiptPath(std::string_view itemPath) {
  std::string_view stem = itemPath;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + ".receipt.json";
}
std::string fingerprintBytes(std::string_view) { return {}; }
std::expected<void, errors::Error> writeItemReceipt(const std::string&, std::string_view, std::string_view,
                                                    std::string_view) {
  return std::unexpected(unavailable());
}
std::expected<std::optional<publishItemReceipt>, errors::Error> readItemReceipt(const std::string&) {
  return std::unexpected(unavailable());
}
std::expected<std::optional<publishItemReceipt>, errors::Error> reusableItemReceipt(const std::string&,
                                                                                   std::string_view) {
  return std::unexpected(unavailable());
}
void removeStaleItemReceipt(const std::string&, std::string_view) {}
void cleanupStalePublishItems(const std::string&, long long) {}
std::optional<std::map<std::string, publishItemReceipt>> routeItemReceipts(const std::string&) { return std::nullopt; }

}  // namespace sellbox::execpipeline
