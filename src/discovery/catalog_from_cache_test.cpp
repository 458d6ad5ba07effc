/*
 * Saves registry and tools data in a cache under a temporary directory, loads a catalog back
 * through CacheLoader and checks its products, its freshness flag and its error texts. Stores are
 * built with a pinned clock, so a test sets the age of a snapshot by saving at one time and
 * loading at another, without waiting. The typed snapshots are tried first and the plain
 * "registry" and "tools_" entries stand in when the typed registry is missing or unusable. Most
 * tests inject a small decoder that reads just server keys; one uses the decoder for the
 * configurations discovery really stores.
 */
#include "discovery/catalog_from_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "discovery/wire.hpp"
#include "ir/codec.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::discovery {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;

// Stored server configurations reduced to what the loader looks at: an
// array of objects with a "key"; each becomes a product of that key.
std::expected<StoredServers, errors::Error> decodeKeyedServers(std::string_view json) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw, so it
  // can be reported as an ordinary error below.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::unexpected(errors::New("not a server list"));
  StoredServers servers;
  for (const auto& item : doc) servers.keys.push_back(item.value("key", ""));
  // The keys are captured by copy because the function outlives this local, which is handed back
  // to the caller.
  servers.build = [keys = servers.keys](const ToolsByServerKey& tools) {
    ir::Catalog catalog;
    for (const std::string& key : keys) {
      ir::Product product;
      product.ID = key;
      product.ServerKey = key;
      // A server without an entry in the map still becomes a product, with no tools. The tests
      // rely on this when they expect two products although b has lost its tools.
      if (auto it = tools.find(key); it != tools.end()) product.Tools = it->second;
      catalog.Products.push_back(std::move(product));
    }
    return catalog;
  };
  return servers;
}

// Encodes tools with ir::ToJSON, the form the loader must read back. An empty list of names gives
// "[]", not "null"; the loader treats the two differently.
std::string toolsJSON(std::initializer_list<const char*> names) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const char* name : names) {
    ir::Tool tool;
    tool.RPCName = name;
    tool.CLIName = name;
    list.push_back(ir::ToJSON(tool));
  }
  return list.dump();
}

// An unknown key and a product without tools both give an empty list, so a test that must tell
// them apart checks the number of products too.
std::vector<std::string> toolNames(const ir::Catalog& catalog, std::string_view key) {
  std::vector<std::string> names;
  for (const auto& product : catalog.Products) {
    if (product.ServerKey != key) continue;
    for (const auto& tool : product.Tools) names.push_back(tool.RPCName);
  }
  return names;
}

// Each helper call opens a new store on the same directory, so what a test saves reaches the load
// through dir_ and not through a shared store object.
class CacheLoaderTest : public strutil::TempDirTest<std::filesystem::path> {
 protected:

  cache::Store storeAt(cache::TimePoint t) const {
    return cache::Store(dir_.string(), [t] { return t; });
  }
  cache::Store saver() const { return storeAt(t0_); }
  std::expected<ir::Catalog, errors::Error> loadAt(cache::TimePoint t) const {
    return CacheLoader(storeAt(t), decodeKeyedServers).Load();
  }

  // A registry of servers a and b with one tool each, all saved at t0.
  void saveFreshTypedSnapshots() {
    // A failed ASSERT here leaves just this helper, not the test that called it; the failure is
    // still recorded.
    ASSERT_TRUE(saver().SaveRegistrySnapshot(R"([{"key":"a"},{"key":"b"}])").has_value());
    ASSERT_TRUE(saver().SaveToolsSnapshot("a", toolsJSON({"list_orders"})).has_value());
    ASSERT_TRUE(saver().SaveToolsSnapshot("b", toolsJSON({"get_stock"})).has_value());
  }

  // Read once per test. Ages are differences from this value, so the real time at which the test
  // runs does not matter.
  cache::TimePoint t0_ = std::chrono::system_clock::now();
};

