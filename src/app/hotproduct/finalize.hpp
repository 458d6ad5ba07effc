// `hot-product finalize`: turns the plan and the report files of a delivery
// into manifest.json and direct_answer.md, downgrading run statuses that the
// evidence does not support and checking the manifest before and after it is
// written.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/hotproduct/delivery.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::hotproduct {

// Platform runs of a delivery by outcome; partial is any run neither
// completed nor failed.
struct FinalizeCounts {
  std::int64_t Total = 0;
  std::int64_t Completed = 0;
  std::int64_t Partial = 0;
  std::int64_t Failed = 0;
  std::vector<std::string> PartialPlatforms;
  std::vector<std::string> FailedPlatforms;
};

struct FinalizeResult {
  bool OK = false;
  std::string Status;
  std::string ManifestPath;
  std::string DirectAnswerPath;
  std::string SummaryPath;
  std::string PlanPath;
  std::vector<std::string> Issues;
  std::vector<std::string> Warnings;
  std::string NextAction;
  FinalizeCounts Counts;
};
[[nodiscard]] JSON finalizeResultJSON(const FinalizeResult& result);

struct BuiltManifest {
  Manifest manifest;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
};
// `options` resolved.
[[nodiscard]] BuiltManifest buildHotProductManifest(const DeliveryOptions& options,
                                                              const DeliveryPlan& plan);
[[nodiscard]] std::expected<FinalizeResult, errors::Error> finalizeDelivery(
    const DeliveryOptions& given);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newHotProductFinalizeCommand();

}  // namespace sellbox::app::hotproduct
