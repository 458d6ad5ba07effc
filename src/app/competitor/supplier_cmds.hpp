// `prepare-suppliers` and `summarize-shop-product`: one deterministic
// engine step each over local files, one JSON file written, a short receipt
// printed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cobracmd/fwd.hpp"

namespace sellbox::app::competitor {

struct AnalysisPrepareSuppliersOptions {
  std::string Input;
  std::string SelectedInput;
  std::string DomainResponseDir;
  std::int64_t ExpectedCount = 0;
  std::string Source = "unknown";
  std::string Output;
};

struct AnalysisSummarizeShopProductOptions {
  std::string Input;
  std::string Output;
};

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisPrepareSuppliersCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisSummarizeShopProductCommand();

}  // namespace sellbox::app::competitor
