/*
 * Decodes one JSON document into the fields a StrictRecord describes, tolerating unknown members
 * and names that differ in letter case. The whole text must first pass DecodeStrictJSON; the raw
 * text of each known member then goes to its field's assign callback.
 */
#include "downloadruntime/storage_json.hpp"

#include <nlohmann/json.hpp>

#include "jsonstrict/raw.hpp"

namespace sellbox::downloadruntime::storage_internal {
namespace {

// Folds ASCII letters only, so "PlanID" equals "planid", while any other byte must match exactly.
bool storageJSONEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Relies on the caller having ruled out null and objects, which would otherwise come out as
// "number".
const char* storageJSONTypeName(const jsonstrict::Value& value) {
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  return "number";
}

}  // namespace

std::expected<void, errors::Error> decodeLenientJSON(std::string_view data,
                                                     const objectcontract::StrictRecord& target) {
  auto value = objectcontract::DecodeStrictJSON(data);
  if (!value) return std::unexpected(value.error());
  // A null document succeeds and leaves the target untouched.
  if (value->is_null()) return {};
  if (!value->is_object()) {
    return std::unexpected(
        errors::New(std::string("json: cannot unmarshal ") + storageJSONTypeName(*value) + " into record"));
  }
  const auto& fields = target.Fields();
  for (const auto& [name, raw] : jsonstrict::RawMembers(data)) {
    const objectcontract::StrictRecord::FieldSpec* match = nullptr;
    // Exact names are tried across all fields first, so a field differing only in case cannot win
    // by being listed earlier.
    for (const auto& field : fields) {
      if (field.name == name) {
        match = &field;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& field : fields) {
        if (storageJSONEqualFold(field.name, name)) {
          match = &field;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (raw == "null" && !match->acceptNull) continue;
    // Stops at the first failure; fields assigned before it keep their new values.
    if (auto assigned = match->assign(raw); !assigned) return assigned;
  }
  return {};
}

}  // namespace sellbox::downloadruntime::storage_internal
