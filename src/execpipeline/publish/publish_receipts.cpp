/*
 * Turns an item path into the path of its receipt and writes, reads, matches and deletes receipts
 * there. Both ways of writing by product id end in writeItemReceiptRecord, which replaces a
 * receipt through a temporary file. Reusing, dropping and collecting receipts all rest on
 * readItemReceipt, while the cleanup by item number goes by file names alone. A fingerprint kept
 * in the record decides whether a receipt fits the content asked about. Nothing is held in memory
 * between calls: the files are the only state.
 */
#include "execpipeline/publish/publish_receipts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/numparse.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Ends in .json itself, so code that sorts file names must test for this suffix before the plain
// .json one.
constexpr std::string_view kReceiptSuffix = ".receipt.json";
constexpr std::string_view kReceiptIndexDir = "receipt_index";

// Whether `name` is a regular (non-directory) entry of the listing.
bool notADirectory(const fs::directory_entry& entry) {
  // With an error code the query does not throw. An entry that cannot be examined counts as not a
  // directory and stays in the scan.
  std::error_code ec;
  return !entry.is_directory(ec);
}

}  // namespace

// A path without .json simply gets the suffix added. A receipt's own path must not be passed:
// item_007.receipt.json would give item_007.receipt.receipt.json.
std::string itemReceiptPath(std::string_view itemPath) {
  std::string_view stem = itemPath;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  return std::string(stem) + std::string(kReceiptSuffix);
}

// Stored receipts hold this exact form. A change of hash, length or letter case would make every
// stored fingerprint differ, and reusableItemReceipt would then reject receipts that still fit.
std::string fingerprintBytes(std::string_view bytes) {
  return strutil::SHA256Hex(bytes).substr(0, 16);
}

std::expected<void, errors::Error> writeItemReceipt(const std::string& itemPath, std::string_view productId,
                                                    std::string_view publishType, std::string_view fingerprint) {
  return writeItemReceiptRecord(itemPath, {std::string(productId), std::string(publishType),
                                           strutil::FormatRFC3339Local(std::chrono::system_clock::now()),
                                           std::string(fingerprint)});
}

std::expected<void, errors::Error> writeItemReceiptRecord(const std::string& itemPath,
                                                          const PublishItemReceipt& receipt) {
  const std::string path = itemReceiptPath(itemPath);
  Json record = Json::object();
  record["productId"] = receipt.ProductID;
  record["publishType"] = receipt.PublishType;
  record["publishedAt"] = receipt.PublishedAt;
  // An empty fingerprint is left out, and the reader gives it back as empty. Such a receipt fits
  // any content in reusableItemReceipt, but removeStaleItemReceipt deletes it.
  if (!receipt.Fingerprint.empty()) record["fingerprint"] = receipt.Fingerprint;
  jsonstrict::EncodeOptions enc;
  enc.indent = 2;
  enc.escape_html = true;
  const std::string bytes = jsonstrict::Encode(record, enc) + "\n";

  // The receipt is the seller's record of a write: private, and a receipt
  // an older build left open is tightened as it is replaced.
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.tempPrefix = std::string(pathutils::BaseName(path)) + ".tmp-";
  opts.tempDecimal = true;
  opts.dirSyncBestEffort = true;
  // The temporary is removed by the file's destructor on every way out.
  auto file = pathutils::AtomicFile::Create(path, opts);
  if (!file) return std::unexpected(errors::Wrap(fmt::format("create temp receipt ({}): {}", path, file.error().Text()), file.error()));
  if (auto w = file->Write(bytes); !w) {
    return std::unexpected(errors::Wrap(fmt::format("write receipt ({}): {}", path, w.error().Text()), w.error()));
  }
  // Flushed before the commit, so that the receipt's final name is not given to bytes that may not
  // have reached the disk yet.
  if (auto f = file->Flush(); !f) {
    return std::unexpected(errors::Wrap(fmt::format("fsync receipt ({}): {}", path, f.error().Text()), f.error()));
  }
  if (auto c = file->Commit(); !c) {
    return std::unexpected(errors::Wrap(fmt::format("commit receipt ({}): {}", path, c.error().Text()), c.error()));
  }
  return {};
}

std::expected<std::optional<PublishItemReceipt>, errors::Error> readItemReceipt(const std::string& itemPath) {
  const std::string path = itemReceiptPath(itemPath);
  auto raw = pathutils::ReadFile(path);
  if (!raw) {
    // Only a missing file means "no receipt". Any other read failure is an error, because treating
    // it as absent could lead a caller to publish the same item twice.
    if (errors::Is(raw.error(), errors::Condition::NotExist)) return std::nullopt;
    return std::unexpected(errors::Wrap(fmt::format("发品收据不可读 ({}): {}", path, raw.error().Text()), raw.error()));
  }
  auto text = normalizeExternalBytes(*raw, path);
  jsonstrict::DecodeOptions options;
  // If normalising fails, the raw bytes are decoded instead, so broken content is reported as a
  // corrupt receipt with the decoder's message.
  auto value = jsonstrict::Decode(text ? *text : *raw, options);
  auto corrupt = [&](std::string_view why) {
    return std::unexpected(errors::New(fmt::format("发品收据损坏 ({}): {}", path, why)));
  };
  if (!value) return corrupt(value.error().message);
  PublishItemReceipt receipt;
  if (value->is_object()) {
    // Member names match without regard to case; other members are ignored.
    const std::pair<std::string_view, std::string*> fields[] = {{"productId", &receipt.ProductID},
                                                               {"publishType", &receipt.PublishType},
                                                               {"publishedAt", &receipt.PublishedAt},
                                                               {"fingerprint", &receipt.Fingerprint}};
    for (const auto& [key, v] : value->items()) {
      for (const auto& [name, target] : fields) {
        // A null member is skipped and leaves its field empty, as if it were absent. For productId
        // that ends in the missing-id error below.
        if (!strutil::EqualFold(key, name) || v.is_null()) continue;
        if (!v.is_string()) {
          return corrupt(fmt::format("json: cannot unmarshal {} into field {} of type string", v.type_name(), name));
        }
        *target = v.get<std::string>();
      }
    }
  } else if (!value->is_null()) {
    return corrupt(fmt::format("json: cannot unmarshal {} into a receipt object", value->type_name()));
  }
  // Without an id the receipt proves nothing, so a blank one is an error and not an absent
  // receipt.
  if (strutil::Blank(receipt.ProductID)) {
    return std::unexpected(errors::New(fmt::format("发品收据缺 productId ({})", path)));
  }
  return receipt;
}

