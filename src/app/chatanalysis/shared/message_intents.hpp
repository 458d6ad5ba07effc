// The built-in catalogue of buyer behaviours (72 intents in 14 categories,
// each with short literal phrases in nine locales) and the resolution of a
// behaviour selection (ids, categories, match mode) against it.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// The catalogue version every message-filter output records.
inline constexpr std::string_view kMessageCatalogVersion = "1";

// Locale codes in catalogue order.
inline constexpr std::string_view kMessageIntentLocales[] = {"zh", "en", "es", "pt", "fr",
                                                                         "de", "ja", "ko", "it"};

struct MessageBehavior {
  std::string id;        // snake_case, unique in the catalogue
  std::string category;  // snake_case category id
  // The compacted phrases of each locale present.
  std::map<std::string, std::vector<std::string>> keywordsByLocale;
  // All compacted phrases in locale order, trimmed, exact repeats dropped:
  // what matching searches for.
  std::vector<std::string> keywords;
};

// Builds one behaviour from up to nine locale texts in locale order ("|"
// separates phrases); texts beyond the ninth are ignored, missing trailing
// ones leave their locales out. Never fails.
[[nodiscard]] MessageBehavior behavior(std::string_view category, std::string_view id,
                                                   std::span<const std::string_view> localeTexts);

// At most three phrases of one locale: the shortest (by code points, then
// bytes) of at most 24 code points and 3 words, topped up to two with the
// next shortest of any size.
[[nodiscard]] std::vector<std::string> compactIntentKeywords(const std::vector<std::string>& phrases);

// Each text trimmed (Unicode white space), blanks and exact repeats
// dropped, first-seen order kept.
[[nodiscard]] std::vector<std::string> uniqueTrimmedStrings(const std::vector<std::string>& values);

// The catalogue, built on first use and read-only afterwards (safe to read
// from several threads).
[[nodiscard]] const std::vector<MessageBehavior>& messageBehaviors();

struct MessageIntentSelection {
  std::vector<std::string> ids;         // requested ids, trimmed, unique, sorted
  std::vector<std::string> categories;  // requested categories, trimmed, unique, sorted
  // Selected behaviours (ids and members of categories), each once, sorted by
  // id; they point into the catalogue.
  std::vector<const MessageBehavior*> behaviors;
  std::string mode;            // "any" or "all"
  std::string artifactSuffix;  // the message intent artifact suffix
};

// Resolves a selection. Plain errors, checked in this order: the mode
// ("--behavior-match-mode must be any or all"), each id ("unsupported
// behavior id \"x\""), each category ("unsupported behavior category
// \"x\""), an empty selection ("--behavior-id or --behavior-category is
// required").
[[nodiscard]] std::expected<MessageIntentSelection, errors::Error>
resolveMessageIntentSelection(const std::vector<std::string>& ids,
                                          const std::vector<std::string>& categories, std::string_view matchMode);

}  // namespace sellbox::app::chatanalysis
