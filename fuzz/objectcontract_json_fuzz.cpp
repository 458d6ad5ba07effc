// Fuzzes the canonical JSON reader: the structural check, the decoders and
// the canonical writer (the JSON layer's, through the store's contract),
// with the invariants that tie them together.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectcontract/strict_fields.hpp"
#include "jsonstrict/canonical.hpp"

namespace oc = sellbox::objectcontract;

namespace {

// A record read by the store's strict field-table dialect.
struct FuzzEnvelope {
  std::optional<std::int64_t> SchemaVersion;
  std::string Text;
  std::string Records;
};

const auto& FieldsOf(std::type_identity<FuzzEnvelope>) {
  namespace f = sellbox::jsonstrict::fields;
  static const auto table = f::Record<FuzzEnvelope>(
      "envelope", f::Bytes::Free, f::Member("schemaVersion", &FuzzEnvelope::SchemaVersion),
      f::Member("text", &FuzzEnvelope::Text), f::MemberWith<f::RawText>("records", &FuzzEnvelope::Records));
  return table;
}

[[noreturn]] void fuzzFail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The reference parser refuses numbers a double cannot hold, which this
// reader keeps as text: a long digit run or one with an exponent may be one.
bool jsonFuzzHasHugeNumber(std::string_view data) {
  // Lone surrogate escapes are read as U+FFFD here; the reference refuses them.
  if (data.find("\\ud") != std::string_view::npos || data.find("\\uD") != std::string_view::npos) return true;
  std::size_t run = 0;
  for (const char c : data) {
    if (c >= '0' && c <= '9') {
      if (++run > 300) return true;
      continue;
    }
    if ((c == 'e' || c == 'E') && run > 0) return true;
    if (c != '.' && c != '-') run = 0;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const oc::ResourceLimits limits = oc::DefaultResourceLimits();

  auto structure = oc::RejectDuplicateJSONKeys(data, limits.MaxJSONDepth, limits.MaxJSONTokens);
  if (!structure && !oc::HasErrorKind(structure.error(), oc::ErrInvalidObjectContract())) {
    fuzzFail("structure error is not a contract error", structure.error().Text());
  }
  auto decoded = oc::DecodeStrictJSON(data);
  if (structure && !decoded) fuzzFail("structurally valid text does not decode", decoded.error().Text());

  // Whatever the strict reader accepts the reference parser accepts too.
  if (structure && data.find('\0') == std::string_view::npos && !jsonFuzzHasHugeNumber(data) &&
      !nlohmann::json::accept(data)) {
    fuzzFail("accepted text the reference parser refuses", data);
  }

  if (structure) {
    auto canonical = oc::MarshalCanonicalJSON(*decoded);
    if (canonical) {
      if (!oc::RejectDuplicateJSONKeys(*canonical, limits.MaxJSONDepth, limits.MaxJSONTokens * 3)) {
        fuzzFail("canonical bytes fail the structural check", *canonical);
      }
      auto again = oc::DecodeStrictJSON(*canonical);
      if (!again) fuzzFail("canonical bytes do not decode", *canonical);
      auto twice = oc::MarshalCanonicalJSON(*again);
      if (!twice || *twice != *canonical) fuzzFail("canonical form is not stable", *canonical);
      // The store's bytes are the JSON layer's canonical encoder's bytes.
      auto layer = sellbox::jsonstrict::EncodeCanonical(*decoded);
      if (!layer || *layer != *canonical) fuzzFail("canonical bytes differ from the JSON layer's", *canonical);
    } else {
      if (!oc::HasErrorKind(canonical.error(), oc::ErrInvalidObjectContract())) {
        fuzzFail("marshal error is not a contract error", canonical.error().Text());
      }
      if (sellbox::jsonstrict::EncodeCanonical(*decoded)) fuzzFail("the JSON layer encodes what the store refuses", data);
    }
    if (decoded->is_array()) {
      // Records are written straight from their text; the result must be
      // the canonical bytes of the decoded tree.
      std::string streamed;
      if (oc::AppendCanonicalRecords(streamed, data, 0, limits) && (!canonical || streamed + "\n" != *canonical)) {
        fuzzFail("streamed records differ from the canonical bytes", data);
      }
    }
  }

  static constexpr std::string_view kFields[] = {"schemaVersion", "scope", "window", "records"};
  (void)oc::DecodeExactObjectFields(data, kFields, kFields, "Object");

  FuzzEnvelope envelope;
  (void)oc::DecodeStrictFields(data, envelope);

  static const oc::LogicalKey key = *oc::ParseLogicalKey("message/d/acct/20240501");
  auto object = oc::DecodeMessageObjectWithLimits(data, key, limits);
  if (object) {
    auto bytes = oc::MarshalCanonicalMessageObject(*object);
    if (!bytes) fuzzFail("decoded object does not marshal", bytes.error().Text());
    if (!oc::DecodePersistedMessageObject(*bytes, key)) fuzzFail("marshalled object is not persisted form", *bytes);
  }
  return 0;
}
