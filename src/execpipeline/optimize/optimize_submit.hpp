// The prepare flow after resolve-items: the product's edit context, the
// validation and merge of the items into the task's productDiagnosis, the
// recorded submit request and the single submission; and the reading of
// business failures and request keys in tool replies.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "ir/json_value.hpp"

namespace sellbox::execpipeline {

inline constexpr std::string_view kOptimizeEditContextKey = "edit_context";
inline constexpr std::string_view kOptimizeCategoryIDKey = "category_id";
inline constexpr std::string_view kOptimizeAssembleResultKey = "assemble_result";
inline constexpr std::string_view kOptimizeParamsFileKey = "params_file";

struct OptimizeDiagnosisItemDTO {
  std::string itemType;
  std::string optimizeCommand;
  std::optional<std::string> reason;
  std::vector<std::string> itemIdentifier;
};

struct OptimizeProductDiagnosisDTO {
  std::string productId;  // decimal digits
  std::string optimizeCategory = "optimizeQuality";
  std::string categoryId;  // decimal digits
  std::vector<OptimizeDiagnosisItemDTO> diagnosisItems;
};

// Kept in the flow value assemble_result.
struct OptimizeAssembleResult {
  bool Valid = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  OptimizeProductDiagnosisDTO ProductDiagnosis;
  ir::JSONValue SubmitRequest;     // {productId, productDiagnosis}
  ir::JSONValue UnsupportedItems;  // a list
  ir::JSONValue ManualItems;       // a list
  std::vector<ir::JSONValue> OutOfScope;
  ir::JSONValue FinalScore;  // absent unless the payload's was a number
  std::int64_t ItemCount = 0;
};

[[nodiscard]] std::expected<void, errors::Error> stepOptimizeFetchContext(const ctx::Context& context,
                                                                          FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeValidateAssemble(const ctx::Context& context,
                                                                              FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeWriteParams(const ctx::Context& context, FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeSubmitTask(const ctx::Context& context, FlowState& state);

// `payload` may be null (absent); `scopes` as parseAllowScopes gives them.
[[nodiscard]] OptimizeAssembleResult optimizeValidateAndAssemble(std::string_view productId,
                                                                 std::string_view categoryId,
                                                                 const nlohmann::ordered_json* payload,
                                                                 const std::optional<std::vector<std::string>>& scopes);

// The first positive integer categoryId of the reply, data/model or their
// basicInfo, as the reply writes it.
[[nodiscard]] std::expected<std::string, errors::Error> optimizeExtractCategoryID(
    const nlohmann::ordered_json& context);
[[nodiscard]] std::string optimizeContextDataDigest(const nlohmann::ordered_json& context);
[[nodiscard]] nlohmann::ordered_json optimizePrepareBasePayload(const FlowState& state);

// The business failure a tool reply reports; "" when none.
[[nodiscard]] std::string optimizeSubmitFailReason(const nlohmann::ordered_json& reply);
// (message, error code) of one object; the message from errorMsg alone, or
// from the first of errorMsg, message, msg that is not blank.
enum class ErrorMessageKeys { ErrorMsgOnly, Any };
[[nodiscard]] std::pair<std::string, std::string> optimizePickErrorSignals(const nlohmann::ordered_json& object,
                                                                           ErrorMessageKeys keys);
[[nodiscard]] std::string optimizeErrorCodeText(const nlohmann::ordered_json* value);
[[nodiscard]] std::string optimizeFormatFailReason(std::string_view message, std::string_view code);
// The task's request key from the reply, data or model; "" when none.
[[nodiscard]] std::string optimizeExtractRequestKey(const nlohmann::ordered_json& reply);

}  // namespace sellbox::execpipeline
