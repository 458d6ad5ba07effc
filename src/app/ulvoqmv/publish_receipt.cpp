// The per-item publish receipt of the QMV product publish: its codec, the identity that binds it to scope,
// catalog revision, publish type and the item's canonical bytes, and publishOneItem, which claims, calls and records.
// An item is claimed before its receipt is written "attempted"; once the remote call may have acted, every way out
// records the outcome, and a claim that cannot be settled leaves the item ambiguous, never retried automatically.
#include "app/ulvoqmv/publish_receipt.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>

#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/flow_names.hpp"
#include "app/ulvoqmv/reasons.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/numparse.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::ulvoqmv {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kPrInspectHint = "Inspect the receipt before deleting it.";
constexpr std::string_view kPrMismatchHint = "Use a receipt from the current QMV scope, Catalog, publish type, and input file.";

// Shared by the decoder's three refusals and by an unknown stored status. Callers tell them apart
// by message, since the reason is the same for all of them.
errors::Error prInvalidReceipt(std::string message) {
  return validationError(std::move(message), "invalid_publish_receipt", std::string(kPrInspectHint));
}

// Stands for two different findings: a binding field that differs, and a succeeded receipt whose
// input hash differs. The message does not say which one it was.
errors::Error prMismatch() {
  return validationError("QMV publish receipt does not match this invocation", "publish_receipt_identity_mismatch",
                         std::string(kPrMismatchHint));
}

// An integer count: an integer, a double without fraction or an exact
// decimal literal of a 64-bit integer.
std::optional<std::int64_t> prCount(const Json* v) {
  // A null pointer is a member that is not in the object; it gives no count rather than zero, so
  // the caller can refuse the summary.
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // A value above the signed maximum would come out of the cast below as a negative count.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 2.0 passes as 2, while 2.5, NaN and infinity do not. The bound 9.2e18 lies just under 2^63
    // (about 9.223e18), so the cast that follows stays inside the range of int64, where an
    // out-of-range one would be undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (jsonstrict::IsNumberLiteral(*v)) return strutil::ParseInt64(jsonstrict::NumberText(*v));
  return std::nullopt;
}

// Tells a definite refusal from an unknown outcome. Just the four listed reasons count as a
// refusal; an error without structured data, or with another reason such as "transport_error",
// gives false, and publishOneItem then records the item as ambiguous.
bool prBusinessReason(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return false;
  static constexpr std::array<std::string_view, 4> kBusiness = {reasons::kBusinessError, reasons::kMcpUpstreamRejected,
                                                                reasons::kBackendBusinessError, reasons::kSourceBusinessFailure};
  return std::ranges::find(kBusiness, s->Reason) != kBusiness.end();
}

// With only an outcome given, the error and the result stay empty, as for a reused item, which
// passes an empty error and the stored result.
PublishItemOutcome prOutcome(std::string_view outcome, errors::Error err = {}, ir::JSONValue result = {}) {
  return PublishItemOutcome{std::string(outcome), std::move(result), std::move(err)};
}

}  // namespace

namespace {

namespace prf = jsonstrict::fields;

// Any member of another type makes the receipt's shape invalid; absent and
// null members are empty, unknown keys ignored.
using PrDialect = jsonstrict::fields::PassFail<jsonstrict::fields::Rules{}>;

// A reply kept as it came, left out when it holds nothing.
struct PrPayloadCodec {
  static bool Empty(const ir::JSONValue& v) { return payloadEmpty(v); }
  static bool Same(const ir::JSONValue& a, const ir::JSONValue& b) { return a == b; }
  // Dereferences without a check, so it needs a value that is present. Both members using it are
  // declared with omit, which leaves empty ones out of the record.
  static Json Write(const ir::JSONValue& v) { return *v; }
  template <class D>
  static prf::Result<D> Read(const Json& v, std::string_view /*key*/, ir::JSONValue& out) {
    // Takes a value of whatever JSON type, so a number, string or object is equally good here,
    // while the plain string members reject a wrong type.
    out = v;
    return {};
  }
};

// The product id as the reply gave it, left out when null or "".
struct PrProductIDCodec : PrPayloadCodec {
  // Narrower than the inherited test: only absent, null and "" are left out, so a product id of 0
  // or " " is still written. Reading, writing and comparing come from the base codec.
  static bool Empty(const ir::JSONValue& v) {
    return !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
  }
};

}  // namespace

