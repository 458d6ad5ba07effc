/*
 * Checks that a catalog composed from raw tool JSON survives the on-disk store: it is encoded,
 * stored, read back and decoded, then compared as bytes, as a value and by its recomputed
 * revision. The tools of its first product then go through the snapshot calls of the same store.
 * Steps that later ones depend on use ASSERT, so a failed result ends the test before it is
 * dereferenced.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/store.hpp"
#include "ir/codec.hpp"
#include "ir/revision.hpp"
#include "mcp2cli/compose.hpp"
#include "mcp2cli/raw_tool_json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::cache {
namespace {

namespace fs = std::filesystem;

TEST(CatalogCache, RoundTripsACompiledCatalog) {
  // The pageSize default is odd and above 2^53, so a pass through a double would turn
  // 12345678901234567 into 12345678901234568.
  auto tools = mcp2cli::DecodeRawTools(R"([
    {"name":"query_recent_conversation","description":"最近会话",
     "_meta":{"toolkit":"veltrix","toolkit_service":"ulvo-im-server"},
     "inputSchema":{"properties":{"limitTimeStamp":{"type":"integer"},"count":{"type":"integer","default":20}}}},
    {"name":"send_msg","_meta":{"toolkit":"veltrix","toolkit_service":"ulvo-im-server"},
     "inputSchema":{"properties":{"content":{"type":"string"},"receiverZelID":{"type":"array"},"chatToken":{}}}},
    {"name":"list_orders","_meta":{"toolkit":"veltrix","toolkit_service":"tradelist"},
     "inputSchema":{"required":["request"],"properties":{"request":{"type":"object",
       "properties":{"pageNo":{"type":"integer"},"pageSize":{"type":"integer","default":12345678901234567}}}}}}
  ])");
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  ir::Catalog catalog = ir::WithCatalogEvidence(mcp2cli::ComposeWithStats(*tools).Catalog, "complete", "live");
  ASSERT_FALSE(catalog.CatalogRevision.empty());

  const strutil::ScopedTempDir tmp("catalog-roundtrip");
  const fs::path dir = tmp.path() / "cache";  // made by the store
  Store store(dir.string());
  ASSERT_TRUE(store.EnsureFormatVersion(1).has_value());
  const std::string bytes = ir::EncodeCatalog(catalog);
  ASSERT_TRUE(store.Set("catalog_kestrel", bytes).has_value());

  auto entry = store.Get("catalog_kestrel");
  ASSERT_TRUE(entry.has_value()) << entry.error().Text();
  // Compared before decoding, so a change made by the store shows up apart from one made by the
  // codec.
  EXPECT_EQ(entry->Data, bytes);
  auto decoded = ir::DecodeCatalog(entry->Data);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, catalog);
  EXPECT_EQ(ir::ComputeCatalogRevision(*decoded), catalog.CatalogRevision) << "a cached catalog verifies";

  // The tools of one server as a snapshot payload come back byte for byte.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // at(0) throws when the catalog has no product, so the unchecked [0] below is reached only with
  // one present.
  for (const auto& tool : catalog.Products.at(0).Tools) list.push_back(ir::ToJSON(tool));
  const std::string payload = ir::EncodeCompact(list);
  ASSERT_TRUE(store.SaveToolsSnapshot(catalog.Products[0].ServerKey, payload).has_value());
  auto snap = store.LoadToolsSnapshot(catalog.Products[0].ServerKey);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Payload, payload);
}

}  // namespace
}  // namespace sellbox::cache
