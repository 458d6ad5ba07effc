/*
 * Turns the prepare records into JSON and reads two of them back. The FieldsOf overloads describe
 * each record as a table of keys, members and emit rules, and the public functions hand their
 * record to f::Encode or f::Decode. Reading also goes through SaprecDialect, which sets the
 * strictness and words the errors, while SaprecSafeErrorCodec handles the one member that is held
 * as raw JSON.
 */
#include "storeengine/shared/prepare_records.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "storeengine/shared/record_fields.hpp"
#include "jsonstrict/fields_detail.hpp"

namespace sellbox::storeengine {
namespace {

namespace f = jsonstrict::fields;

using Value = jsonstrict::Value;
using SaprecResult = std::expected<void, errors::Error>;

// prepare-state.json is this program's own resume state: a key it does not
// know is refused rather than dropped.
struct SaprecDialect {
  using Error = errors::Error;
  // Neither null setting is relaxed: a null inside a list is a type error, so {"datasets":[null]}
  // is refused instead of giving one empty text.
  static constexpr f::Rules kRules{
      .unknown = f::UnknownKeys::Refuse, .null_items_empty = false, .null_record_empty = false};

  static Error WrongType(const f::Mismatch& m) {
    // An object mismatch has its own wording without the "field" prefix, as in "shard record must
    // be a JSON object".
    if (m.expected == f::Expect::Object) return errors::New(std::string(m.field) + " must be a JSON object");
    return localStoreAnalyticsFieldTypeError(m.field, localStoreAnalyticsFieldWant(m)).error();
  }
  static Error Missing(std::string_view key) { return errors::New("field " + std::string(key) + ": missing"); }
  static Error Unknown(std::string_view record, std::string_view key) {
    return errors::New(std::string(record) + " has unknown field \"" + std::string(key) + "\"");
  }
};

constexpr auto saprecAlways = f::Emit::Always;
constexpr auto saprecOmitEmpty = f::Emit::OmitEmpty;
constexpr auto saprecFrozen = f::Bytes::Frozen;

// The safe error record: reason, subreason and hint, all texts; written as
// {} when there is none.
struct SaprecSafeErrorCodec {
  // A value counts as empty only when it is not an object, so {} is not empty by this test.
  static bool Empty(const Value& v) { return !v.is_object(); }
  static bool Same(const Value& a, const Value& b) { return a == b; }
  // A stray non-object is never written out: a text "x" held in the member becomes {}, which the
  // reader below accepts again.
  static Value Write(const Value& v) { return v.is_object() ? v : Value::object(); }
  template <class D>
  static SaprecResult Read(const Value& v, std::string_view key, Value& out) {
    if (!v.is_object()) return localStoreAnalyticsFieldTypeError(key, "an object");
    // All keys are checked before any value type. For {"reason":1,"message":"x"} the error
    // therefore names the unknown key, not the wrong type of reason.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() != "reason" && it.key() != "subreason" && it.key() != "hint") {
        return std::unexpected(D::Unknown("failure record error", it.key()));
      }
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_string())
        return localStoreAnalyticsFieldTypeError(std::string(key) + "." + it.key(), "a text");
    }
    // `out` is assigned only after both passes succeed, so a refused record leaves it untouched.
    out = v;
    return {};
  }
};

}  // namespace

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsPrepareShardState>) {
  using S = LocalStoreAnalyticsPrepareShardState;
  // The order of the members is the order of the written keys, and it also decides which of
  // several wrong types is reported first. Moving an entry changes both the state file bytes and
  // the error texts.
  static const auto table = f::Record<S>(
      "shard record", saprecFrozen, f::Member("source_dataset", &S::SourceDataset, saprecAlways),
      f::Member("datasets", &S::Datasets, saprecAlways), f::Member("start", &S::Start, saprecAlways),
      f::Member("end_exclusive", &S::EndExclusive, saprecAlways), f::Member("index", &S::Index, saprecAlways),
      f::Member("bundle_path", &S::BundlePath, saprecOmitEmpty));
  return table;
}

static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsPrepareJobFailure>) {
  using J = LocalStoreAnalyticsPrepareJobFailure;
  // This table has no bundle_path, so a shard record that carries one is refused when read as a
  // failure. The error member needs its own codec because its keys are restricted although it is
  // kept as JSON.
  static const auto table =
      f::Record<J>("failure record", saprecFrozen, f::Member("source_dataset", &J::SourceDataset, saprecAlways),
                   f::Member("datasets", &J::Datasets, saprecAlways), f::Member("start", &J::Start, saprecAlways),
                   f::Member("end_exclusive", &J::EndExclusive, saprecAlways),
                   f::MemberWith<SaprecSafeErrorCodec>("error", &J::Error, saprecAlways));
  return table;
}

// Written only: the outcome printed and kept beside the bundle.
static const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsPrepareResult>) {
  using R = LocalStoreAnalyticsPrepareResult;
  // Status, datasets and rows are written even when empty or zero, so a reader of the output can
  // count on these three keys. The others drop out when empty.
  static const auto table = f::Record<R>(
      "prepare result", saprecFrozen, f::Member("status", &R::Status, saprecAlways),
      f::Member("bundle_path", &R::BundlePath, saprecOmitEmpty),
      f::Member("manifest_path", &R::ManifestPath, saprecOmitEmpty),
      f::Member("validation_path", &R::ValidationPath, saprecOmitEmpty),
      f::Member("state_path", &R::StatePath, saprecOmitEmpty),
      f::Member("resume_command", &R::ResumeCommand, saprecOmitEmpty),
      f::Member("resume_argv", &R::ResumeArgv, saprecOmitEmpty), f::Member("datasets", &R::Datasets, saprecAlways),
      f::Member("rows", &R::Rows, saprecAlways), f::Member("completed_shards", &R::CompletedShards, saprecOmitEmpty),
      f::Member("remaining_shards", &R::RemainingShards, saprecOmitEmpty),
      f::Member("failed_shards", &R::FailedShards, saprecOmitEmpty),
      f::Member("failures", &R::Failures, saprecOmitEmpty));
  return table;
}

jsonstrict::Value localStoreAnalyticsPrepareShardStateJSON(const LocalStoreAnalyticsPrepareShardState& s) {
  return f::Encode(s);
}

jsonstrict::Value localStoreAnalyticsPrepareJobFailureJSON(const LocalStoreAnalyticsPrepareJobFailure& j) {
  return f::Encode(j);
}

jsonstrict::Value localStoreAnalyticsPrepareResultJSON(const LocalStoreAnalyticsPrepareResult& r) {
  return f::Encode(r);
}

std::expected<LocalStoreAnalyticsPrepareShardState, errors::Error> localStoreAnalyticsPrepareShardStateFromJSON(
    const jsonstrict::Value& value) {
  // Starts from the default values, which is what absent members keep: {} gives empty texts and
  // index 0 without an error. On failure the partly filled record is discarded and only the error
  // is returned.
  LocalStoreAnalyticsPrepareShardState s;
  if (auto r = f::Decode<SaprecDialect>(value, s); !r) return std::unexpected(std::move(r.error()));
  return s;
}

std::expected<LocalStoreAnalyticsPrepareJobFailure, errors::Error> localStoreAnalyticsPrepareJobFailureFromJSON(
    const jsonstrict::Value& value) {
  LocalStoreAnalyticsPrepareJobFailure j;
  if (auto r = f::Decode<SaprecDialect>(value, j); !r) return std::unexpected(std::move(r.error()));
  return j;
}

}  // namespace sellbox::storeengine
