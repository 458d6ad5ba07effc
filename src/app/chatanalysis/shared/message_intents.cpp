/*
 * Turns phrase lists into small keyword sets and resolves a requested selection against the
 * catalogue. Each locale text is split, trimmed, ranked by length and cut to three phrases, and
 * the results merge into the one list a behaviour is searched by. Resolution indexes the catalogue
 * by id and category, gathers pointers to its entries and stops at the first invalid argument.
 * Those pointers hold because messageBehaviors() returns a reference to storage that outlives the
 * call.
 */
#include "app/chatanalysis/shared/message_intents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/chatanalysis/shared/filter_artifacts.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// Counts the starts of non-space runs, so extra blanks add nothing: " a  b " gives 2. A phrase
// written without spaces, as in Japanese, is one word.
std::size_t intentsWordCount(std::string_view s) {
  std::size_t words = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < s.size();) {
    const strutil::Rune r = strutil::DecodeRune(s, i);
    i += r.size;
    const bool space = strutil::IsSpaceRune(r.cp);
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words;
}

}  // namespace

std::vector<std::string> uniqueTrimmedStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  // Lists here are short (phrases of a behaviour, requested ids), so a
  // linear look-up beats hashing; large ones switch to a set.
  std::unordered_set<std::string_view> seen;
  // Up to 32 values are compared with `out` itself. The set's views point into `values`, which
  // outlives it, so growth of `out` cannot disturb them.
  const bool useSet = values.size() > 32;
  for (const std::string& v : values) {
    const std::string_view t = strutil::TrimSpace(v);
    if (t.empty()) continue;
    if (useSet ? !seen.insert(t).second : std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> compactIntentKeywords(const std::vector<std::string>& phrases) {
  constexpr std::size_t kMaxKeep = 3, kMinKeep = 2, kMaxCodePoints = 24, kMaxWords = 3;
  struct Sized {
    std::string text;
    std::size_t codePoints;
  };
  std::vector<Sized> sorted;
  for (std::string& p : uniqueTrimmedStrings(phrases)) {
    const std::size_t n = strutil::RuneCount(p);
    sorted.push_back({std::move(p), n});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sized& a, const Sized& b) {
    if (a.codePoints != b.codePoints) return a.codePoints < b.codePoints;
    return a.text < b.text;  // std::string compares bytes as unsigned char
  });
  std::vector<bool> taken(sorted.size(), false);
  std::vector<std::string> out;
  // A phrase that fails is skipped rather than ending the pass, as a longer one may have fewer
  // words: "what is the MOQ" (15 code points, 4 words) fails, "minimum quantity" (16, 2 words) is
  // taken.
  for (std::size_t i = 0; i < sorted.size() && out.size() < kMaxKeep; ++i) {
    if (sorted[i].codePoints <= kMaxCodePoints && intentsWordCount(sorted[i].text) <= kMaxWords) {
      taken[i] = true;
      out.push_back(sorted[i].text);
    }
  }
  // Top-ups go after the fitting phrases, so the result need not be in length order overall.
  for (std::size_t i = 0; i < sorted.size() && out.size() < kMinKeep; ++i) {
    if (!taken[i]) {
      taken[i] = true;
      out.push_back(sorted[i].text);
    }
  }
  return out;
}

MessageBehavior behavior(std::string_view category, std::string_view id,
                                     std::span<const std::string_view> localeTexts) {
  MessageBehavior b;
  b.id = std::string(id);
  b.category = std::string(category);
  std::vector<std::string> all;
  const std::size_t n = std::min(localeTexts.size(), std::size(kMessageIntentLocales));
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> compacted = compactIntentKeywords(strutil::Split(localeTexts[i], "|"));
    // Copied before the move below empties the list. A blank locale text still gets its key, with
    // an empty list.
    all.insert(all.end(), compacted.begin(), compacted.end());
    b.keywordsByLocale.emplace(std::string(kMessageIntentLocales[i]), std::move(compacted));
  }
  b.keywords = uniqueTrimmedStrings(all);
  return b;
}

std::expected<MessageIntentSelection, errors::Error> resolveMessageIntentSelection(
    const std::vector<std::string>& ids, const std::vector<std::string>& categories, std::string_view matchMode) {
  MessageIntentSelection sel;
  sel.mode = strutil::Lower(strutil::TrimSpace(matchMode));
  if (sel.mode.empty()) sel.mode = "any";
  if (sel.mode != "any" && sel.mode != "all") {
    return std::unexpected(errors::New("--behavior-match-mode must be any or all"));
  }

  const std::vector<MessageBehavior>& catalogue = messageBehaviors();
  // The keys are views of the catalogue's own strings, not of the arguments.
  std::unordered_map<std::string_view, const MessageBehavior*> byID;
  std::unordered_map<std::string_view, std::vector<const MessageBehavior*>> byCategory;
  for (const MessageBehavior& b : catalogue) {
    byID.emplace(b.id, &b);
    byCategory[b.category].push_back(&b);
  }

  std::set<std::string_view> selected;  // ordered by id bytes
  std::unordered_map<std::string_view, const MessageBehavior*> selectedByID;
  auto add = [&](const MessageBehavior* b) {
    if (selected.insert(b->id).second) selectedByID.emplace(b->id, b);
  };
  for (const std::string& raw : ids) {
    const std::string_view id = strutil::TrimSpace(raw);
    // A blank id is looked up as "" and refused, not skipped. Case matters here, unlike in the
    // mode.
    auto it = byID.find(id);
    if (it == byID.end()) {
      return std::unexpected(errors::New(fmt::format("unsupported behavior id {}", strutil::Quote(id))));
    }
    add(it->second);
  }
  for (const std::string& raw : categories) {
    const std::string_view category = strutil::TrimSpace(raw);
    auto it = byCategory.find(category);
    if (it == byCategory.end()) {
      return std::unexpected(
          errors::New(fmt::format("unsupported behavior category {}", strutil::Quote(category))));
    }
    for (const MessageBehavior* b : it->second) add(b);
  }
  // Reached only with both lists empty: unknown entries have already returned, and an indexed
  // category has at least one behaviour.
  if (selected.empty()) {
    return std::unexpected(errors::New("--behavior-id or --behavior-category is required"));
  }
  for (std::string_view id : selected) sel.behaviors.push_back(selectedByID.at(id));

  // Records what was asked for, not what it expanded to: choosing a category adds no ids. Sorting
  // makes the suffix independent of argument order.
  sel.ids = uniqueTrimmedStrings(ids);
  std::sort(sel.ids.begin(), sel.ids.end());
  sel.categories = uniqueTrimmedStrings(categories);
  std::sort(sel.categories.begin(), sel.categories.end());
  sel.artifactSuffix = messageIntentArtifactSuffix(sel.ids, sel.categories, sel.mode);
  return sel;
}

}  // namespace sellbox::app::chatanalysis