static const auto& FieldsOf(std::type_identity<PublishReceipt>) {
  using R = PublishReceipt;
  constexpr auto omit = prf::Emit::OmitEmpty;
  // One table drives both Encode and Decode, so a key renamed here changes what is written and
  // what older receipts are read as. The order of the entries is the order of the keys in the
  // file, which the golden test pins byte for byte.
  static const auto table = prf::Record<R>(
      "publish receipt", prf::Bytes::Frozen, prf::Member("profile", &R::Profile), prf::Member("toolkit", &R::Toolkit),
      prf::Member("toolkit_service", &R::ToolkitService), prf::Member("rpc", &R::RPC),
      prf::Member("server", &R::Server), prf::Member("scope_hash", &R::ScopeHash),
      prf::Member("catalog_revision", &R::CatalogRevision), prf::Member("publish_type", &R::PublishType),
      prf::Member("input_sha256", &R::InputSHA256), prf::Member("status", &R::Status),
      prf::Member("updated_at", &R::UpdatedAt), prf::MemberWith<PrPayloadCodec>("result", &R::Result, omit),
      prf::MemberWith<PrProductIDCodec>("productId", &R::ProductID, omit));
  return table;
}

Json encodePublishReceipt(const PublishReceipt& r) { return prf::Encode(r); }

// The checks run from text to meaning: duplicate keys, then syntax, then shape. Identity and
// status are not looked at here; a receipt with an unknown status decodes, and publishOneItem
// refuses it later.
std::expected<PublishReceipt, errors::Error> decodePublishReceipt(std::string_view bytes) {
  // Only a duplicate key is reported at this step. Another error, such as the cut-off text "{",
  // falls through to DecodeAny, which reports it as invalid JSON. The check needs the raw bytes,
  // because a parsed object no longer shows that a key such as "status" came twice.
  if (auto dup = jsonstrict::RejectDuplicateKeys(bytes);
      !dup && dup.error().kind == jsonstrict::DecodeErrorKind::DuplicateKey) {
    return std::unexpected(prInvalidReceipt("QMV publish receipt contains duplicate JSON keys"));
  }
  auto doc = jsonstrict::DecodeAny(bytes);
  if (!doc) return std::unexpected(prInvalidReceipt("QMV publish receipt is invalid JSON"));
  PublishReceipt r;
  // The object test comes first, so "[]" is reported as a wrong shape without reaching Decode. A
  // failed Decode may have filled part of r, which is dropped with the error.
  if (!doc->is_object() || !prf::Decode<PrDialect>(*doc, r)) {
    return std::unexpected(prInvalidReceipt("QMV publish receipt has an invalid shape"));
  }
  return r;
}

// Gives three distinct results: no file (an empty optional), a decoded receipt, or an error.
// Callers have to keep the first and the last apart, since only a missing file allows a first
// publish.
std::expected<std::optional<PublishReceipt>, errors::Error> readPublishReceipt(const FileReader& reader,
                                                                            const std::string& path) {
  auto bytes = reader.ReadFile(path, kPublishReceiptReadLimit);
  if (!bytes) {
    // A file that exists but cannot be read must not pass for a missing one: the item might
    // already be published, and treating it as new would publish it twice.
    if (errors::Is(bytes.error(), errors::Condition::NotExist)) return std::optional<PublishReceipt>{};
    return std::unexpected(validationError("cannot read the QMV publish receipt", "publish_receipt_unreadable",
                                           "Inspect file permissions before retrying."));
  }
  auto receipt = decodePublishReceipt(*bytes);
  if (!receipt) return std::unexpected(receipt.error());
  return std::optional<PublishReceipt>(std::move(*receipt));
}

// Checks the receipt of the current run, not a stored one. Stored receipts are then compared with
// it, so its fixed values carry over to them.
std::expected<void, errors::Error> validateReceiptIdentity(const PublishReceipt& r) {
  // Blank values are refused because two blank scope hashes or revisions would compare equal, and
  // the binding would then prove nothing.
  if (r.Profile != kQMVProfile || strutil::Blank(r.ScopeHash) || strutil::Blank(r.CatalogRevision)) {
    return std::unexpected(validationError("QMV receipt identity is incomplete", "invalid_receipt_identity",
                                           "Refresh the current QMV Catalog and retry."));
  }
  // The server has to carry the same name as the toolkit service; both are compared with one
  // constant.
  if (r.Toolkit != kQMVToolkit || r.ToolkitService != kQMVToolkitService || r.RPC != kRPCNewPublishProduct ||
      r.Server != kQMVToolkitService) {
    return std::unexpected(validationError("QMV receipt service identity is invalid", "invalid_receipt_identity",
                                           "Refresh the current QMV Catalog and retry."));
  }
  return {};
}

