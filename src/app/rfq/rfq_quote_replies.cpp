// The replies of the quote tools: a single reply's quote detail, and a batch
// reply in map form (success and failed maps keyed by target) or list form
// (one item per target echoing its query), turned into per-target results
// without envelope fields and, unless asked for, without buyer contacts.
#include "app/rfq/lookup.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {

namespace {

constexpr int kQuoteUnwrapLevels = 6;
constexpr std::string_view kQuoteCodeKeys[] = {"errorCode", "error_code", "code"};
constexpr std::string_view kQuoteMessageKeys[] = {"errorMsg", "errorMessage", "error_message", "message"};
constexpr std::string_view kContactKeys[] = {"buyerEmail", "buyerPhone"};

bool quoteSuccessFalse(const Json& object) {
  const Json* s = member(object, "success");
  return s != nullptr && s->is_boolean() && !s->get<bool>();
}

std::string quoteFailureReason(const Json& object) {
  return classifyDetailBusinessFailure(firstText(object, kQuoteCodeKeys),
                                          firstText(object, kQuoteMessageKeys));
}

}  // namespace

bool isQuoteDetail(const Json& object) {
  if (!object.is_object()) return false;
  for (const char* key : {"quotationTime", "productTitle", "productCode", "shippingTerms", "port", "paymentMethod",
                          "validPeriod", "quantity", "unitPrice", "message", "attachments", "buyerEmail",
                          "buyerPhone"}) {
    if (object.contains(key)) return true;
  }
  return false;
}

Json stripQuoteEnvelopeFields(const Json& object) {
  Json copy = cloneParams(object);
  if (copy.is_object()) {
    for (const char* key : {"success", "errorCode", "errorMsg", "errorMessage", "query"}) copy.erase(key);
  }
  return copy;
}

std::pair<Json, bool> prepareQuoteDetail(const Json& detail, bool includeContacts) {
  Json copy = cloneParams(detail);
  const bool kept = detailHasNonEmptyField(copy, kContactKeys);
  if (includeContacts) return {copy, kept};
  for (std::string_view key : kContactKeys) copy.erase(std::string(key));
  return {copy, false};
}

bool quoteEnvelopeEchoMatches(const PreparedTarget& target, const Json& item) {
  static const std::vector<std::pair<std::string_view, std::string_view>> echoKeys = {
      {"plain_rfq_id", "rfqId"}, {"encrypted_rfq_id", "encRfqId"}, {"rfq_url", "rfqUrl"},
      {"quote_id", "quoteId"},   {"quote_detail_url", "quoteUrl"}};
  std::string_view key;
  for (const auto& [type, echo] : echoKeys) {
    if (type == target.Type) key = echo;
  }
  if (key.empty() || !item.is_object()) return false;
  const Json* echoed = member(item, key);
  if (echoed == nullptr) {
    if (const Json* query = member(item, "query"); query != nullptr && query->is_object()) {
      echoed = member(*query, key);
    }
  }
  if (echoed == nullptr) return false;
  const std::string text = anyString(*echoed);
  if (target.Type == "plain_rfq_id" || target.Type == "quote_id") {
    auto a = parsePositiveInt64(text);
    auto b = parsePositiveInt64(target.Value);
    return a && b && *a == *b;
  }
  return text == target.Value;
}

std::pair<DetailItemResult, bool> parseQuoteEnvelope(const PreparedTarget& target, const Json& item,
                                                           std::int64_t attempts, bool includeContacts) {
  const std::string& ref = target.TargetRef;
  if (!quoteEnvelopeEchoMatches(target, item)) {
    return {failedResult(ref, "unresolved", "target_echo_mismatch", {.attempts = attempts}), false};
  }
  const Json* success = member(item, "success");
  if (success == nullptr || !success->is_boolean()) {
    return {failedResult(ref, "unresolved", "malformed_quote_item_envelope", {.attempts = attempts}), false};
  }
  if (!success->get<bool>()) {
    const std::string reason = quoteFailureReason(item);
    return {failedResult(ref, statusForReason(reason), reason,
                            {.retryable = isRetryableReason(reason), .attempts = attempts}),
            false};
  }
  const Json* candidate = member(item, "data");
  if (candidate == nullptr) candidate = member(item, "quote");
  if (candidate != nullptr && !candidate->is_object()) {
    return {failedResult(ref, "unresolved", "malformed_quote_detail_response", {.attempts = attempts}), false};
  }
  const Json stripped = stripQuoteEnvelopeFields(candidate != nullptr ? *candidate : item);
  if (!isQuoteDetail(stripped)) {
    return {failedResult(ref, "unresolved", "malformed_quote_detail_response", {.attempts = attempts}), false};
  }
  auto [detail, contacts] = prepareQuoteDetail(stripped, includeContacts);
  DetailItemResult r = resultFromOutcome(ref, "", attempts);
  r.Detail = std::move(detail);
  return {r, contacts};
}

