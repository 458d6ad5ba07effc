// Diagnosis of a product's quality score: the steps fetch-score and
// extract-candidates of the diagnose flow, and the extraction of candidates
// (problems a remote optimisation command fixes), manual items and
// back-office items from the score detail.
#pragma once

#include <any>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// Flow values of the diagnosis.
inline constexpr std::string_view kOptimizeScoreKey = "score";
inline constexpr std::string_view kOptimizeExtractionKey = "extraction";

// Flow-value and member access the optimisation steps share.
// The flow value as JSON; nullptr when absent or of another type.
[[nodiscard]] const nlohmann::ordered_json* optimizeFlowJSON(const FlowState& state, std::string_view key);
// The member when it is a string, else "".
[[nodiscard]] std::string optimizeStringMember(const nlohmann::ordered_json& value, std::string_view key);

// Problem type -> Chinese label (the thirteen known types).
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& optimizeProblemLabels();
// Problem type -> its own reason entry of the score detail's extend object.
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& optimizeReasonMapNames();
// Optimisation command -> label.
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& optimizeCommandLabels();

// Locks the product, fetches the score detail, empties the state directory
// and stores score.json; halts on a bad id or a held lock.
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeFetchScore(const ctx::Context& context, FlowState& state);
// Builds the extraction record into candidates.json; halts on a bad scope
// or an unusable score reply.
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeExtractCandidates(const ctx::Context& context,
                                                                               FlowState& state);

// The extraction record of a score reply; scope "field" always repairs.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> extractDiagnosisCandidates(
    const nlohmann::ordered_json& score, std::string_view scope);
// The object holding finalScore/extend: the reply itself, or its model or
// data member (as an object or JSON text), one level deep.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> optimizeUnwrapScore(
    const nlohmann::ordered_json& value);

[[nodiscard]] std::string optimizeReasonOf(const nlohmann::ordered_json& extend, std::string_view problem,
                                           std::string_view fallback);
// The first entry that yields a JSON array; otherwise a warning naming the
// last failure and no list.
[[nodiscard]] std::optional<nlohmann::ordered_json> optimizeParseDetailFromMaps(const nlohmann::ordered_json& extend,
                                                                                const std::vector<std::string>& keys,
                                                                                std::vector<std::string>& warnings,
                                                                                std::string_view label);

using OptimizeHitSet = std::set<std::string, std::less<>>;
void optimizeExtractTextItems(const nlohmann::ordered_json& extend, const OptimizeHitSet& hit,
                              nlohmann::ordered_json& candidates);
void optimizeExtractImageItems(const nlohmann::ordered_json& extend, const OptimizeHitSet& hit,
                               nlohmann::ordered_json& candidates, nlohmann::ordered_json& manual);
void optimizeExtractSkuTextItems(const nlohmann::ordered_json& extend, const OptimizeHitSet& hit,
                                 nlohmann::ordered_json& candidates, nlohmann::ordered_json& manual,
                                 std::vector<std::string>& warnings);
void optimizeExtractSkuImageItems(const nlohmann::ordered_json& extend, const OptimizeHitSet& hit,
                                  nlohmann::ordered_json& candidates, nlohmann::ordered_json& manual,
                                  std::vector<std::string>& warnings);
void optimizeExtractUnsupported(const nlohmann::ordered_json& extend, const OptimizeHitSet& hit,
                                nlohmann::ordered_json& unsupported);
// [{key, label, score}] for the non-zero deductions, keys ascending.
[[nodiscard]] nlohmann::ordered_json optimizeExtractRuleScores(const nlohmann::ordered_json& extend);

// The image command a reason's keywords route to; "" when none.
[[nodiscard]] std::string optimizeRouteImageCommand(std::string_view reason);
[[nodiscard]] std::string optimizeLabelHint(const nlohmann::ordered_json& candidate);
// The label of a candidate or reconciled item, as the report and the
// preview show it.
[[nodiscard]] std::string optimizeCandidateLabel(const nlohmann::ordered_json& candidate);

// The problem types a candidate answers.
[[nodiscard]] std::vector<std::string> optimizeCandidateSourceKeys(const nlohmann::ordered_json& candidate,
                                                                   const OptimizeHitSet& hit);
// Problem type -> handling text of the report's overview table.
[[nodiscard]] std::map<std::string, std::string, std::less<>> optimizeProblemHandling(
    const nlohmann::ordered_json& record);
// A non-zero deduction in "%.4g" form, else "—".
[[nodiscard]] std::string optimizeFormatDeduction(const nlohmann::ordered_json& value);

}  // namespace sellbox::execpipeline
