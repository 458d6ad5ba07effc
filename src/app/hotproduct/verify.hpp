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

struct VerifyResult {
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
[[nodiscard]] JSON verifyResultJSON(const VerifyResult& result);

[[nodiscard]] std::vector<std::string> planBaselineIssues(const DeliveryPlan& plan);
// A blocked or failed delivery with a declared reason and nothing shown to
// the user may have no runs, reports or coverage.
[[nodiscard]] bool terminalAllowsEmptyArtifacts(std::string_view blockedReason, std::string_view status,
                                                          std::string_view summaryPath,
                                                          const std::vector<Artifact>& artifacts);
// `options` resolved; `preWrite`: the manifest and direct answer are about
// to be written, so their absence is no finding. Never fails.
[[nodiscard]] VerifyResult verifyHotProductManifestWithOptions(const DeliveryOptions& options,
                                                                         bool preWrite, const DeliveryPlan& plan,
                                                                         const Manifest& manifest);
[[nodiscard]] std::expected<VerifyResult, errors::Error> verifyDelivery(
    const DeliveryOptions& given);

// --- completion claims ---
[[nodiscard]] bool containsCompletionClaim(std::string_view text, std::string_view category,
                                                     const std::vector<std::string>& requestedKeys);
[[nodiscard]] bool completionClaimIsScoped(std::string_view line,
                                                     const std::vector<std::string>& requestedKeys);
[[nodiscard]] std::optional<int> parseProgressNumber(std::string_view text);
[[nodiscard]] std::optional<int> chineseNumeralValue(std::string_view numeral);
[[nodiscard]] bool platformClaimedCovered(std::string_view s, std::string_view key);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newHotProductVerifyCommand();

}  // namespace sellbox::app::hotproduct