// InputSHA256 is left out on purpose of the caller's flow: publishOneItem compares it only for a
// succeeded receipt, so an item that failed can be corrected and retried against its old receipt.
// Status and UpdatedAt are not part of the binding either.
std::expected<void, errors::Error> compareReceiptBinding(const PublishReceipt& stored, const PublishReceipt& fresh) {
  const bool same = stored.Profile == fresh.Profile && stored.Toolkit == fresh.Toolkit &&
                    stored.ToolkitService == fresh.ToolkitService && stored.RPC == fresh.RPC &&
                    stored.Server == fresh.Server && stored.ScopeHash == fresh.ScopeHash &&
                    stored.CatalogRevision == fresh.CatalogRevision && stored.PublishType == fresh.PublishType;
  if (!same) return std::unexpected(prMismatch());
  return {};
}

PublishItemPath publishItemPaths(std::string_view inputPath, std::size_t index, std::size_t count) {
  // An array holding a single item also takes this branch, so its receipt lies beside the input
  // and no item file is needed.
  if (count <= 1) return {std::string(inputPath), std::string(inputPath) + std::string(kReceiptSuffix)};
  const std::string dir = pathutils::JoinPath(pathutils::SlashDir(inputPath), "publish_items");
  // The index counts from 0 and the file names from 1: for "d/p.json", index 1 of 3 gives
  // d/publish_items/item_002.json and its receipt. Three digits are a minimum width, so index 999
  // gives item_1000. A receipt belongs to a position in the array, not to the item's content.
  const std::string base = pathutils::JoinPath(dir, fmt::format("item_{:03d}", index + 1));
  return {base + ".json", base + std::string(kReceiptSuffix)};
}

// Returns an error for a reply that cannot be read as either a product id or a valid count
// summary. The caller records that as ambiguous, because the remote side did answer.
std::expected<ParsedPublishResult, errors::Error> parsePublishResult(const ir::JSONValue& payload) {
  auto normalized = normalizeJSONPayload(payload);
  if (!normalized || !*normalized || !(*normalized)->is_object()) {
    return std::unexpected(errors::New("publish result must be an object"));
  }
  const Json& obj = **normalized;
  // A usable product id settles the matter as succeeded, and the whole object is kept. Counts in
  // the same reply are then not examined.
  if (const Json* id = jsonstrict::Member(obj, "productId"); id != nullptr && !scalarID(*id).empty()) {
    return ParsedPublishResult{obj, std::string(kPublishSucceeded)};
  }
  const std::optional<std::int64_t> total = prCount(jsonstrict::Member(obj, "totalCount"));
  const std::optional<std::int64_t> published = prCount(jsonstrict::Member(obj, "publishedCount"));
  const Json* results = jsonstrict::Member(obj, "results");
  // The presence checks stand first because the later ones dereference the counts. A total of 0 is
  // refused here; otherwise 0 of 0 would fall into the branch below that reports a business
  // failure.
  if (!total || !published || results == nullptr || !results->is_array() || *total <= 0 || *published < 0 ||
      *published > *total) {
    return std::unexpected(errors::New("publish summary is invalid"));
  }
  // Keeps just these three members, with the counts as integers: a reply with publishedCount 2.0
  // is stored as 2. Other keys of the reply are dropped.
  Json summary = Json::object();
  summary["results"] = *results;
  summary["totalCount"] = *total;
  summary["publishedCount"] = *published;
  // With a total of 3, 0 published gives business_failed, 2 gives partial and 3 gives succeeded.
  // The entries in results are not counted or compared with these numbers.
  std::string status(*published == 0       ? kPublishBusinessFailed
                     : *published < *total ? kPublishPartial
                                           : kPublishSucceeded);
  return ParsedPublishResult{std::move(summary), std::move(status)};
}