std::expected<std::vector<Json>, ReplyFault> extractQuoteBatchItems(const Json& payload) {
  const auto fault = [](std::string reason) { return std::unexpected(ReplyFault{std::move(reason)}); };
  Json current = payload;
  for (int level = 0; level < kQuoteUnwrapLevels; ++level) {
    if (current.is_array()) {
      std::vector<Json> items;
      for (const Json& element : current) {
        if (!element.is_object()) return fault("malformed_quote_batch_item");
        items.push_back(element);
      }
      return items;
    }
    if (!current.is_object()) break;
    if (auto inner = firstMCPTextJSON(current)) {
      current = std::move(*inner);
      continue;
    }
    if (quoteSuccessFalse(current)) {
      std::string why = firstText(current, kQuoteCodeKeys);
      if (why.empty()) why = firstText(current, kQuoteMessageKeys);
      return fault(why.empty() ? std::string("upstream_error") : why);
    }
    const Json* next = nullptr;
    for (const char* key : {"items", "list", "results", "data"}) {
      if ((next = member(current, key)) != nullptr) break;
    }
    if (next == nullptr) return fault("missing_quote_batch_items");
    Json value = *next;
    current = std::move(value);
  }
  return fault("malformed_quote_batch_response");
}

QuoteBatchReading quoteResultsFromBatchMaps(const std::vector<PreparedTarget>& targets, const Json& success,
                                                  const Json& failure, std::int64_t attempts, bool includeContacts) {
  QuoteBatchReading out;
  auto index = validateBatchMapKeys(targets, success, failure);
  if (!index) {
    out.failure = index.error().reason;
    return out;
  }
  out.results.resize(targets.size());
  for (const auto& [key, positions] : *index) {
    const Json* ok = member(success, key);
    const Json* failed = ok == nullptr ? member(failure, key) : nullptr;
    Json prepared;
    bool usable = false;
    if (ok != nullptr && isQuoteDetail(*ok)) {
      auto [detail, contacts] = prepareQuoteDetail(*ok, includeContacts);
      prepared = std::move(detail);
      usable = true;
      out.containsContacts = out.containsContacts || contacts;
    }
    for (std::size_t pos : positions) {
      const std::string& ref = targets[pos].TargetRef;
      if (ok != nullptr) {
        if (usable) {
          DetailItemResult r = resultFromOutcome(ref, "", attempts);
          r.Detail = cloneParams(prepared);
          out.results[pos] = std::move(r);
        } else {
          out.results[pos] =
              failedResult(ref, "unresolved", "malformed_quote_detail_response", {.attempts = attempts});
        }
      } else if (failed != nullptr) {
        std::string why = "malformed_quote_batch_failure";
        if (auto text = batchFailureText(*failed)) why = classifyDetailBusinessFailure(text->first, text->second);
        out.results[pos] = failedResult(ref, statusForReason(why), why,
                                           {.retryable = isRetryableReason(why), .attempts = attempts});
      } else {
        out.results[pos] = failedResult(ref, "unresolved", "missing_quote_batch_key", {.attempts = attempts});
      }
    }
  }
  return out;
}

QuoteBatchReading quoteResultsFromBatchPayload(const std::vector<PreparedTarget>& targets,
                                                     const Json& payload, std::int64_t attempts, bool includeContacts) {
  const BatchMaps maps = extractBatchMapsAtDepth(payload, 0);
  if (maps.found) {
    if (!maps.reason.empty()) return {{}, false, maps.reason};
    return quoteResultsFromBatchMaps(targets, maps.success, maps.failure, attempts, includeContacts);
  }
  if (!maps.reason.empty()) return {{}, false, maps.reason};
  auto items = extractQuoteBatchItems(payload);
  if (!items || items->size() != targets.size()) {
    return {{}, false, items ? std::string("batch_cardinality_mismatch") : items.error().reason};
  }
  QuoteBatchReading out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto [result, contacts] = parseQuoteEnvelope(targets[i], (*items)[i], attempts, includeContacts);
    out.results.push_back(std::move(result));
    out.containsContacts = out.containsContacts || contacts;
  }
  return out;
}

std::expected<Json, ReplyFault> extractQuoteSingleDetail(const Json& payload) {
  const auto fault = [](std::string reason) { return std::unexpected(ReplyFault{std::move(reason)}); };
  Json current = payload;
  for (int level = 0; level < kQuoteUnwrapLevels && current.is_object(); ++level) {
    if (auto inner = firstMCPTextJSON(current)) {
      current = std::move(*inner);
      continue;
    }
    if (quoteSuccessFalse(current)) return fault(quoteFailureReason(current));
    const Json* next = member(current, "data");
    if (next == nullptr) next = member(current, "quote");
    if (next != nullptr) {
      if (!next->is_object()) return fault("malformed_quote_detail_response");
      Json value = *next;
      current = std::move(value);
      continue;
    }
    Json stripped = stripQuoteEnvelopeFields(current);
    if (isQuoteDetail(stripped)) return stripped;
    return fault("malformed_quote_detail_response");
  }
  return fault("malformed_quote_detail_response");
}

}  // namespace sellbox::app::rfq