std::expected<std::optional<PublishItemReceipt>, errors::Error> reusableItemReceipt(const std::string& itemPath,
                                                                                   std::string_view fingerprint) {
  auto receipt = readItemReceipt(itemPath);
  // A read error and an absent receipt both go back to the caller as they are, and only a receipt
  // that was read is compared.
  if (!receipt || !receipt->has_value()) return receipt;
  const std::string& own = (*receipt)->Fingerprint;
  if (own.empty() || fingerprint.empty() || own == fingerprint) return receipt;
  return std::nullopt;
}

void removeStaleItemReceipt(const std::string& itemPath, std::string_view fingerprint) {
  auto receipt = readItemReceipt(itemPath);
  // An unreadable or corrupt receipt does not return here. It falls through and is deleted, since
  // it cannot be shown to match.
  if (receipt && !receipt->has_value()) return;
  // Stricter than reusableItemReceipt: an empty fingerprint on either side is no match here, so
  // the receipt goes.
  if (receipt && !(*receipt)->Fingerprint.empty() && (*receipt)->Fingerprint == fingerprint) return;
  std::error_code ec;
  fs::remove(itemReceiptPath(itemPath), ec);
}

// The .json name is only a handle that itemReceiptPath turns into <identity>.receipt.json. These
// functions write no item file under it.
std::string indexedReceiptItemPath(std::string_view itemsDir, std::string_view identity) {
  return pathutils::JoinPath(pathutils::JoinPath(itemsDir, kReceiptIndexDir), std::string(identity) + ".json");
}

std::expected<std::optional<PublishItemReceipt>, errors::Error> indexedItemReceipt(std::string_view itemsDir,
                                                                                  std::string_view identity) {
  // The identity is both the file name and the expected fingerprint, so a receipt stored under the
  // wrong name with another fingerprint is not returned.
  return reusableItemReceipt(indexedReceiptItemPath(itemsDir, identity), identity);
}

std::expected<void, errors::Error> writeIndexedItemReceipt(std::string_view itemsDir, std::string_view identity,
                                                           std::string_view productId, std::string_view publishType) {
  const std::string dir = pathutils::JoinPath(itemsDir, kReceiptIndexDir);
  // The directory must exist first, because the temporary file is created beside the receipt.
  if (auto made = pathutils::EnsurePrivateDir(dir); !made) {
    return std::unexpected(errors::Wrap(fmt::format("create receipt index ({}): {}", dir, made.error().Text()), made.error()));
  }
  return writeItemReceipt(indexedReceiptItemPath(itemsDir, identity), productId, publishType, identity);
}

void cleanupStalePublishItems(const std::string& itemsDir, long long count) {
  std::error_code ec;
  fs::directory_iterator it(itemsDir, ec);
  if (ec) return;
  // Paths are collected first and deleted after the loop, since changing a directory while listing
  // it leaves open which entries are still seen.
  std::vector<fs::path> doomed;
  for (const auto& entry : it) {
    if (!notADirectory(entry)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("item_")) continue;
    std::string_view middle = std::string_view(name).substr(5);
    // The longer suffix goes first: item_004.receipt.json also ends in .json, and cutting only
    // that would leave "004.receipt", which is no number.
    if (middle.ends_with(kReceiptSuffix)) {
      middle.remove_suffix(kReceiptSuffix.size());
    } else if (middle.ends_with(".json")) {
      middle.remove_suffix(5);
    } else {
      continue;
    }
    auto number = strutil::ParseInt64(middle);
    // With a count of 3, item_004.json and item_004.receipt.json go and item_003.json stays. Names
    // without a number are left alone, as are claims such as item_001.publish.claim, which have
    // neither suffix.
    if (number && *number > count) doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) fs::remove(path, ec);
}

std::optional<std::map<std::string, PublishItemReceipt>> routeItemReceipts(const std::string& routeDir) {
  const std::string dir = pathutils::JoinPath(routeDir, "publish_items");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::map<std::string, PublishItemReceipt> out;
  for (const auto& entry : it) {
    if (!notADirectory(entry)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kReceiptSuffix)) continue;
    const std::string stem = name.substr(0, name.size() - kReceiptSuffix.size());
    std::string_view numberText = stem;
    // The prefix is optional: a file named 7.receipt.json is accepted as item 7 as well.
    if (stem.size() > 4 && stem.starts_with("item_")) numberText.remove_prefix(5);
    auto number = strutil::ParseInt64(numberText);
    if (!number) continue;
    auto receipt = readItemReceipt(pathutils::JoinPath(dir, stem + ".json"));
    // One bad receipt is skipped and does not hide the others, unlike readItemReceipt, which
    // reports it.
    if (!receipt || !receipt->has_value()) continue;
    // The key is the number without leading zeros, so item_007 becomes "7". If two names give the
    // same number, the one listed later wins, and listing order is unspecified.
    out[std::to_string(*number)] = std::move(**receipt);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace sellbox::execpipeline
