// The configuration of one collect run, completed and checked before any
// browser is touched.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "competitoranalysis/shared/records.hpp"

namespace sellbox::competitoranalysis {

// A forward declaration is enough, as Config holds the session only through a shared_ptr.
class HomepageDecorationSession;

struct Config {
  std::string Mode;
  std::string BrowserMode;
  std::string CDPURL;
  std::vector<std::string> WorkerCDPURLs;
  int CDPBasePort = 0;
  std::string ChromePath;
  std::string ChromeUserDataRoot;
  bool Headless = false;
  bool KeepBrowser = false;
  int Concurrency = 0;
  std::string AnalysisFocus;
  std::string Keyword;
  std::vector<std::string> ProductURLs;
  std::vector<std::string> StoreURLs;
  std::string OwnProductURL;
  std::string OwnStoreURL;
  std::string ProductSearchJSON;
  std::string SupplierSearchJSON;
  std::string RepresentativeProductsJSON;
  std::string CustomerProfileJSON;
  int BenchmarkCount = 0;
  int RequiredCount = 0;
  int ProductsPerStore = 0;
  int ScrollPasses = 0;
  std::string OutputDir;
  std::chrono::nanoseconds Timeout{0};

  // Filled during a run.
  bool searchInputsPrepared = false;
  // Null has a meaning here: searchDocument, told that inputs are prepared and given a null
  // document, returns a null value instead of opening a file. Payloads are shared pointers, so
  // copies of a Config refer to the same documents.
  AnyValue productSearchPayload;
  AnyValue supplierSearchPayload;
  std::shared_ptr<const BoundOwnStoreMetrics> boundOwnStoreMetrics;
  AnyValue representativeProductsPayload;
  AnyValue customerProfilePayload;
  std::string productSearchDigest;
  std::string supplierSearchDigest;
  std::string representativeProductsDigest;
  std::string customerProfileDigest;
  // Copying a Config shares this session instead of duplicating it; it lives until the last copy
  // lets go.
  std::shared_ptr<HomepageDecorationSession> homepageDecoration;
};

// The port is written out here and again in kDefaultCDPBasePort, so changing one does not change
// the other.
inline constexpr const char* kDefaultCDPURL = "http://127.0.0.1:9222";
inline constexpr int kDefaultCDPBasePort = 9222;

[[nodiscard]] Config DefaultConfig();

}  // namespace sellbox::competitoranalysis
