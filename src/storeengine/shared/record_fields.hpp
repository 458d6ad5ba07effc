// Typed members of the collect records (manifest, execution plan): null
// counts as absent, so optional members may be written either way, and a
// member of another type fails as "field <key>: expected <kind>".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/fields.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

[[nodiscard]] std::unexpected<errors::Error> localStoreAnalyticsFieldTypeError(std::string_view field,
                                                                               std::string_view expected);
[[nodiscard]] const jsonstrict::Value* localStoreAnalyticsFieldMember(const jsonstrict::Value& object,
                                                                      std::string_view key);
// Each leaves `out` as it is when the member is absent.
[[nodiscard]] std::expected<void, errors::Error> localStoreAnalyticsFieldText(const jsonstrict::Value& object,
                                                                             std::string_view key, std::string& out);
[[nodiscard]] std::expected<void, errors::Error> localStoreAnalyticsFieldInt(const jsonstrict::Value& object,
                                                                            std::string_view key, std::int64_t& out);
[[nodiscard]] std::expected<void, errors::Error> localStoreAnalyticsFieldBool(const jsonstrict::Value& object,
                                                                             std::string_view key, bool& out);
[[nodiscard]] std::expected<void, errors::Error> localStoreAnalyticsFieldTexts(const jsonstrict::Value& object,
                                                                              std::string_view key,
                                                                              std::vector<std::string>& out);
// The wording of a field table's type mismatch in these records ("a text",
// "an integer", "a list of texts", ...).
[[nodiscard]] std::string_view localStoreAnalyticsFieldWant(const jsonstrict::fields::Mismatch& mismatch);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsTextList(const std::vector<std::string>& values);

}  // namespace sellbox::storeengine
