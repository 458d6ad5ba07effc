#include "execpipeline/publish/publish_receipts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

void writeText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PublishReceipts, WriteReadAndReuse) {
  strutil::ScopedTempDir dir("receipts");
  const std::string item = (dir.path() / "item_001.json").string();
  EXPECT_EQ(itemReceiptPath(item), (dir.path() / "item_001.receipt.json").string());
  EXPECT_EQ(fingerprintBytes("abc"), "ba7816bf8f01cfea");

  auto none = readItemReceipt(item);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(writeItemReceipt(item, "1001", "draft", "").has_value());
  const fs::path receiptPath = dir.path() / "item_001.receipt.json";
  const std::string bytes = strutil::ReadTestFile(receiptPath);
  ASSERT_TRUE(bytes.ends_with("}\n"));
  Json written = Json::parse(bytes);
  EXPECT_EQ(written.size(), 3u);
  EXPECT_EQ(written.begin().key(), "productId");
  EXPECT_TRUE(strutil::ParseRFC3339(written["publishedAt"].get<std::string>()).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(receiptPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the seller's record of a write
  auto reusable = reusableItemReceipt(item, "0123456789abcdef");
  ASSERT_TRUE(reusable.has_value() && reusable->has_value());
  EXPECT_EQ((*reusable)->ProductID, "1001");

  // A new write replaces the old one, leaves no temporary, and binds the fingerprint.
  ASSERT_TRUE(writeItemReceipt(item, "1002", "product", "aaaa").has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(reusableItemReceipt(item, "aaaa")->has_value());
  EXPECT_TRUE(reusableItemReceipt(item, "")->has_value());
  auto other = reusableItemReceipt(item, "bbbb");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());

  // Rebuilt by hand: names in any case, extra members ignored.
  writeText(receiptPath, R"({"ProductID":" 77 ","publishtype":"product","note":1})");
  auto byHand = reusableItemReceipt(item, "cccc");
  ASSERT_TRUE(byHand.has_value() && byHand->has_value());
  EXPECT_EQ((*byHand)->ProductID, " 77 ");
}

TEST(PublishReceipts, BadReceiptsAreErrorsNamingThePath) {
  strutil::ScopedTempDir dir("receipts");
  const std::string item = (dir.path() / "item_002.json").string();
  const std::string receipt = itemReceiptPath(item);
  struct Case {
    const char* content;
    const char* prefix;
  };
  for (const Case& c : {Case{R"({"productId":"  ","publishType":"draft"})", "发品收据缺 productId ("},
                        Case{"{not json", "发品收据损坏 ("}, Case{R"({"productId":12})", "发品收据损坏 ("}}) {
    writeText(receipt, c.content);
    auto got = readItemReceipt(item);
    ASSERT_FALSE(got.has_value()) << c.content;
    EXPECT_TRUE(got.error().Text().starts_with(c.prefix)) << got.error().Text();
    EXPECT_NE(got.error().Text().find(receipt), std::string::npos);
    EXPECT_FALSE(reusableItemReceipt(item, "").has_value());
  }
}

TEST(PublishReceipts, StaleReceiptsAndItemsAreRemoved) {
  strutil::ScopedTempDir dir("receipts");
  const std::string item = (dir.path() / "item_001.json").string();
  ASSERT_TRUE(writeItemReceipt(item, "1", "product", "ffff").has_value());
  removeStaleItemReceipt(item, "ffff");
  EXPECT_TRUE(fs::exists(itemReceiptPath(item)));
  removeStaleItemReceipt(item, "eeee");
  EXPECT_FALSE(fs::exists(itemReceiptPath(item)));
  ASSERT_TRUE(writeItemReceipt(item, "1", "product", "").has_value());
  removeStaleItemReceipt(item, "");
  EXPECT_FALSE(fs::exists(itemReceiptPath(item)));
  removeStaleItemReceipt(item, "");  // nothing there: nothing happens

  const fs::path items = dir.path() / "publish_items";
  fs::create_directory(items);
  for (const char* name : {"item_001.json", "item_002.json", "item_003.json", "item_003.receipt.json",
                           "item_010.receipt.json", "template_conflicts.json", "item_004.json.tmp-123",
                           "item_x.json"}) {
    writeText(items / name, "{}");
  }
  fs::create_directory(items / "item_009.json");
  cleanupStalePublishItems(items.string(), 2);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(items)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"item_001.json", "item_002.json", "template_conflicts.json",
                                         "item_004.json.tmp-123", "item_x.json", "item_009.json"}));
  cleanupStalePublishItems((dir.path() / "missing").string(), 0);
}

TEST(PublishReceipts, RouteReceiptsByItemNumber) {
  strutil::ScopedTempDir dir("receipts");
  EXPECT_FALSE(routeItemReceipts(dir.str()).has_value());
  const fs::path items = dir.path() / "publish_items";
  fs::create_directory(items);
  ASSERT_TRUE(writeItemReceipt((items / "item_007.json").string(), "70", "draft", "").has_value());
  ASSERT_TRUE(writeItemReceipt((items / "12.json").string(), "12", "product", "").has_value());
  writeText(items / "item_008.receipt.json", R"({"productId":""})");
  writeText(items / "item_ab.receipt.json", R"({"productId":"5"})");
  auto got = routeItemReceipts(dir.str());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("7").ProductID, "70");
  EXPECT_EQ(got->at("12").PublishType, "product");
}

}  // namespace
}  // namespace sellbox::execpipeline