ir::JSONValue uniquePublishedProductID(const ir::JSONValue& value) {
  if (!value || !value->is_object()) return {};
  const Json& result = *value;
  // An id on the result itself wins, and the entries of results are not consulted.
  if (const Json* id = jsonstrict::Member(result, "productId"); id != nullptr && !scalarID(*id).empty()) return *id;
  const Json* results = jsonstrict::Member(result, "results");
  if (results == nullptr || !results->is_array()) return {};
  ir::JSONValue last;
  std::string lastText;
  for (const Json& e : *results) {
    if (!e.is_object()) continue;
    const Json* id = jsonstrict::Member(e, "productId");
    if (id == nullptr) continue;
    std::string text = scalarID(*id);
    if (text.empty()) continue;
    // Ids are compared by their text, so "9" and 9 count as the same product, and the later one is
    // returned in its own JSON type. One differing id makes the answer empty instead of picking
    // either.
    if (last && text != lastText) return {};
    last = *id;
    lastText = std::move(text);
  }
  return last;
}

PublishItemOutcome publishOneItem(const ctx::Context& context, const Dependencies& deps,
                                  std::string_view inputPath, std::string_view publishType, std::size_t index,
                                  std::size_t count, const Json& item, bool retryBusinessFailed) {
  // Sorted keys make the text, and so the hash, independent of the key order in the input file.
  // The same string is hashed and sent as "material", so the receipt's hash covers exactly what
  // was sent.
  const std::string canonical = jsonstrict::Encode(item, {.sort_keys = true});
  const PublishItemPath paths = publishItemPaths(inputPath, index, count);

  // Serves twice: as the measure for a stored receipt, and as the "attempted" record written
  // before the call.
  PublishReceipt fresh;
  fresh.Profile = deps.Identity.Profile;
  fresh.Toolkit = std::string(kQMVToolkit);
  fresh.ToolkitService = std::string(kQMVToolkitService);
  fresh.RPC = std::string(kRPCNewPublishProduct);
  fresh.Server = deps.Identity.Server;
  fresh.ScopeHash = deps.Identity.ScopeHash;
  fresh.CatalogRevision = deps.Identity.CatalogRevision;
  fresh.PublishType = std::string(publishType);
  fresh.InputSHA256 = strutil::SHA256Hex(canonical);
  fresh.Status = std::string(kReceiptAttempted);
  fresh.UpdatedAt = flowTimestamp(deps);
  // Stands before the claim, so an incomplete identity leaves neither a claim nor a receipt
  // behind.
  if (auto ok = validateReceiptIdentity(fresh); !ok) return prOutcome(kReceiptBusinessFailed, ok.error());

  ReceiptWriter& receipts = *deps.ReceiptWriter;
  // The claim comes before the receipt is read. In the other order two runs could both find no
  // receipt and both call.
  if (auto claimed = receipts.AcquireClaim(paths.Receipt); !claimed) {
    // The claim found here belongs to another run, or to one that ended without settling, so it is
    // not released.
    if (errors::Is(claimed.error(), errors::Condition::Exist)) {
      return prOutcome(kReceiptAmbiguous,
                       validationError("another publish attempt already claimed this item", "publish_claim_exists",
                                       "Inspect the receipt and claim file; do not retry automatically."));
    }
    return prOutcome(kReceiptAmbiguous, claimed.error());
  }
  // Leaving before the remote call: the claim goes, unless it cannot be
  // removed, and then nothing about the item can be trusted.
  auto leave = [&](PublishItemOutcome outcome) -> PublishItemOutcome {
    if (auto released = receipts.ReleaseClaim(paths.Receipt); !released) {
      return prOutcome(kReceiptAmbiguous, released.error());
    }
    return outcome;
  };

  auto existing = readPublishReceipt(*deps.Reader, paths.Receipt);
  // The receipt file is left as it is. Reported as a business failure and not as ambiguous, since
  // this run made no call.
  if (!existing) return leave(prOutcome(kReceiptBusinessFailed, existing.error()));
  if (existing->has_value()) {
    const PublishReceipt& stored = **existing;
    if (auto bound = compareReceiptBinding(stored, fresh); !bound) {
      return leave(prOutcome(kReceiptBusinessFailed, bound.error()));
    }
    // "attempted" on disk means a run stopped between writing that record and finalizing it, so
    // the call may have gone out. retryBusinessFailed is not consulted, so the flag does not open
    // this case.
    if (stored.Status == kReceiptAmbiguous || stored.Status == kReceiptAttempted) {
      return leave(prOutcome(kReceiptAmbiguous,
                             validationError("a prior publish outcome is ambiguous", "ambiguous_publish_receipt",
                                             "Inspect the receipt and upstream product state before retrying.")));
    }
    if (stored.Status == kReceiptSucceeded) {
      // compareReceiptBinding skips the hash, so an edited item is caught here. It is refused, not
      // published as a second product.
      if (stored.InputSHA256 != fresh.InputSHA256) return leave(prOutcome(kReceiptBusinessFailed, prMismatch()));
      return leave(prOutcome(kOutcomeReused, {}, stored.Result));
    }
    if (stored.Status == kReceiptBusinessFailed) {
      // With the flag set, control falls out of this chain to a new attempt. The hash is not
      // compared, as the item is expected to have been corrected since.
      if (!retryBusinessFailed) {
        return leave(prOutcome(
            kReceiptBusinessFailed,
            validationError("a prior business failure requires explicit recovery", "business_failed_receipt",
                            "Fix the item and pass --retry-business-failed to make one deliberate new attempt.")));
      }
    } else {
      return leave(prOutcome(kReceiptBusinessFailed, prInvalidReceipt("publish receipt status is invalid")));
    }
  }

  // A single item needs no copy, as its item file is the input itself. The write comes before the
  // "attempted" receipt, so a failure can still give the claim back through leave.
  if (count > 1) {
    if (auto written = deps.Writer->WriteJSON(paths.ItemFile, item); !written) {
      return leave(prOutcome(kReceiptBusinessFailed, written.error()));
    }
  }
  // Has to be on disk before the call: if the process dies during the call, the next run finds
  // "attempted" and stops. On a deliberate retry it replaces the old business_failed receipt. A
  // failure does not go through leave, so the remaining claim stops later runs.
  if (auto written = receipts.WriteJSON(paths.Receipt, encodePublishReceipt(fresh)); !written) {
    return prOutcome(kReceiptAmbiguous, written.error());  // the claim stays
  }

  // From here on the remote side may have acted: every way out records it.
  auto finalize = [&](std::string_view status, errors::Error err, ir::JSONValue result) -> PublishItemOutcome {
    // Copying fresh keeps the identity and hash of the attempt; only status, time and results
    // change.
    PublishReceipt done = fresh;
    done.Status = std::string(status);
    done.UpdatedAt = flowTimestamp(deps);
    // Copied, not moved, because the returns below still hand the result to the caller. It is also
    // what a later run returns as reused.
    done.Result = result;
    done.ProductID = uniquePublishedProductID(result);
    // The outcome is written before the claim is released, so the next holder of the claim reads
    // the final status and not "attempted". If this write fails, the claim is kept.
    if (auto written = receipts.WriteJSON(paths.Receipt, encodePublishReceipt(done)); !written) {
      return prOutcome(kReceiptAmbiguous, written.error(), result);  // the claim stays
    }
    if (auto released = receipts.ReleaseClaim(paths.Receipt); !released) {
      return prOutcome(kReceiptAmbiguous, released.error(), result);
    }
    return prOutcome(status, std::move(err), std::move(result));
  };

  CallRequest request;
  request.RPC = std::string(kRPCNewPublishProduct);
  // "material" is a string holding the canonical JSON, not a nested object.
  request.Params = Json{{"material", canonical}, {"publishType", std::string(publishType)}};
  auto reply = deps.Caller->Call(context, request);
  if (!reply) {
    // Without a clear refusal the product may exist upstream, so a lost connection is ambiguous
    // and not failed.
    return finalize(prBusinessReason(reply.error()) ? kReceiptBusinessFailed : kReceiptAmbiguous, reply.error(), {});
  }
  auto parsed = parsePublishResult(*reply);
  if (!parsed) {
    return finalize(kReceiptAmbiguous, upstreamResponseError("publish result is invalid", "publish_result_invalid"),
                    {});
  }
  // Partial becomes ambiguous because some of it is already published, and a retry would publish
  // that part again.
  const std::string_view status = parsed->Status == kPublishPartial          ? kReceiptAmbiguous
                                  : parsed->Status == kPublishBusinessFailed ? kReceiptBusinessFailed
                                                                             : kReceiptSucceeded;
  // The error is empty here even for business_failed and ambiguous, so callers have to go by
  // Outcome and not by Err.
  return finalize(status, {}, std::move(parsed->Result));
}

}  // namespace sellbox::app::ulvoqmv
