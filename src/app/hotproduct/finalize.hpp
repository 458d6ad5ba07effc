// `hot-product finalize`: turns the plan and the report files of a delivery
// into manifest.json and direct_answer.md, downgrading run statuses that the
// evidence does not support and checking the manifest before and after it is
// written.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/hotproduct/delivery.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::hotproduct {

struct HotProductFinalizeResult {
  bool OK = false;
  std::string Status;
  std::string ManifestPath;
  std::string DirectAnswerPath;
  std::string SummaryPath;
  std::string PlanPath;
  std::vector<std::string> Issues;
  std::vector<std::string> Warnings;
  std::string NextAction;
};
[[nodiscard]] HotProductJSON hotProductFinalizeResultJSON(const HotProductFinalizeResult& result);

struct HotProductBuiltManifest {
  HotProductManifest manifest;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
};
// `options` resolved.
[[nodiscard]] HotProductBuiltManifest buildHotProductManifest(const HotProductDeliveryOptions& options,
                                                              const hotProductPlan& plan);
[[nodiscard]] std::expected<HotProductFinalizeResult, errors::Error> hotProductFinalizeDelivery(
    const HotProductDeliveryOptions& given);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newHotProductFinalizeCommand();

}  // namespace sellbox::app::hotproduct