TEST_F(CacheLoaderTest, FreshTypedSnapshotsGiveAFreshFallbackCatalog) {
  saveFreshTypedSnapshots();
  auto catalog = loadAt(t0_ + 1h);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
  EXPECT_TRUE(catalog->CatalogFresh);
  // The status reads "fallback" even though the catalog is fresh: freshness is a separate flag.
  EXPECT_EQ(catalog->CatalogStatus, "fallback");
  EXPECT_EQ(catalog->CatalogSource, "last_good");
  EXPECT_FALSE(catalog->CatalogRevision.empty());
  ASSERT_EQ(catalog->Products.size(), 2u);
  EXPECT_EQ(toolNames(*catalog, "a"), std::vector<std::string>{"list_orders"});
  EXPECT_EQ(toolNames(*catalog, "b"), std::vector<std::string>{"get_stock"});
}

// Each case saves good snapshots at t0, spoils them with a store whose clock is t0 + spoilAfter,
// then loads at t0 + loadAfter. In the second case the registry is saved again at 192 hours and
// loaded at 192 hours, so its age is zero while the tools are eight days old.
TEST_F(CacheLoaderTest, WhatMakesTheTypedCatalogNotFresh) {
  const auto keep = [](const cache::Store&) {};
  struct Case {
    std::string name;
    std::function<void(const cache::Store&)> spoil;
    std::chrono::hours spoilAfter;
    std::chrono::hours loadAfter;
    bool fresh;
    // Old tools are still served, just flagged as not fresh. An empty array is a valid answer of
    // no tools and keeps the catalog fresh; null, an object or a missing snapshot does not.
    std::vector<std::string> toolsOfB;
  } cases[] = {
      {"registry 25 hours old", keep, 0h, 25h, false, {"get_stock"}},
      {"tools 8 days old under a fresh registry",
       [](const cache::Store& s) { ASSERT_TRUE(s.SaveRegistrySnapshot(R"([{"key":"a"},{"key":"b"}])").has_value()); },
       24h * 8,
       24h * 8,
       false,
       {"get_stock"}},
      {"tools of b an empty array",
       [](const cache::Store& s) { ASSERT_TRUE(s.SaveToolsSnapshot("b", "[]").has_value()); },
       0h,
       1h,
       true,
       {}},
      {"tools of b null",
       [](const cache::Store& s) { ASSERT_TRUE(s.SaveToolsSnapshot("b", "null").has_value()); },
       0h,
       1h,
       false,
       {}},
      {"tools of b an object",
       [](const cache::Store& s) { ASSERT_TRUE(s.SaveToolsSnapshot("b", R"({"tools":[]})").has_value()); },
       0h,
       1h,
       false,
       {}},
      {"tools of b missing",
       [](const cache::Store& s) { ASSERT_TRUE(s.DeleteToolsSnapshot("b").has_value()); },
       0h,
       1h,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the cache so that nothing from the previous case can satisfy or spoil this one.
    std::filesystem::remove_all(dir_);
    saveFreshTypedSnapshots();
    c.spoil(storeAt(t0_ + c.spoilAfter));
    auto catalog = loadAt(t0_ + c.loadAfter);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
    EXPECT_EQ(catalog->CatalogFresh, c.fresh);
    EXPECT_EQ(catalog->Products.size(), 2u);
    EXPECT_EQ(toolNames(*catalog, "b"), c.toolsOfB);
  }
}

TEST_F(CacheLoaderTest, ToolsSavedForAnotherKeyOfTheSameFileAreNotTaken) {
  // "x/y" and "x_y" share one snapshot file name.
  ASSERT_TRUE(saver().SaveRegistrySnapshot(R"([{"key":"x/y"},{"key":"x_y"}])").has_value());
  // Tools are saved for "x_y" alone. The loader finds a file under the shared name for "x/y" as
  // well and has to refuse it by the key it was saved for, which leaves "x/y" without tools and
  // the catalog not fresh.
  ASSERT_TRUE(saver().SaveToolsSnapshot("x_y", toolsJSON({"only_for_x_y"})).has_value());
  auto catalog = loadAt(t0_);
  ASSERT_TRUE(catalog.has_value());
  EXPECT_FALSE(catalog->CatalogFresh);
  EXPECT_TRUE(toolNames(*catalog, "x/y").empty());
  EXPECT_EQ(toolNames(*catalog, "x_y"), std::vector<std::string>{"only_for_x_y"});
}

TEST_F(CacheLoaderTest, UnusableTypedRegistryFallsBackToThePlainEntries) {
  ASSERT_TRUE(saver().SaveRegistrySnapshot(R"({"servers":"not a list"})").has_value());
  // A valid typed snapshot that must be ignored: once the registry comes from the plain entry, the
  // tools of a are expected from the plain entry too.
  ASSERT_TRUE(saver().SaveToolsSnapshot("a", toolsJSON({"typed_tool"})).has_value());
  ASSERT_TRUE(saver().Set("registry", R"([{"key":"a"},{"key":"b"}])").has_value());
  ASSERT_TRUE(saver().Set("tools_a", toolsJSON({"plain_tool"})).has_value());
  ASSERT_TRUE(saver().Set("tools_b", "null").has_value());
  auto catalog = loadAt(t0_);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
  EXPECT_FALSE(catalog->CatalogFresh);
  EXPECT_EQ(catalog->CatalogSource, "last_good");
  EXPECT_EQ(toolNames(*catalog, "a"), std::vector<std::string>{"plain_tool"});
  EXPECT_TRUE(toolNames(*catalog, "b").empty());
}

TEST_F(CacheLoaderTest, NoUsableRegistryAnywhereFails) {
  auto missing = loadAt(t0_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), StartsWith("load registry from cache: "));

  // With no typed registry saved, the plain entry is reached and its decoding error is the one
  // reported. The text is compared in full because this file's own decoder words it.
  ASSERT_TRUE(saver().Set("registry", R"({"not":"a list"})").has_value());
  auto undecodable = loadAt(t0_);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().Text(), "parse registry: not a server list");
}

