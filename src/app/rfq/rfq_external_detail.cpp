// RFQs of the external sourcing marketplaces in `rfq detail`: the reply's
// detail found past its envelope, mapped to the internal item shape and
// compacted, and the lookups one target at a time.
#include <chrono>
#include <set>

#include "app/rfq/lookup.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {

namespace {

// Any one of these names in an object makes looksLikeExternalRFQDetail turn it down as a wrapper,
// whatever else the object holds. A name that can also be a field of a detail must therefore stay
// out of the set.
const std::set<std::string, std::less<>>& externalEnvelopeKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "success", "errorCode", "error_code", "errorMsg",  "errorMessage", "error_message", "msgCode",
      "msg_code", "msgInfo",  "msg_info",   "code",      "message",      "content",       "structuredContent",
      "data",    "result",    "payload",    "value",     "response",     "body",          "items",
      "rfqs",    "rfqList",   "rfq_list",   "list",      "results"};
  return keys;
}

constexpr std::string_view kExternalIdentityKeys[] = {
    "rfqId", "rfq_id", "rfqTitle", "rfq_title", "rfqName", "rfqDescription", "rfq_description", "originalRfqLink",
    "original_rfq_link", "rfqUrl", "rfqDetailUrl"};

// Read only when extraction found nothing worth showing, to choose the failure reason. The list is
// wider than the identity keys: "id" or "title" counts as a known field here, yet neither makes an
// object look like a detail.
constexpr std::string_view kExternalKnownFields[] = {
    "rfqId",          "rfq_id",          "id",          "rfqTitle",        "rfq_title",           "title",
    "rfqName",        "rfqDescription",  "rfq_description", "description", "detail",              "rfqStatus",
    "rfq_status",     "originalRfqLink", "original_rfq_link", "rfqUrl",    "rfqDetailUrl",        "originalLanguage",
    "original_language", "categoryName", "buyerName",   "buyerCountry",    "buyerVerified",       "quantity",
    "quantityUnit",   "budgetMin",       "budgetMax",   "currency",        "tradeTerms",          "paymentTerms",
    "destinationPort", "attachmentAvailable", "availableSeats", "quoteCount", "postTime",          "expiredTime",
    "updateTime",     "crawledTime",     "sourcePlatform", "source_platform"};

bool hasAnyKey(const Json& object, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (member(object, key) != nullptr) return true;
  }
  return false;
}

}  // namespace

// The wrapper test comes first and wins: {"rfqId": "7", "message": "ok"} is refused despite its
// id, while {"rfqTitle": "Bolts"} is accepted. An empty object has no identity key and is refused
// too.
bool looksLikeExternalRFQDetail(const Json& object) {
  if (!object.is_object()) return false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (externalEnvelopeKeys().contains(it.key())) return false;
  }
  return hasAnyKey(object, kExternalIdentityKeys);
}

Json compactExternalDetail(const Json& normalized) {
  Json compact = compactItem(normalized, 0);
  // The id goes in as text and replaces whatever compactItem put under that key. Empty values add
  // nothing here.
  if (std::string id = anyString(member(normalized, "rfqId")); !id.empty()) compact["rfqId"] = id;
  for (const char* key : {"rfq_status", "original_language"}) {
    if (std::string text = cleanText(anyString(member(normalized, key))); !text.empty()) compact[key] = text;
  }
  return compact;
}

std::expected<Json, ReplyFault> extractExternalDetail(const Json& payload) {
  auto unwrapped =
      unwrapRFQDetailPayloadWithMatcher(payload, DetailShape::Single, 0, looksLikeExternalRFQDetail);
  if (!unwrapped) return unwrapped;
  const Json& value = *unwrapped;
  if (!value.is_object()) return std::unexpected(ReplyFault{"malformed_detail_response"});
  Json normalized = normalizeExternalItem(value, Json(), std::chrono::system_clock::now()).Record;
  const std::string id = anyString(member(normalized, "rfqId"));
  // A placeholder id or an unusable link is removed instead of failing the reply. This has to
  // happen before compacting, or either could count as content in the check below.
  if (id.empty() || isPlaceholderRFQID(id)) normalized.erase("rfqId");
  const std::string url = anyString(member(normalized, "rfqDetailUrl"));
  if (url.empty() || !isValidURL(url)) normalized.erase("rfqDetailUrl");
  Json compact = compactExternalDetail(normalized);
  // The platform alone says nothing about the RFQ, so success needs at least one other key.
  // Without one, the raw object decides the reason: a known field in it means incomplete, none
  // means malformed.
  for (auto it = compact.begin(); it != compact.end(); ++it) {
    if (it.key() != "source_platform") return compact;
  }
  return std::unexpected(
      ReplyFault{hasAnyKey(value, kExternalKnownFields) ? "rfq_detail_incomplete" : "malformed_detail_response"});
}

Inspection inspectExternalDetailPayload(const Json& payload) {
  // An explicit failure in the reply outranks its shape. Otherwise the whole extraction is run for
  // its verdict, so a reply passes inspection just when extractExternalDetail can read it, and an
  // empty reason stands for success.
  Inspection f = inspectExplicitDetailFailure(payload, 0);
  if (!f.reason.empty()) return f;
  auto detail = extractExternalDetail(payload);
  return {detail ? std::string() : detail.error().reason, "", ""};
}

SingleLookup runSingleExternalDetail(const ctx::Context& context, const ToolCaller& call,
                                           const PreparedTarget& target, WorkflowCallBudget& budget,
                                           const ExecHooks& hooks) {
  return runSingleLookup(context, call, target, budget, inspectExternalDetailPayload, extractExternalDetail,
                            "invalid_target_value", hooks);
}

void dispatchExternalDetails(const ctx::Context& context, DetailRun& run,
                                const std::vector<PreparedTarget>& external, ResultsByKey& results) {
  // Two passes put ids ahead of links, each group in its given order; a target of another type is
  // not called. The pointers refer into `external`, which stays unchanged throughout.
  std::vector<const PreparedTarget*> ordered;
  for (std::string_view type : {"external_rfq_id", "external_rfq_url"}) {
    for (const PreparedTarget& t : external) {
      if (t.Type == type) ordered.push_back(&t);
    }
  }
  for (const PreparedTarget* t : ordered) {
    SingleLookup found = runSingleExternalDetail(context, *run.tools->external, *t, *run.budget, run.hooks);
    if (run.keepRaw && found.hasRaw) writeSecureRaw(run.runRoot, "detail_external", ++run.rawSeq, found.raw);
    // Copied before the next line moves the result, and its reason text with it, into the map.
    const std::string reason = found.result.ErrorReason;
    results[t->Key] = std::move(found.result);
    // After either reason the remaining targets get no entry in `results`; those already looked up
    // keep theirs.
    if (reason == "global_timeout" || reason == "not_dispatched") break;
  }
}

}  // namespace sellbox::app::rfq
