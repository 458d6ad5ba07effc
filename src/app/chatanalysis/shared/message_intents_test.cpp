/*
 * Checks phrase compaction on made-up lists, then the built catalogue, then selection against that
 * catalogue. The catalogue and selection tests name real ids, categories and phrases, so a change
 * to the catalogue data may need new expected values here. Most checks run from tables whose rows
 * carry the input and the exact result, order included.
 */
#include "app/chatanalysis/shared/message_intents.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sellbox::app::chatanalysis {
namespace {

using IntentList = std::vector<std::string>;

// ADD_FAILURE records the miss without leaving the function, which must still return a reference.
// The static empty behaviour serves for that, and since it has no locales or keywords the caller's
// own checks fail as well.
const MessageBehavior& intentsTestFind(std::string_view id) {
  for (const MessageBehavior& b : messageBehaviors()) {
    if (b.id == id) return b;
  }
  ADD_FAILURE() << "no behaviour " << id;
  static const MessageBehavior none;
  return none;
}

TEST(ChatIntentCompactTest, ShortPhrasesFirstThenTopUpToTwo) {
  struct Case {
    IntentList phrases;
    IntentList want;
  } cases[] = {
      // Only one phrase fits both limits; the shortest other one tops up.
      {{"product inquiry", "ask about the product", "interested in this product"},
       {"product inquiry", "ask about the product"}},
      // Four words are too many even when short.
      {{"minimum order quantity", "what is the MOQ", "minimum quantity"},
       {"minimum quantity", "minimum order quantity"}},
      // Equal code-point counts fall back to byte order; CJK counts per character.
      {{"MSDS", "COA", "规格书"}, {"COA", "规格书", "MSDS"}},
      // Trimmed, blanks and repeats dropped, never more than three.
      {{" price ", "", "price", "b", "a", "cc"}, {"a", "b", "cc"}},
      // 25 code points is over the length limit.
      {{"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwx"}, {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwxy"}},
      {{"   "}, {}},
  };
  // The first phrase labels a failing row, so each row needs at least one phrase; front() on an
  // empty list is undefined. That is why the blank case holds a string of spaces.
  for (const Case& c : cases) EXPECT_EQ(compactIntentKeywords(c.phrases), c.want) << c.phrases.front();
}

TEST(ChatIntentCompactTest, UniqueTrimmedStringsKeepsFirstSeenOrder) {
  // " b" and "b " trim to the same text, and the ideographic space U+3000 trims to nothing. The
  // two spellings of Incoterms both stay because the comparison is by exact bytes.
  EXPECT_EQ(uniqueTrimmedStrings({" b", "a", "b ", "\u3000", "a", "Incoterms", "incoterms"}),
            (IntentList{"b", "a", "Incoterms", "incoterms"}));
}

TEST(ChatIntentCompactTest, BehaviorLeavesMissingLocalesOutAndUnitesKeywords) {
  // Texts are matched to locales by position, so these two become zh and en.
  const std::string_view texts[] = {"MSDS|COA|规格书", "MSDS|COA|data sheet"};
  const MessageBehavior b = behavior("cat", "doc", texts);
  EXPECT_EQ(b.id, "doc");
  EXPECT_EQ(b.category, "cat");
  ASSERT_EQ(b.keywordsByLocale.size(), 2u);
  EXPECT_EQ(b.keywordsByLocale.at("en"), (IntentList{"COA", "MSDS", "data sheet"}));
  // The zh phrases come first in their compacted order. COA and MSDS from en are already there, so
  // only "data sheet" is added.
  EXPECT_EQ(b.keywords, (IntentList{"COA", "规格书", "MSDS", "data sheet"}));
}

TEST(ChatIntentCatalogueTest, ShapeOfTheCatalogue) {
  const auto& all = messageBehaviors();
  ASSERT_EQ(all.size(), 72u);
  std::set<std::string> ids;
  IntentList categoryOrder;
  for (const MessageBehavior& b : all) {
    EXPECT_TRUE(ids.insert(b.id).second) << "duplicate id " << b.id;
    // A new category must not have been seen before: the order sample, order, sample would fail at
    // the second sample.
    if (categoryOrder.empty() || categoryOrder.back() != b.category) {
      EXPECT_EQ(std::find(categoryOrder.begin(), categoryOrder.end(), b.category), categoryOrder.end())
          << b.category << " is not contiguous";
      categoryOrder.push_back(b.category);
    }
    // Every locale is present and compacts to two or three phrases.
    EXPECT_EQ(b.keywordsByLocale.size(), 9u) << b.id;
    for (const auto& [locale, list] : b.keywordsByLocale) {
      EXPECT_GE(list.size(), 2u) << b.id << " " << locale;
      EXPECT_LE(list.size(), 3u) << b.id << " " << locale;
    }
    // The upper bound is nine locales times three phrases. The lower one is below nine times two
    // because a phrase shared by several locales, such as COA, is kept once.
    EXPECT_GE(b.keywords.size(), 10u) << b.id;
    EXPECT_LE(b.keywords.size(), 27u) << b.id;
  }
  EXPECT_EQ(categoryOrder, (IntentList{"product_consultation", "pricing_negotiation", "purchase_quantity", "sample",
                                       "customization", "inventory_supply", "order", "delivery_logistics",
                                       "payment_trade_terms", "certification_compliance", "external_communication",
                                       "business_cooperation", "after_sales_exception", "communication_engagement"}));
  // The same pointer every time: built once.
  EXPECT_EQ(&messageBehaviors(), &all);
}

// The expected lists stand in compaction order. Both English video_meeting_request phrases have
// four words, so they come from the top-up pass. The first two Japanese ones tie at eight code
// points, and the bytes of 会 sort below those of 通.
TEST(ChatIntentCatalogueTest, GivenRowsCompactAsStored) {
  struct Case {
    const char* id;
    const char* locale;
    IntentList want;
  } cases[] = {
      {"product_inquiry", "en", {"product inquiry", "ask about the product"}},
      {"product_inquiry", "de", {"Produktanfrage", "Frage zum Produkt"}},
      {"product_inquiry", "ko", {"제품 문의", "제품에 대해 질문"}},
      {"video_meeting_request", "en", {"have a video call", "schedule a video meeting"}},
      {"video_meeting_request", "ja", {"ビデオ会議を設定", "ビデオ通話したい", "オンライン会議を予約"}},
      {"price_negotiation", "fr", {"négocier", "trop cher", "baisser prix"}},
      {"price_inquiry", "es", {"precio", "cuánto cuesta", "precio unitario"}},
      {"moq_inquiry", "en", {"minimum quantity", "minimum order quantity"}},
      {"moq_inquiry", "ja", {"最低数量", "最小注文数量", "MOQはいくつ"}},
      {"document_request", "zh", {"COA", "规格书", "MSDS"}},
      {"follow_up_request", "it", {"novità", "rispondere", "aggiornamento"}},
  };
  for (const Case& c : cases) {
    const MessageBehavior& b = intentsTestFind(c.id);
    auto it = b.keywordsByLocale.find(c.locale);
    // Stops the test before the end iterator is dereferenced, also when the id itself was not
    // found.
    ASSERT_NE(it, b.keywordsByLocale.end()) << c.id << " " << c.locale;
    EXPECT_EQ(it->second, c.want) << c.id << " " << c.locale;
  }
  EXPECT_EQ(intentsTestFind("document_request").keywords.size(), 10u);
  // The full 27 means that no phrase of this behaviour is repeated between locales.
  EXPECT_EQ(intentsTestFind("price_inquiry").keywords.size(), 27u);
  // Both spellings stay in the catalogue, although the matcher lower-cases keywords and then
  // searches for only one form.
  const IntentList& incoterms = intentsTestFind("incoterm_inquiry").keywords;
  EXPECT_NE(std::find(incoterms.begin(), incoterms.end(), "incoterms"), incoterms.end());
  EXPECT_NE(std::find(incoterms.begin(), incoterms.end(), "Incoterms"), incoterms.end());
}

TEST(ChatIntentSelectionTest, ResolvesIdsCategoriesAndMode) {
  {
    // Three requested ids become two after trimming, and they come back sorted, not in request
    // order. The mode is trimmed and lower-cased too.
    auto sel = resolveMessageIntentSelection({"quotation_request", " price_inquiry ", "price_inquiry"}, {},
                                                         " ALL ");
    ASSERT_TRUE(sel) << sel.error().Text();
    EXPECT_EQ(sel->mode, "all");
    EXPECT_EQ(sel->ids, (IntentList{"price_inquiry", "quotation_request"}));
    ASSERT_EQ(sel->behaviors.size(), 2u);
    EXPECT_EQ(sel->behaviors[0]->id, "price_inquiry");
    EXPECT_EQ(sel->behaviors[1]->id, "quotation_request");
    EXPECT_EQ(sel->artifactSuffix, "all__price_inquiry__quotation_request");
  }
  {
    auto sel = resolveMessageIntentSelection({}, {"sample"}, "");
    ASSERT_TRUE(sel) << sel.error().Text();
    EXPECT_EQ(sel->mode, "any");
    EXPECT_TRUE(sel->ids.empty());
    EXPECT_EQ(sel->categories, (IntentList{"sample"}));
    IntentList got;
    for (const auto* b : sel->behaviors) got.push_back(b->id);
    // Sorted by id, whatever order the catalogue lists them in.
    EXPECT_EQ(got, (IntentList{"free_sample_request", "sample_feedback", "sample_price_inquiry", "sample_request",
                               "sample_shipping_inquiry"}));
    // With the default mode and a single category, the suffix is the bare category name, without
    // the mode in front.
    EXPECT_EQ(sel->artifactSuffix, "sample");
  }
  {
    // An id also covered by its category appears once.
    auto sel = resolveMessageIntentSelection({"follow_up_request"}, {"communication_engagement"}, "any");
    ASSERT_TRUE(sel) << sel.error().Text();
    ASSERT_EQ(sel->behaviors.size(), 1u);
    EXPECT_EQ(sel->behaviors[0]->id, "follow_up_request");
    // The behaviour is listed once, but the suffix still names both the category and the id, since
    // it is built from the request.
    EXPECT_EQ(sel->artifactSuffix, "any__communication_engagement__follow_up_request");
  }
}

// Rows with several bad arguments pin the order of the checks: a wrong mode hides a wrong id,
// which hides a wrong category. The blank id is reported as unsupported, not as an empty
// selection. "Sample" and "ORDER_INTENT" fail because ids and categories are not lower-cased.
TEST(ChatIntentSelectionTest, FailuresInCheckOrder) {
  struct Case {
    IntentList ids;
    IntentList categories;
    const char* mode;
    const char* want;
  } cases[] = {
      {{"order_intent"}, {}, "both", "--behavior-match-mode must be any or all"},
      {{"nope"}, {"nope_category"}, "both", "--behavior-match-mode must be any or all"},
      {{"ORDER_INTENT"}, {}, "any", "unsupported behavior id \"ORDER_INTENT\""},
      {{"  "}, {}, "any", "unsupported behavior id \"\""},
      {{"nope"}, {"nope_category"}, "any", "unsupported behavior id \"nope\""},
      {{"order_intent"}, {"Sample"}, "any", "unsupported behavior category \"Sample\""},
      {{}, {}, "all", "--behavior-id or --behavior-category is required"},
  };
  for (const Case& c : cases) {
    auto sel = resolveMessageIntentSelection(c.ids, c.categories, c.mode);
    // Must stop the test on an unexpected success, as error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(sel) << c.want;
    EXPECT_EQ(sel.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
