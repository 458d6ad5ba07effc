// Publishing a product JSON document item by item: every item validated and
// repaired, written to publish_items/item_NNN.json and published once
// through new_publish_product, each accepted item getting a receipt so that
// a repeated run never creates the same product twice. The same flow also
// serves --validate-only (the repaired document written back over the
// input) and --prepare-items (item files only, receipts for the items the
// cloud already published).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "errors/rate_limit.hpp"
#include "execpipeline/shared/flow.hpp"
#include "writeclaim/request_claim.hpp"
#include "ir/json_value.hpp"

namespace sellbox::execpipeline {

// Where a draft is opened: the seller publishing page's path and query, the
// product id in place of {}.
inline constexpr std::string_view kPublishDraftPathFormat = "/product/publish.htm?itemId={}&pubAction=draft";
[[nodiscard]] std::string publishDraftURL(std::string_view productId);

// The step of items whose publish has no known outcome (outcomeUnknown's
// entries: index, claimPath, itemClaimPath, productTitle, and in a batch the
// route's name): the run whose answer was lost, a run stopped with a publish
// on its way and the rerun their claims refuse all give it.
[[nodiscard]] std::string PublishOutcomeUnknownStep(const nlohmann::ordered_json& unknown);

// The three steps validate-publish-input, validate-publish-items and
// publish-items (prepare-items mode inside the last), each aborting the flow
// on failure. Parameters: input, publish_type, strip_agent_edit_ai_detail,
// validate_only, prepare_items, ignore_receipts, route (a batch's route).
[[nodiscard]] CommandFlow newPublishFromJSONFlow();

[[nodiscard]] std::expected<void, errors::Error> stepValidatePublishInput(const ctx::Context& context,
                                                                        FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepValidatePublishItems(const ctx::Context& context,
                                                                        FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> stepPublishItems(const ctx::Context& context, FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> preparePublishItemsOnly(const ctx::Context& context,
                                                                       FlowState& state);

// One publish attempt: the product id, or the failure's code (may be empty)
// and message; the quality members of the reply when there were any.
struct PublishOutcome {
  std::string ProductID;
  std::string ErrCode;
  std::string ErrText;
  ir::JSONValue Quality;
  // The call may have reached the marketplace but its answer was lost (no
  // reply, a blank or torn one): whether a product exists is unknown.
  bool Unknown = false;
  // Nothing was sent because the run was interrupted before the call.
  bool Interrupted = false;
  // The service turned the call away for a rate limit: no product was made.
  std::optional<errors::RateLimit> Limit;
};
// What a failed publish's message opens with.
inline constexpr std::string_view kPublishFailPrefix = "发品失败";
// A failed attempt: its message and code (may be empty).
[[nodiscard]] PublishOutcome publishFailure(std::string message, std::string code = {});

// The claim of an item's publish, beside its file: item_007.json gives
// item_007.publish.claim.
[[nodiscard]] std::string publishClaimPath(std::string_view itemPath);

// The arguments of an item's publish: its file's material, and how.
[[nodiscard]] nlohmann::ordered_json publishItemArgs(std::string_view material, std::string_view publishType);
// What one new_publish_product call's reply (or its failure) says of the
// item: a product, a refusal, a limit, nothing sent, or an unknown outcome.
[[nodiscard]] PublishOutcome publishOutcomeOf(const std::expected<std::string, errors::Error>& reply);
[[nodiscard]] PublishOutcome parsePublishResponse(std::string_view text);
// The id as text when it is all decimal digits; "" otherwise.
[[nodiscard]] std::string normalizeProductID(const nlohmann::ordered_json& value);

// The item number of <...>/publish_items/item_N.json (N > 0); 0 for any
// other path.
[[nodiscard]] long long parseItemFileIndex(std::string_view path);

// Puts a re-published item back as element n (1-based) of the route's
// product.json, atomically; a missing product.json is left alone.
[[nodiscard]] std::expected<void, errors::Error> syncRetriedItemIntoProduct(const std::string& productPath,
                                                                           long long n,
                                                                           const nlohmann::ordered_json& item);

// An item as its file holds it: compact, keys sorted, <, >, &, U+2028 and
// U+2029 escaped, numbers as read; the same item gives the same bytes.
[[nodiscard]] std::string encodePublishItem(const nlohmann::ordered_json& item);

// What an item is, whatever the spelling of its numbers: its encoding with
// every number in plain decimal form (9, 9.0 and 9e0 give the same bytes),
// and the fingerprint of those bytes. An item with a number past the
// decimal form's limits is named by its file's bytes (`bytes`) instead.
struct PublishItemIdentity {
  std::string Bytes;
  std::string Fingerprint;
};
[[nodiscard]] PublishItemIdentity identifyPublishItem(const nlohmann::ordered_json& item, std::string_view bytes);

}  // namespace sellbox::execpipeline
