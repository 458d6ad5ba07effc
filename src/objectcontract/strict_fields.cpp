/*
 * Words the faults of record decoding and checks the outer shape of a document before its members
 * are read. StrictFieldsObject and LenientFieldsObject run first in DecodeStrictFields and
 * DecodeLenientFields: true lets member decoding go on, false (null) leaves the record as it was,
 * and an error ends the call. The StrictFields functions turn a mismatch or a key into an error
 * text, and LenientFields inherits them.
 */
#include "objectcontract/strict_fields.hpp"

#include <fmt/format.h>

#include <string>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/json_tokenizer.hpp"
#include "objectcontract/internal/text.hpp"

namespace sellbox::objectcontract {

namespace {

namespace sfFields = jsonstrict::fields;

// A list and an item in it share one name, so {"tags":[1]} is reported against the whole list
// type, []string.
std::string_view sfTypeName(sfFields::Expect expected) {
  switch (expected) {
    case sfFields::Expect::Text: return "string";
    case sfFields::Expect::Bool: return "bool";
    case sfFields::Expect::Integer:
    case sfFields::Expect::IntegerRange: return "int64";
    case sfFields::Expect::Number: return "float64";
    case sfFields::Expect::List:
    case sfFields::Expect::TextItem: return "[]string";
    case sfFields::Expect::Map:
    case sfFields::Expect::TextValue: return "map[string]string";
    default: return "string";
  }
}

// The caller has already ruled out objects, null and the end of input, so those need no word here.
std::string_view sfKindName(objectcontract::tokens::TokenKind kind) {
  using objectcontract::tokens::TokenKind;
  switch (kind) {
    case TokenKind::BeginArray: return "array";
    case TokenKind::String: return "string";
    case TokenKind::Number: return "number";
    case TokenKind::True:
    case TokenKind::False: return "bool";
    default: return "delimiter";
  }
}

}  // namespace

StrictFields::Error StrictFields::WrongType(const sfFields::Mismatch& m) {
  // This text names no field: {"inner":[]} gives the same words as a document that is just [].
  if (m.expected == sfFields::Expect::Object) {
    return errors::New(fmt::format("json: cannot unmarshal {} into a record", sfFields::TypeWord(m.found)));
  }
  std::string got(sfFields::TypeWord(m.found));
  // A number that is no int64 is quoted as written.
  if ((m.expected == sfFields::Expect::Integer || m.expected == sfFields::Expect::IntegerRange) &&
      jsonstrict::IsNumber(m.found)) {
    got = fmt::format("number {}", jsonstrict::NumberText(m.found));
  }
  return errors::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", got,
                                 objectcontract_internal::quoteText(m.field), sfTypeName(m.expected)));
}

StrictFields::Error StrictFields::Missing(std::string_view key) {
  return errors::New(fmt::format("json: missing field {}", objectcontract_internal::quoteText(key)));
}

// The key is quoted with escapes, so a line break inside it shows as \n and the message stays on
// one line.
StrictFields::Error StrictFields::Unknown(std::string_view /*record*/, std::string_view key) {
  return errors::New(fmt::format("json: unknown field {}", objectcontract_internal::quoteText(key)));
}

std::expected<bool, errors::Error> StrictFieldsObject(std::string_view data) {
  using objectcontract::tokens::TokenKind;
  objectcontract::tokens::JSONTokenizer t(data);
  auto first = t.Next();
  if (!first) return std::unexpected(errors::New(first.error().message));
  if (first->kind == TokenKind::End) return std::unexpected(errors::New("unexpected end of JSON input"));
  // Walking the whole value first makes a syntax fault inside it win over the complaint about its
  // kind.
  auto span = objectcontract::tokens::skipValue(t, *first);
  if (!span) return std::unexpected(errors::New(span.error().message));
  // What follows the value is read here but judged only after the kind check, so "[] x" reports
  // the array while "{} x" reports the x.
  auto trailing = t.Next();
  if (first->kind != TokenKind::BeginObject && first->kind != TokenKind::Null) {
    return std::unexpected(errors::New(fmt::format("json: cannot unmarshal {} into a record", sfKindName(first->kind))));
  }
  if (!trailing) return std::unexpected(errors::New(trailing.error().message));
  if (trailing->kind != TokenKind::End) return std::unexpected(errors::New("multiple JSON values"));
  return first->kind == TokenKind::BeginObject;
}

std::expected<bool, errors::Error> LenientFieldsObject(std::string_view data) {
  auto value = DecodeStrictJSON(data);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return false;
  if (value->is_object()) return true;
  // Null and objects have returned by now, so a value that passes none of the tests below is a
  // number.
  std::string_view kind = "number";
  if (value->is_array()) kind = "array";
  if (value->is_string()) kind = "string";
  if (value->is_boolean()) kind = "bool";
  return std::unexpected(errors::New(fmt::format("json: cannot unmarshal {} into record", kind)));
}

}  // namespace sellbox::objectcontract