// Round trip of the real format: what EncodeServerConfigs writes must be readable by
// storedServerConfigDecoder, with the command and endpoint intact.
TEST_F(CacheLoaderTest, ReadsTheServerConfigurationsDiscoveryStores) {
  discovery::ServerConfig orders;
  orders.Key = orders.DomainName = "orders";
  orders.CallType = "mcp";
  orders.Name = orders.Command = "order";
  orders.Endpoint = "https://mcp.example/orders";
  orders.Locator = {"orders", "https://registry.example/orders"};
  ASSERT_TRUE(saver().SaveRegistrySnapshot(discovery::EncodeServerConfigs({orders})).has_value());
  ASSERT_TRUE(saver().SaveToolsSnapshot("orders", toolsJSON({"list_orders"})).has_value());

  auto catalog = CacheLoader(storeAt(t0_), storedServerConfigDecoder()).Load();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
  EXPECT_TRUE(catalog->CatalogFresh);
  ASSERT_EQ(catalog->Products.size(), 1u);
  EXPECT_EQ(catalog->Products[0].Command, "order");
  EXPECT_EQ(catalog->Products[0].Endpoint, "https://mcp.example/orders");
  EXPECT_EQ(toolNames(*catalog, "orders"), std::vector<std::string>{"list_orders"});

  ASSERT_TRUE(saver().Set("registry", "{}").has_value());
  // The typed registry would still load and hide the broken plain entry, so the snapshots go
  // first. Requiring a count above zero proves that something was really removed.
  ASSERT_TRUE(std::filesystem::remove_all(dir_ / "snapshots") > 0);
  auto broken = CacheLoader(storeAt(t0_), storedServerConfigDecoder()).Load();
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Text(), StartsWith("parse registry: "));
}

TEST(DecodeTypedToolsSnapshotPayload, AcceptsOnlyAnArrayOfTools) {
  // The substitute value holds one tool, so a failed decode would show as size 1 and not pass for
  // an empty list.
  EXPECT_EQ(decodeTypedToolsSnapshotPayload("  []\n").value_or(std::vector<ir::Tool>{ir::Tool{}}).size(), 0u);
  auto one = decodeTypedToolsSnapshotPayload(toolsJSON({"t"}));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().RPCName, "t");
  for (const char* bad : {"null", "", "{}", "[1]", "[{\"rpc_name\":", "\"[]\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeTypedToolsSnapshotPayload(bad).has_value());
  }
}

}  // namespace
}  // namespace sellbox::discovery
