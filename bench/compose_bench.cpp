// Every invocation pays for one of these: compiling the live tool listing of
// the desktop gateway, or loading the catalog cached by an earlier run. The
// listing is synthesised to look like the gateway's: 206 tools over 29
// services, Chinese descriptions, input schemas of a few to a dozen
// parameters (some wrapped in one request object, some carrying the
// gateway's identity fields), output schemas on most tools and the
// aggregator metadata under _meta.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/store.hpp"
#include "ir/codec.hpp"
#include "ir/revision.hpp"
#include "mcp2cli/compose.hpp"
#include "mcp2cli/raw_tool_json.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace sellbox;

// The last eight tools (198 to 205) are the Jungle Scout ones. The other 198 cycle through the 28
// services, so the first two services get eight tools and the rest seven.
constexpr int kToolCount = 206;

const char* const kServices[] = {
    "ulvo-im-server",          "ulvo-reception-mcp-service", "ulvo-ads-ai-support",
    "ulvo-ad-brand-rec-keyword", "data-compass-server",      "ulvo-starrating",
    "ulvo-cco-mcpserver",      "seller-logisitics-order-list-query",
    "ulvo-logistics-expression-tarvo-mcp-server",           "logistics-soluton-query-mcp",
    "ulvomember",              "ulvo-product-agent",         "ulvo-ai-image-agent",
    "ulvo-ai-video-agent",     "product-selection-server",   "tarvo-work-create-website",
    "ai-minisite-tarvo-work-server", "tradelist",            "risk-for-tarvo",
    "supplier-verification-report",  "ulvo-smart-assistant-framework",
    "zel-logistics-mcp-server", "tarvo-ulvo-brand-data-report", "ulvo-rfq",
    "ulvo-open-api-product-server", "ulvo-product-3d-model", "ulvo-fund-payment-prod",
    "recruitment-topic-server",
};
constexpr int kServiceCount = sizeof(kServices) / sizeof(kServices[0]);  // 28 + Jungle Scout

// The name builder indexes these tables with literal 10 and 12, so a change in their length must
// be carried over there.
const char* const kVerbs[] = {"query", "get", "list", "search", "create", "update", "send", "delete", "find", "save"};
const char* const kNouns[] = {"conversation", "order", "product", "keyword", "campaign", "report",
                              "page",         "shop",  "buyer",   "category", "material", "task"};

// The type, default and enum follow separate cycles of 6, 7 and 5, which yields many combinations.
// Index 35 meets all of them: an array with items, a default of 20 and an enum.
Json property(int i) {
  static const char* const types[] = {"string", "integer", "java.lang.Long", "boolean", "number", "array"};
  Json p = {{"type", types[i % 6]}, {"description", fmt::format("参数说明 {}：用于筛选或定位业务数据，可选。", i)}};
  if (i % 6 == 5) p["items"] = {{"type", "string"}};
  if (i % 7 == 0) p["default"] = 20;
  if (i % 5 == 0) p["enum"] = Json::array({"ALL", "ACTIVE", "CLOSED"});
  return p;
}

// Builds 3 to 12 numbered fields, then adds paging for every third tool and the identity field for
// every fourth. Tool 60 gets 3 + 2 + 1 = 6 properties and, as a multiple of 5, is wrapped.
Json inputSchema(int tool) {
  Json props = Json::object();
  int count = 3 + tool % 10;
  // Offsetting by the tool number makes the same field name take different types in neighbouring
  // tools.
  for (int i = 0; i < count; ++i) props[fmt::format("field{}Name", i)] = property(tool + i);
  if (tool % 3 == 0) {
    props["pageNo"] = {{"type", "integer"}};
    props["pageSize"] = {{"type", "integer"}, {"default", 20}};
  }
  if (tool % 4 == 0) props["tarvoId"] = {{"type", "string"}};
  Json required = Json::array({"field0Name"});
  // Uses the same condition as the property above. The two must change together, or the schema
  // would require a field it doesn't declare.
  if (tool % 4 == 0) required.push_back("tarvoId");
  Json schema = {{"type", "object"}, {"properties", props}, {"required", required}};
  // In the wrapped form the field list and its required names move inside `request`, and the outer
  // object requires just that one key.
  if (tool % 5 == 0) {
    return {{"type", "object"},
            {"properties", {{"request", {{"type", "object"}, {"properties", props}, {"required", required}}}}},
            {"required", Json::array({"request"})}};
  }
  return schema;
}

// Gives 4 to 8 scalar fields, even ones integer and odd ones string, plus an array of objects for
// nested output.
Json outputSchema(int tool) {
  Json props = Json::object();
  for (int i = 0; i < 4 + tool % 5; ++i) {
    props[fmt::format("result{}", i)] = {{"type", i % 2 ? "string" : "integer"}, {"description", "返回字段"}};
  }
  props["items"] = {{"type", "array"},
                    {"items", {{"type", "object"}, {"properties", {{"id", {{"type", "integer"}}}}}}}};
  return {{"type", "object"}, {"properties", props}};
}

