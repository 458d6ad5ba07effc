// The bound own store's metrics as they travel inside a prepared-suppliers
// payload. The payload is read back as that whole record, with the loose
// rules of the tool that wrote it (keys in any letter case, unknown keys
// ignored, null as absent), so a payload whose members do not fit the record
// carries no own-store block either.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/toolbox.hpp"
#include "errors/error.hpp"
#include "jsonstrict/fields_detail.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace f = jsonstrict::fields;
using OValue = f::Value;

// The policy that f::Decode is instantiated with: key matching, plus the text of each decoding
// error. The texts go no further than this file, because boundOwnStoreMetricsFromSupplierPayload
// only tests whether decoding succeeded.
struct PayloadDialect {
  using Error = errors::Error;
  static constexpr f::Rules kRules{.keys = f::Keys::AnyCase};
  static Error WrongType(const f::Mismatch& m) { return errors::New("wrong type at " + std::string(m.field)); }
  static Error Missing(std::string_view key) { return errors::New("missing " + std::string(key)); }
  static Error Unknown(std::string_view, std::string_view key) { return errors::New("unknown " + std::string(key)); }
};

// A member of any JSON type, kept as it is.
struct OwnStoreAnyCodec {
  // Null is the empty value, the same test the caller makes before it copies the metrics.
  static bool Empty(const OValue& v) { return v.is_null(); }
  static bool Same(const OValue& a, const OValue& b) { return a == b; }
  static OValue Write(const OValue& v) { return v; }
  template <class D>
  static f::Result<D> Read(const OValue& v, std::string_view, OValue& out) {
    // No type check happens here, so a source_rank of "1" fits as well as 1, and badges may be a
    // list. Such a member can't make the payload misfit.
    out = v;
    return {};
  }
};

struct SupplierRejection {
  std::int64_t Row = 0;
  std::string Reason;
};

// Decoded for its types alone: nothing reads these members afterwards. They matter because a typed
// member with the wrong JSON type fails the whole payload, as when main_products is the text
// "lamp, bulb" instead of a list.
struct PreparedSupplier {
  std::string SupplierName, StoreURL, Domain, DomainID, CompanyID;
  std::vector<std::string> MainProducts;
  std::string SelectionReason;
  OValue SourceRank;
  std::string Source;
  OValue DataCompassMetrics, Location, BusinessType, ReviewCount, StoreScore, StarLevel, Badges;
};

struct SupplierDomainJoin {
  std::string Domain, DomainID, ResponsePath, Status;
  std::vector<std::string> MetricFields, BackfilledFields, ConflictingFields;
};

// The one record whose content leaves this file. Status has to pass knownOwnStoreStatus, and the
// other three strings must equal fixed values.
struct OwnStoreBlock {
  std::string Role, ObjectKey, IdentityMode, Status;
  OValue DataCompassMetrics;
};

struct SupplierPreparationResult {
  std::string SchemaVersion, Source;
  std::int64_t ExpectedCount = 0, AcceptedCount = 0;
  std::vector<SupplierRejection> Rejected;
  std::vector<PreparedSupplier> Suppliers;
  std::vector<SupplierDomainJoin> DomainJoins;
  // Optional, so that a payload without a block, or with a null one, differs from a block whose
  // strings are merely empty.
  std::optional<OwnStoreBlock> OwnStore;
};

// The unnamed tag argument carries no data and only selects the overload by record type. The table
// is built on the first call and shared from then on, so the returned reference stays valid.
const auto& FieldsOf(std::type_identity<SupplierRejection>) {
  static const auto table = f::Record<SupplierRejection>("rejected", f::Bytes::Free,
                                                         f::Member("row", &SupplierRejection::Row),
                                                         f::Member("reason", &SupplierRejection::Reason));
  return table;
}

// Members listed with f::Member must fit their C++ type, while those listed with OwnStoreAnyCodec
// take any JSON value. Moving a member from one form to the other changes which payloads are
// accepted.
const auto& FieldsOf(std::type_identity<PreparedSupplier>) {
  using S = PreparedSupplier;
  static const auto table = f::Record<S>(
      "suppliers", f::Bytes::Free, f::Member("supplier_name", &S::SupplierName), f::Member("store_url", &S::StoreURL),
      f::Member("domain", &S::Domain), f::Member("domain_id", &S::DomainID), f::Member("company_id", &S::CompanyID),
      f::Member("main_products", &S::MainProducts), f::Member("selection_reason", &S::SelectionReason),
      f::MemberWith<OwnStoreAnyCodec>("source_rank", &S::SourceRank), f::Member("source", &S::Source),
      f::MemberWith<OwnStoreAnyCodec>("data_compass_metrics", &S::DataCompassMetrics),
      f::MemberWith<OwnStoreAnyCodec>("location", &S::Location),
      f::MemberWith<OwnStoreAnyCodec>("business_type", &S::BusinessType),
      f::MemberWith<OwnStoreAnyCodec>("review_count", &S::ReviewCount),
      f::MemberWith<OwnStoreAnyCodec>("store_score", &S::StoreScore),
      f::MemberWith<OwnStoreAnyCodec>("star_level", &S::StarLevel),
      f::MemberWith<OwnStoreAnyCodec>("badges", &S::Badges));
  return table;
}

