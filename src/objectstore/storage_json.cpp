/*
 * Fills a record's fields from one JSON document under forgiving rules. The text is decoded as a
 * whole first, so malformed input fails before a field is touched; then the raw members are walked
 * in turn and each is passed to the assign function of the field it matches.
 */
#include "objectstore/storage_json.hpp"

#include <nlohmann/json.hpp>

#include "strutil/strutil.hpp"
#include "jsonstrict/raw.hpp"

namespace sellbox::objectstore::storage_internal {
namespace {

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
  if (value->is_null()) return {};
  if (!value->is_object()) {
    return std::unexpected(
        errors::New(std::string("json: cannot unmarshal ") + storageJSONTypeName(*value) + " into record"));
  }
  const auto& fields = target.Fields();
  for (const auto& [name, raw] : jsonstrict::RawMembers(data)) {
    const objectcontract::StrictRecord::FieldSpec* match = nullptr;
    for (const auto& field : fields) {
      if (field.name == name) {
        match = &field;
        break;
      }
    }
    // The folded search runs only after the exact one has failed: with fields "id" and "ID", a
    // single folded pass would give member "ID" to "id".
    if (match == nullptr) {
      for (const auto& field : fields) {
        if (strutil::EqualFold(field.name, name)) {
          match = &field;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // A null leaves the field's earlier value in place unless the field takes null itself.
    if (raw == "null" && !match->acceptNull) continue;
    // The first failure ends the walk; fields assigned before it keep their new values.
    if (auto assigned = match->assign(raw); !assigned) return assigned;
  }
  return {};
}

}  // namespace sellbox::objectstore::storage_internal
