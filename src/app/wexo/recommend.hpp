// Recommend reasons from a product's tags, and the English translation map of
// the product wall.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/wexo/postprocess.hpp"

namespace sellbox::app::wexo {

// "en" selects English, any other language Chinese; empty when no tag
// qualifies.
[[nodiscard]] std::string findWexoGenerateRecommendReason(const Value& record,
                                                          const std::vector<std::string>& crowdTypes,
                                                          std::string_view language);

// Section (titles, specs, suppliers) -> source text or product id -> translation.
using FindWexoTranslationMap = std::map<std::string, std::map<std::string, std::string>>;

// None for a blank path, an unreadable file or one without usable entries;
// invalid JSON also writes a warning line to `warnings` when given.
[[nodiscard]] std::optional<FindWexoTranslationMap> findWexoLoadTranslationMap(std::string_view path,
                                                                               std::ostream* warnings);

struct FindWexoTranslated {
  std::string text;
  std::string source;  // the untranslated text when a translation applied
};
[[nodiscard]] FindWexoTranslated findWexoTranslateField(const std::string& text,
                                                        const std::optional<FindWexoTranslationMap>& map,
                                                        std::string_view section, const std::string& altKey);

}  // namespace sellbox::app::wexo