const auto& FieldsOf(std::type_identity<SupplierDomainJoin>) {
  using J = SupplierDomainJoin;
  static const auto table = f::Record<J>(
      "domain_joins", f::Bytes::Free, f::Member("domain", &J::Domain), f::Member("domain_id", &J::DomainID),
      f::Member("response_path", &J::ResponsePath), f::Member("status", &J::Status),
      f::Member("metric_fields", &J::MetricFields), f::Member("backfilled_fields", &J::BackfilledFields),
      f::Member("conflicting_fields", &J::ConflictingFields));
  return table;
}

const auto& FieldsOf(std::type_identity<OwnStoreBlock>) {
  using O = OwnStoreBlock;
  static const auto table = f::Record<O>(
      "own_store", f::Bytes::Free, f::Member("role", &O::Role), f::Member("object_key", &O::ObjectKey),
      f::Member("identity_mode", &O::IdentityMode), f::Member("status", &O::Status),
      f::MemberWith<OwnStoreAnyCodec>("data_compass_metrics", &O::DataCompassMetrics));
  return table;
}

// The list members and own_store hold records described by the tables above, so a misfit deep
// inside one supplier fails this outer record too.
const auto& FieldsOf(std::type_identity<SupplierPreparationResult>) {
  using R = SupplierPreparationResult;
  static const auto table = f::Record<R>(
      "supplier preparation result", f::Bytes::Free, f::Member("schema_version", &R::SchemaVersion),
      f::Member("source", &R::Source), f::Member("expected_count", &R::ExpectedCount),
      f::Member("accepted_count", &R::AcceptedCount), f::Member("rejected", &R::Rejected),
      f::Member("suppliers", &R::Suppliers), f::Member("domain_joins", &R::DomainJoins),
      f::Member("own_store", &R::OwnStore));
  return table;
}

// Exact, case-sensitive match. Other words, such as "ok" or "not_called", make the caller drop the
// block.
bool knownOwnStoreStatus(std::string_view s) {
  return s == "success_with_data" || s == "partial" || s == "success_empty" || s == "failed";
}

}  // namespace

// Returns null for every reason not to use the block: text that can't be read back, a misfit
// record, no block, a foreign identity or an unknown status. Callers can't tell these apart.
std::shared_ptr<const BoundOwnStoreMetrics> boundOwnStoreMetricsFromSupplierPayload(const Value& payload) {
  OValue encoded;
  try {
    // The payload crosses into the decoder's value type as JSON text. With the replace handler,
    // bytes that are not valid UTF-8 become U+FFFD; the default handler would throw and lose the
    // whole payload over one bad string.
    encoded = OValue::parse(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
  SupplierPreparationResult result;
  // Decoding comes first because OwnStore is only meaningful once the whole record has fitted.
  if (!f::Decode<PayloadDialect>(encoded, result) || !result.OwnStore) return nullptr;
  const OwnStoreBlock& own = *result.OwnStore;
  // The identity is compared as written: a block that only looks like the
  // bound store after trimming is some other writer's.
  if (own.Role != "own_store" || own.ObjectKey != "own_store:bound" || own.IdentityMode != "current_bound_store" ||
      !knownOwnStoreStatus(own.Status)) {
    return nullptr;
  }
  auto metrics = std::make_shared<BoundOwnStoreMetrics>();
  metrics->Role = own.Role;
  metrics->ObjectKey = own.ObjectKey;
  metrics->IdentityMode = own.IdentityMode;
  metrics->Status = own.Status;
  // Null or absent metrics leave the pointer unset, which is how the JSON form comes to omit the
  // key instead of writing null.
  if (!own.DataCompassMetrics.is_null()) {
    metrics->DataCompassMetrics = std::make_shared<const Value>(Value::parse(own.DataCompassMetrics.dump()));
  }
  return metrics;
}

}  // namespace sellbox::competitoranalysis
