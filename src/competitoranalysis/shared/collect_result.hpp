// What a competitor collection run produces: the analysis result with its
// metadata, sources, quality and coverage; the published summary; and the
// timeout record. Every road reads these; the run itself is collect.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "competitoranalysis/shared/records.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct SourceRecord {
  std::string Phase;
  std::string Source;
  std::string Status;
  std::string Note;
};

struct Metadata {
  std::string CreatedAt;
  std::string RunID;
  std::string InputFingerprint;
  std::string Mode;
  std::string Keyword;
  std::string CDPURL;
  std::vector<std::string> WorkerCDPURLs;
  std::string BrowserMode;
  int Concurrency = 0;
  std::string AnalysisFocus;
  int BenchmarkCount = 0;
  int RequiredCount = 0;
  int ProductsPerStore = 0;
  std::string Confidence;
  std::string Runtime;
};

struct CollectionQuality {
  int StoreProductSamples = 0;
  int StoreSamplesKeywordMatched = 0;
  int StoreSamplesKeywordFallback = 0;
  int StoreSamplesWithPrice = 0;
  int StoreSamplesWithMOQ = 0;
  int ProductDetailAttempted = 0;
  int ProductDetailSucceeded = 0;
  int ProductDetailRecovered = 0;
  int ProductDetailFailed = 0;
  int ProductsWithPrice = 0;
  int ProductsWithMOQ = 0;
};

struct CoverageReceipt {
  int Required = 0;
  int Attempted = 0;
  int Complete = 0;
  int Partial = 0;
  int Failed = 0;
  int Missing = 0;
  std::string Status;
};

struct AnalysisResult {
  ::sellbox::competitoranalysis::Metadata Metadata;
  std::shared_ptr<Product> OwnProduct;
  std::shared_ptr<StoreBenchmark> OwnStore;
  std::shared_ptr<const ::sellbox::competitoranalysis::BoundOwnStoreMetrics> BoundOwnStoreMetrics;
  std::vector<Product> Products;
  std::vector<StoreBenchmark> Stores;
  std::vector<Recommendation> Recommendations;
  std::vector<SourceRecord> Sources;
  ::sellbox::competitoranalysis::CollectionQuality CollectionQuality;
  CoverageReceipt Coverage;
  AnyValue ReportFacts;  // never serialised
};

struct ArtifactStatus {
  bool OK = false;
  std::string Path;
  std::string Message;
};

struct ReportFragmentDescriptor {
  std::string ID;
  std::string Path;
  std::vector<std::string> Contains;
  std::int64_t Bytes = 0;
  std::string SHA256;
};

struct HomepageAnalysisEntry {
  std::vector<std::string> Files;
  std::string Instruction;
};

struct CollectSummary {
  std::string Mode;
  int Products = 0;
  int Stores = 0;
  int Concurrency = 0;
  std::vector<std::string> WorkerCDPURLs;
  std::string DataPath;
  std::string ReportFactsPath;
  std::map<std::string, std::string> ReportFragments;
  std::vector<ReportFragmentDescriptor> ReportFragmentIndex;
  std::string ExcelPath;
  std::string ArtifactsStatusPath;
  std::string CurrentManifestPath;
  std::string SnapshotPath;
  std::string RunID;
  std::string InputFingerprint;
  ArtifactStatus ExcelStatus;
  ::sellbox::competitoranalysis::CollectionQuality CollectionQuality;
  CoverageReceipt Coverage;
  std::string FinalReportInstruction;
  std::vector<std::string> CollectionWarnings;
  // "published", or "partial_timeout" when the deadline struck and what was
  // collected so far was published: callers must not read a success exit
  // as a complete collection.
  std::string RunStatus;

  // The fragment files of the homepage analysis, or none.
  [[nodiscard]] std::optional<HomepageAnalysisEntry> HomepageAnalysis() const;
};

inline constexpr const char* kFinalReportInstruction =
    "直接事实问答按 report_fragment_index 读取对应小文件。需要定制文件时基于已验证事实撰写 Markdown，并可用 render-report "
    "生成 HTML；标准完整三件套必须由 full_report Workflow 生成。coverage.status 非 complete "
    "时必须披露缺失，不得宣称完整采集。";

struct CollectionTimeoutError {
  std::string Phase;
  std::string Elapsed;
  int CompletedStores = 0;
  int RequiredStores = 0;
  std::vector<std::string> PendingDomains;
  std::string SnapshotPath;
  std::string DataPath;
  std::string ExcelPath;
  bool RetryAllowed = false;
  [[nodiscard]] std::string Text() const;
};

// JSON forms.
void to_json(nlohmann::ordered_json& j, const SourceRecord& v);
void to_json(nlohmann::ordered_json& j, const Metadata& v);
void to_json(nlohmann::ordered_json& j, const CollectionQuality& v);
void to_json(nlohmann::ordered_json& j, const CoverageReceipt& v);
void to_json(nlohmann::ordered_json& j, const AnalysisResult& v);
// A data file's result as to_json wrote it (its report facts stay empty);
// unknown keys are ignored, a member of another type fails naming it.
[[nodiscard]] std::expected<AnalysisResult, errors::Error> DecodeAnalysisResult(const nlohmann::ordered_json& value);
void to_json(nlohmann::ordered_json& j, const CollectSummary& v);
void to_json(nlohmann::ordered_json& j, const CollectionTimeoutError& v);

}  // namespace sellbox::competitoranalysis
