// Test-only driver of the competitor collection engine for the end-to-end
// runs in a real browser: reads one JSON request on stdin, runs the
// environment check, a config validation or a collect run, and prints one
// JSON answer. Report facts and publishing are doubles here: the result is
// written as the snapshot's data file and a summary shaped like the writer's.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/pages/pool.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "ctx/context.hpp"

namespace ca = sellbox::competitoranalysis;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Starts from the engine's defaults and overwrites only the keys the request holds, so an absent
// key keeps its default. A key of the wrong JSON type makes get throw.
ca::Config configFrom(const json& j) {
  ca::Config c = ca::DefaultConfig();
  auto str = [&](const char* k, std::string& v) {
    if (j.contains(k)) v = j[k].get<std::string>();
  };
  auto num = [&](const char* k, int& v) {
    if (j.contains(k)) v = j[k].get<int>();
  };
  auto list = [&](const char* k, std::vector<std::string>& v) {
    if (j.contains(k)) v = j[k].get<std::vector<std::string>>();
  };
  str("mode", c.Mode);
  str("browser_mode", c.BrowserMode);
  str("cdp_url", c.CDPURL);
  list("worker_cdp_urls", c.WorkerCDPURLs);
  num("cdp_base_port", c.CDPBasePort);
  str("chrome_path", c.ChromePath);
  str("chrome_user_data_root", c.ChromeUserDataRoot);
  if (j.contains("headless")) c.Headless = j["headless"].get<bool>();
  if (j.contains("keep_browser")) c.KeepBrowser = j["keep_browser"].get<bool>();
  num("concurrency", c.Concurrency);
  str("analysis_focus", c.AnalysisFocus);
  str("keyword", c.Keyword);
  list("product_urls", c.ProductURLs);
  list("store_urls", c.StoreURLs);
  str("own_product_url", c.OwnProductURL);
  str("own_store_url", c.OwnStoreURL);
  str("product_search_json", c.ProductSearchJSON);
  str("supplier_search_json", c.SupplierSearchJSON);
  str("representative_products_json", c.RepresentativeProductsJSON);
  str("customer_profile_json", c.CustomerProfileJSON);
  num("benchmark_count", c.BenchmarkCount);
  num("required_count", c.RequiredCount);
  num("products_per_store", c.ProductsPerStore);
  num("scroll_passes", c.ScrollPasses);
  str("output_dir", c.OutputDir);
  // Read as a double so that fractions of a second survive: 1.5 becomes 1500000000 ns. The cast
  // drops what is left below a nanosecond.
  if (j.contains("timeout_seconds")) {
    c.Timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(j["timeout_seconds"].get<double>()));
  }
  return c;
}

// The publishing double: the data file and the summary fields the engine's
// callers read.
std::expected<ca::CollectSummary, sellbox::errors::Error> writeSnapshot(const sellbox::ctx::Context&,
                                                                       const std::string& dir,
                                                                       const ca::AnalysisResult& result) {
  // The absolute path goes into the summary, and main opens the data file again through it.
  std::string abs = ca::outputDirAbs(dir);
  std::filesystem::create_directories(abs);
  std::string path = abs + "/veltrix_competitor_analysis_data.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before main reads it back.
  std::ofstream(path) << ojson(result).dump(2) << "\n";
  ca::CollectSummary s;
  s.Mode = result.Metadata.Mode;
  s.Products = static_cast<int>(result.Products.size());
  s.Stores = static_cast<int>(result.Stores.size());
  s.Concurrency = result.Metadata.Concurrency;
  s.WorkerCDPURLs = result.Metadata.WorkerCDPURLs;
  s.DataPath = path;
  s.SnapshotPath = abs;
  s.RunID = result.Metadata.RunID;
  s.InputFingerprint = result.Metadata.InputFingerprint;
  s.CollectionQuality = result.CollectionQuality;
  s.Coverage = result.Coverage;
  s.FinalReportInstruction = ca::kFinalReportInstruction;
  const auto& c = result.Coverage;
  // Complete coverage gives no warning. With status "partial", two of three complete and one
  // partial, the text is "collection_coverage_partial: complete=2 partial=1 failed=0 missing=0
  // required=3".
  if (c.Status != "complete") {
    s.CollectionWarnings.push_back("collection_coverage_" + c.Status + ": complete=" + std::to_string(c.Complete) +
                                   " partial=" + std::to_string(c.Partial) + " failed=" + std::to_string(c.Failed) +
                                   " missing=" + std::to_string(c.Missing) + " required=" + std::to_string(c.Required));
  }
  return s;
}

}  // namespace

int main() {
  // Reads until end of input, so the caller has to close its end of the pipe. The extra
  // parentheses keep this from being parsed as a function declaration.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json req = json::parse(input);
  std::string op = req.value("op", std::string());
  ca::Config config = configFrom(req.value("config", json::object()));
  sellbox::ctx::Context context;
  ojson out = ojson::object();
  if (op == "check_environment") {
    // Replaces the whole answer with the check's own JSON, while the other branches add keys to
    // the empty object.
    out = ojson(ca::CheckEnvironment(context, config));
  } else if (op == "validate") {
    // The mode is resolved from the normalized copy, and the same copy is validated. The mode is
    // reported even when validation fails.
    ca::Config c = ca::normalizeConfig(config);
    auto ok = ca::ValidateConfig(ca::resolveMode(c), c);
    out["ok"] = ok.has_value();
    out["mode"] = ca::resolveMode(c);
    if (!ok) out["error"] = ok.error().Text();
  } else if (op == "collect") {
    ca::Collector collector = ca::NewCollector();
    // Must be set before Collect runs; the summary's DataPath, which is read back below, comes
    // from this double.
    collector.artifactWriter = writeSnapshot;
    // Without this key the collector keeps the fetcher that NewCollector gave it.
    if (req.contains("decoration_dir")) {
      std::string dir = req["decoration_dir"].get<std::string>();
      // Captures dir by value, because the local string is gone by the time Collect can call the
      // fetcher. A label "a" is answered from a.json in that directory, and a file that can't be
      // opened becomes an error value.
      collector.decorationFetcher = [dir](const sellbox::ctx::Context&,
                                          const std::string& label) -> std::expected<std::string, sellbox::errors::Error> {
        std::ifstream f(dir + "/" + label + ".json");
        if (!f) return std::unexpected(sellbox::errors::New("mcp tool error: no decoration for " + label));
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      };
    }
    // Times Collect alone, with a clock that can't jump; the time is reported for failed runs too.
    auto started = std::chrono::steady_clock::now();
    auto summary = collector.Collect(context, config);
    out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    out["ok"] = summary.has_value();
    if (summary) {
      out["summary"] = *summary;
      // Reads the file back instead of using a result in memory, so the answer shows what was
      // really written.
      std::ifstream data(summary->DataPath);
      out["data"] = ojson::parse(data);
    } else {
      out["error"] = summary.error().Text();
      // The key "timeout" is present only when the error holds a CollectionTimeoutError, which
      // lets a test tell a timeout from other failures.
      if (const auto* t = sellbox::errors::As<ca::CollectionTimeoutError>(summary.error())) out["timeout"] = *t;
    }
  } else {
    out["ok"] = false;
    out["error"] = "unknown op " + op;
  }
  // An answer that was printed exits with 0 even when the operation failed, so callers judge the
  // outcome by the JSON.
  std::cout << out.dump(2) << std::endl;
  return 0;
}
