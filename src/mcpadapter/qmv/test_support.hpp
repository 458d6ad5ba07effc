// Shared fixtures of the qmv tests; not part of the library.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mcp2cli/shared/raw_tool.hpp"
#include "mcpadapter/qmv/adapter.hpp"
#include "mcpadapter/qmv/contract.hpp"
#include "mcpadapter/qmv/manifest.hpp"

namespace sellbox::mcpadapter::qmv::testing {

using Json = nlohmann::ordered_json;

// A descriptor of the isolated toolkit (toolkit and service in `_meta`).
inline mcp2cli::RawTool isolatedRaw(std::string name, std::string description = "查询工具。") {
  mcp2cli::RawTool tool;
  tool.Name = std::move(name);
  tool.Description = std::move(description);
  tool.InputSchema = Json::parse(R"({"type":"object","properties":{"productId":{"type":"integer"}}})");
  tool.UnderMeta = Json{{"toolkit", std::string(kToolkit)}, {"toolkit_service", std::string(kToolkitService)}};
  return tool;
}

inline ActiveProfileContext confirmedContext() {
  ActiveProfileContext active;
  active.Profile = "qmv";
  active.Source = "explicit_qmv_namespace";
  active.Provider = "shop";
  active.EffectiveEnvironment = "kestrel";
  active.CatalogScopeKey = "kestrel_qmv_product_snapshot_v2_0123456789abcdef";
  return active;
}

// The embedded seed projected into its catalog (status fallback, source seed).
inline ir::Catalog seedCatalog() {
  auto adapter = NewProductionCatalogAdapter();
  EXPECT_TRUE(adapter.has_value()) << adapter.error().Text();
  auto catalog = (*adapter)->fallback()->LoadSeed();
  EXPECT_TRUE(catalog.has_value()) << catalog.error().Text();
  return catalog.value_or(ir::Catalog{});
}

}  // namespace sellbox::mcpadapter::qmv::testing
