// The flag values of a workflow start, as the start command parses them and
// the platform settling and the plan builder read (and partly settle) them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sellbox::app::competitor {

struct WorkflowStartOptions {
  std::string RequestFile;                                      // --request-file
  std::string RequestText;                                      // --request-text
  std::string RequestBase64;                                    // --request-base64
  std::string RequestTurn;                                      // --request-turn
  std::string OutputDir;                                        // --output-dir
  std::string OutputParent;                                     // --output-parent
  std::string Mode = "benchmark";                               // --mode
  std::string OutputLevel = "full_report";                      // --output-level
  std::string Category;                                         // --category
  std::int64_t Count = 3;                                       // --count
  std::int64_t SelectionCount = 3;                              // --selection-count
  std::string SelectionMode = "rankings";                       // --selection-mode
  std::string SelectionPurpose;                                 // --selection-purpose
  std::vector<std::string> RequiredRankings;                    // --required-ranking
  std::int64_t StoreListLimit = 0;                              // --store-list-limit
  std::int64_t VeltrixCount = 0;                                // --veltrix-count
  std::int64_t CountWexo = 0;                                   // --wexo-count
  std::string PlatformScope = "veltrix_only";                   // --platform-scope
  std::vector<std::string> RequestedPlatform;                   // --requested-platform
  std::vector<std::string> ExcludedPlatform;                    // --excluded-platform
  std::string PlatformEvidence;                                 // --platform-evidence (replaced by the request's own)
  std::string SelectionMetric = "balanced";                     // --selection-metric
  std::string StatDate;                                         // --stat-date
  std::string TargetMarket;                                     // --target-market
  bool IncludeOwnStore = false;                                 // --include-own-store
  std::string OwnStoreURL;                                      // --own-store-url
  std::string ProductURL;                                       // --product-url
  std::string TargetURL;                                        // --target-url
  std::vector<std::string> CompetitorURLs;                      // --competitor-url
  std::vector<std::string> FocusTopics;                         // --focus
  std::string FocusText;                                        // --focus-text
  std::vector<std::string> ExcludedModules;                     // --exclude-module
  std::vector<std::string> Renderers = {"md", "html", "xlsx"};  // --renderer
  std::string ReportTitle;                                      // --report-title
  bool OpenAnalysis = true;                                     // --open-analysis
};

}  // namespace sellbox::app::competitor
