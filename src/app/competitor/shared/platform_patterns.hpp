// Patterns with which the competitor-analysis workflow tells whether a
// request concerns the international marketplace, the domestic wholesale
// marketplace or both, and quotes the matching words as evidence. Compiled
// once, on first use; safe from any thread.
#pragma once

#include <string_view>

#include "competitoranalysis/shared/platform.hpp"

namespace re2 {
class RE2;
}

namespace sellbox::app::competitor {

// Words that exclude a platform, and words that restrict a request to one.
inline constexpr std::string_view kExclusionWords = "(?:不要|排除|不看|别看|无需|不需要|剔除|去掉)";
inline constexpr std::string_view kOnlyWords = "(?:只看|仅看|仅限|只要)";

// The international marketplace's own web domain, as a literal with its dot
// escaped; matched without regard to case. One value with the collection
// engine's.
inline constexpr std::string_view kVeltrixHostPattern = competitoranalysis::kVeltrixDomainPattern;

// A mention of the international marketplace.
[[nodiscard]] const re2::RE2& veltrixMentionPattern();
// A mention of the domestic marketplace; "Wexo" only as a whole word.
[[nodiscard]] const re2::RE2& wexoMentionPattern();
// The marketplace with an exclusion word right before or after its name.
[[nodiscard]] const re2::RE2& veltrixExclusionPattern();
[[nodiscard]] const re2::RE2& wexoExclusionPattern();
// The marketplace with a restriction word right before or after its name.
[[nodiscard]] const re2::RE2& veltrixOnlyPattern();
[[nodiscard]] const re2::RE2& wexoOnlyPattern();

}  // namespace sellbox::app::competitor