std::string syntheticListing() {
  Json tools = Json::array();
  for (int t = 0; t < kToolCount; ++t) {
    bool jungle = t >= kToolCount - 8;
    const char* service = jungle ? "jungle-scout" : kServices[t % kServiceCount];
    // Verb and noun pairs repeat after 120 tools, so the trailing index is what keeps names
    // unique. Tool 57 becomes delete_report_57 and tool 198 js_keywords_by_page_198.
    std::string name = jungle ? fmt::format("js_keywords_by_{}_{}", kNouns[t % 12], t)
                              : fmt::format("{}_{}_{}", kVerbs[t % 10], kNouns[(t / 10) % 12], t);
    Json meta = {{"toolkit", jungle ? "jungle_scout" : "veltrix"},
                 {"toolkit_service", service},
                 {"domain", service},
                 {"group", "ignored"}};
    // Jungle Scout tools carry no aggregator keys, so the listing holds both shapes of metadata.
    if (!jungle) {
      meta["aggregator_namespace"] = t % 3 == 0 ? "communication" : "ulvo";
      meta["aggregator_server"] = service;
      meta["aggregator_server_name"] = service;
      meta["aggregator_server_type"] = "mcp";
      meta["aggregator_server_url"] = fmt::format("https://gateway.example/{}/mcp", service);
      meta["aggregator_server_timeout_ms"] = 30000;
    }
    Json tool = {{"name", name},
                 {"description", fmt::format("{}：查询或处理商家的业务数据。返回结构化结果，供后续步骤使用。", name)},
                 {"inputSchema", inputSchema(t)},
                 {"_meta", meta}};
    // Tools 0, 8, 16 and so on up to 200 lack an output schema: 26 without, 180 with.
    if (t % 8 != 0) tool["outputSchema"] = outputSchema(t);
    tools.push_back(tool);
  }
  return Json{{"tools", tools}}.dump();
}

// A function-local static is built on the first call and then shared, so every benchmark here
// works on the same text.
const std::string& listingText() {
  static const std::string text = syntheticListing();
  return text;
}

// Decoding happens once before the loop, so the timing covers composing and attaching the evidence
// but not the JSON parse.
void BM_ComposeListing(benchmark::State& state) {
  auto tools = mcp2cli::DecodeRawTools(listingText());
  if (!tools) {
    state.SkipWithError("listing does not decode");
    return;
  }
  for (auto _ : state) {
    auto result = mcp2cli::ComposeWithStats(*tools);
    // The catalog can be moved out because each iteration composes a fresh result.
    auto catalog = ir::WithCatalogEvidence(std::move(result.Catalog), "complete", "live");
    benchmark::DoNotOptimize(catalog);
  }
  state.counters["tools"] = static_cast<double>(tools->size());
}
BENCHMARK(BM_ComposeListing)->Unit(benchmark::kMillisecond);

// The gateway path also decodes the listing text first.
void BM_DecodeAndComposeListing(benchmark::State& state) {
  // Here the decode sits inside the loop; the evidence step is left out, unlike in the benchmark
  // above.
  for (auto _ : state) {
    auto tools = mcp2cli::DecodeRawTools(listingText());
    auto result = mcp2cli::ComposeWithStats(*tools);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DecodeAndComposeListing)->Unit(benchmark::kMillisecond);

// A cached catalog is read, decoded and its revision checked before use.
void BM_LoadCachedCatalog(benchmark::State& state) {
  auto tools = mcp2cli::DecodeRawTools(listingText());
  ir::Catalog catalog = ir::WithCatalogEvidence(mcp2cli::ComposeWithStats(*tools).Catalog, "complete", "live");
  // The process id keeps benchmarks running at the same time out of each other's cache directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("sellbox-compose-bench-{}", ::getpid());
  cache::Store store(dir.string());
  // The entry is written once, before timing. The short circuit means nothing is stored unless the
  // format version was accepted.
  if (!store.EnsureFormatVersion(1) || !store.Set("catalog_kestrel-gateway", ir::EncodeCatalog(catalog))) {
    state.SkipWithError("cannot write the cache");
    return;
  }
  for (auto _ : state) {
    auto entry = store.Get("catalog_kestrel-gateway");
    auto decoded = ir::DecodeCatalog(entry->Data);
    // Recomputes the revision from the decoded catalog and compares it with the stored one, so the
    // measured cost includes that check. The && keeps a failed decode from being dereferenced.
    bool ok = decoded && ir::ComputeCatalogRevision(*decoded) == decoded->CatalogRevision;
    benchmark::DoNotOptimize(ok);
  }
  // Encodes the catalog again just to report its size; this is after the loop and so not timed.
  state.counters["bytes"] = static_cast<double>(ir::EncodeCatalog(catalog).size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadCachedCatalog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
