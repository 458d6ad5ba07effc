// The rules a hot-product delivery is judged by: the plan's baseline, the
// manifest consistency check (finalize runs it before and after writing,
// verify once), and the completion-claim detection on summary text, which
// keeps a text that claims the whole job is done away from the user while
// the delivery is not complete.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/hotproduct/delivery.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::hotproduct {

struct HotProductVerifyResult {
  bool OK = false;
  std::string Status;
  std::string ManifestPath;
  std::string PlanPath;
  std::vector<std::string> Issues;
  std::vector<std::string> Warnings;
  std::size_t PlatformCount = 0;
  std::size_t CompletedCount = 0;
  std::size_t PartialCount = 0;
  std::size_t CoverageSources = 0;
};
[[nodiscard]] HotProductJSON hotProductVerifyResultJSON(const HotProductVerifyResult& result);

[[nodiscard]] std::vector<std::string> hotProductPlanBaselineIssues(const hotProductPlan& plan);
// A blocked or failed delivery with a declared reason and nothing shown to
// the user may have no runs, reports or coverage.
[[nodiscard]] bool hotProductTerminalAllowsEmptyArtifacts(std::string_view blockedReason, std::string_view status,
                                                          std::string_view summaryPath,
                                                          const std::vector<HotProductArtifact>& artifacts);
// `options` resolved; `preWrite`: the manifest and direct answer are about
// to be written, so their absence is no finding. Never fails.
[[nodiscard]] HotProductVerifyResult verifyHotProductManifestWithOptions(const HotProductDeliveryOptions& options,
                                                                         bool preWrite, const hotProductPlan& plan,
                                                                         const HotProductManifest& manifest);
[[nodiscard]] std::expected<HotProductVerifyResult, errors::Error> hotProductVerifyDelivery(
    const HotProductDeliveryOptions& given);

// --- completion claims ---
[[nodiscard]] bool hotProductContainsCompletionClaim(std::string_view text, std::string_view category,
                                                     const std::vector<std::string>& requestedKeys);
[[nodiscard]] bool hotProductCompletionClaimIsScoped(std::string_view line,
                                                     const std::vector<std::string>& requestedKeys);
[[nodiscard]] std::optional<int> hotProductParseProgressNumber(std::string_view text);
[[nodiscard]] std::optional<int> hotProductChineseNumeralValue(std::string_view numeral);
[[nodiscard]] bool hotProductPlatformClaimedCovered(std::string_view s, std::string_view key);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newHotProductVerifyCommand();

}  // namespace sellbox::app::hotproduct
