// The download store's strict reading of records with a field table: member
// names in any ASCII letter case, an unknown member refused where the
// document meets it, a null member (or a null element of a list of texts,
// read as "") leaving the default, and the decoder's own fault texts ("json:
// unknown field ...", never a contract error).
// codec-only header (scripts/check_codec_headers.py): it pulls in the
// field-table templates.
#pragma once

#include <expected>
#include <string_view>

#include "errors/error.hpp"
#include "jsonstrict/fields_detail.hpp"

namespace sellbox::objectcontract {

struct StrictFields {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules{.keys = jsonstrict::fields::Keys::AnyCase,
                                                    .order = jsonstrict::fields::Order::Document,
                                                    .unknown = jsonstrict::fields::UnknownKeys::Refuse,
                                                    .unknown_in_place = true,
                                                    .nested_members_in_order = true};
  static Error WrongType(const jsonstrict::fields::Mismatch& m);
  static Error Missing(std::string_view key);
  static Error Unknown(std::string_view record, std::string_view key);
};

// The same reading with members of no field passed over.
struct LenientFields : StrictFields {
  static constexpr jsonstrict::fields::Rules kRules{.keys = jsonstrict::fields::Keys::AnyCase,
                                                    .order = jsonstrict::fields::Order::Document};
};

// A record read strictly (its unknown members refused) wherever it sits,
// also nested in a record read leniently.
template <jsonstrict::fields::HasFields T>
struct StrictRecordOf : jsonstrict::fields::ValueCodec<T> {
  template <class D>
  static jsonstrict::fields::Result<D> Read(const jsonstrict::fields::Value& v, std::string_view key, T& out) {
    return jsonstrict::fields::TableOf<T>().template Read<StrictFields>(v, out, key);
  }
};

// Exactly one JSON value; true when it is an object, false when null, else
// "json: cannot unmarshal <kind> into a record" or the syntax fault.
[[nodiscard]] std::expected<bool, errors::Error> StrictFieldsObject(std::string_view data);

// The one JSON value of `data` into a record with a field table; null sets
// nothing, a second value is "multiple JSON values".
template <jsonstrict::fields::HasFields R>
[[nodiscard]] std::expected<void, errors::Error> DecodeStrictFields(std::string_view data, R& record) {
  auto object = StrictFieldsObject(data);
  if (!object) return std::unexpected(object.error());
  if (!*object) return {};
  return jsonstrict::fields::DecodeMembers<StrictFields>(data, record);
}

// The lenient form: one JSON value (its syntax faults as DecodeStrictJSON's
// untyped form words them), true when an object, false when null, else
// "json: cannot unmarshal <kind> into record".
[[nodiscard]] std::expected<bool, errors::Error> LenientFieldsObject(std::string_view data);

// Members of no field passed over; null sets nothing.
template <jsonstrict::fields::HasFields R>
[[nodiscard]] std::expected<void, errors::Error> DecodeLenientFields(std::string_view data, R& record) {
  auto object = LenientFieldsObject(data);
  if (!object) return std::unexpected(object.error());
  if (!*object) return {};
  return jsonstrict::fields::DecodeMembers<LenientFields>(data, record);
}

}  // namespace sellbox::objectcontract
