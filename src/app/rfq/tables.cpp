// The constant tables of the RFQ workflows. Each is a function-local static:
// built once on first use (a pattern that does not compile ends the process
// then), read without locks afterwards.
#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/rfq/reasons.hpp"
#include "app/rfq/shared.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {
namespace {

// RE2 does not throw on a bad pattern but only records it, and later matches would just fail. This
// check runs on every access and turns such a pattern into a stop with its text and error.
const re2::RE2& compiled(const re2::RE2& re) {
  if (!re.ok()) {
    std::fprintf(stderr, "sellbox: RFQ pattern %s does not compile: %s\n", re.pattern().c_str(), re.error().c_str());
    std::abort();
  }
  return re;
}

// The outer anchors rule out longer ids, and the last group is optional: "ID12_P3" and "id12_p3_4"
// match, while "ID12_P" lacks the digits after P.
const re2::RE2& placeholderIDPattern() {
  static const re2::RE2 re(R"((?i)^ID\d+_P\d+(_\d+)?$)");
  return compiled(re);
}
// At least one character must stand between the brackets, so "<>" stays, as does a "<" that no ">"
// follows.
const re2::RE2& htmlTagPattern() {
  static const re2::RE2 re("<[^>]+>");
  return compiled(re);
}
// In RE2 \s covers ASCII blanks only, so a non-breaking space (U+00A0) is neither matched nor
// collapsed.
const re2::RE2& whitespacePattern() {
  static const re2::RE2 re(R"(\s+)");
  return compiled(re);
}
// RE2 matches code points here, not bytes, so a continuation byte such as 0x82 inside a longer
// character is left alone.
const re2::RE2& c1ControlPattern() {
  static const re2::RE2 re(R"([\x{0080}-\x{009f}])");
  return compiled(re);
}

struct Replacement {
  std::string from;  // UTF-8 of the code point sequence
  std::string to;
};

// Encodes code points up to U+FFFF, the range the rows below stay in; there is no four-byte
// branch. U+20AC goes through the last branch: 0xE0|2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC.
std::string utf8(std::initializer_list<char32_t> cps) {
  std::string out;
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Mis-decoded UTF-8 punctuation, in the order that decides overlaps.
const std::vector<Replacement>& mojibakeRows() {
  // The first three rows are also the whole set of replaceBulletMojibake, which passes the count
  // 3. Inserting or moving a row near the top changes what that function replaces.
  static const std::vector<Replacement> rows = {
      {utf8({0xE2, 0x20AC, 0xA2}), " "},  {utf8({0xE2, 0xA2}), " "},           {utf8({0xC2, 0xA2}), " "},
      {utf8({0xE2, 0x20AC, 0x201C}), "-"}, {utf8({0xE2, 0x20AC, 0x201D}), "-"}, {utf8({0xE2, 0x20AC, 0x02DC}), "'"},
      {utf8({0xE2, 0x20AC, 0x2122}), "'"}, {utf8({0xE2, 0x80, 0x98}), "'"},     {utf8({0xE2, 0x80, 0x99}), "'"},
      {utf8({0xE2, 0x20AC, 0x0153}), "\""}, {utf8({0xE2, 0x20AC, 0x9D}), "\""}, {utf8({0xE2, 0x80, 0x9C}), "\""},
      {utf8({0xE2, 0x80, 0x9D}), "\""},    {utf8({0xC2, 0xA0}), " "},           {utf8({0xA0}), " "},
  };
  return rows;
}

// Every row starts with a lead byte, so a byte-wise scan matches only at
// character starts, exactly as a scan over code points would.
std::string replaceRows(std::string_view text, std::size_t rowCount) {
  // One pass from left to right: the first row that matches at a position wins, and replaced text
  // is not scanned again. rowCount must not exceed the table size, as rows[r] is not
  // range-checked.
  const auto& rows = mojibakeRows();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (std::size_t r = 0; r < rowCount; ++r) {
      const std::string& from = rows[r].from;
      // substr shortens itself at the end of the text, so a row longer than the rest simply
      // compares unequal.
      if (text.substr(i, from.size()) == from) {
        out += rows[r].to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& buyerFilterFields() {
  static const std::vector<std::pair<std::string, std::string>> fields = {
      {"login_days", "loginDays"},
      {"search_count", "searchCount"},
      {"valid_rfq_count", "validRfqCount"},
      {"valid_inquiry_count", "validInquiryCount"},
      {"received_quote_count", "receivedQuoteCount"},
      {"viewed_quote_count", "viewedQuoteCount"},
  };
  return fields;
}

// Only the snake_case first half of a pair counts: "login_days" is a field, "loginDays" is not.
bool isBuyerFilterField(std::string_view field) {
  for (const auto& [name, key] : buyerFilterFields()) {
    if (name == field) return true;
  }
  return false;
}

bool isBuyerFilterOperator(std::string_view op) {
  // std::less<> lets the set be searched with a string_view without building a string. The match
  // is exact, so "GT" is no operator.
  static const std::set<std::string, std::less<>> ops = {"eq", "gt", "gte", "lt", "lte"};
  return ops.contains(op);
}

const std::vector<std::pair<std::string, std::string>>& buyerSignalShortKeys() {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"search_keywords", "kw"}, {"inquiry_products", "inq"}, {"frequent_purchase_categories", "cats"}};
  return keys;
}

// Known reasons start at 1, so 0 marks an unknown one and ranks below them all.
int stopReasonRank(std::string_view reason) {
  static const std::array<std::pair<std::string_view, int>, 5> ranks = {{{"target_reached", 1},
                                                                         {"no_more_pages", 2},
                                                                         {"max_calls_reached", 3},
                                                                         {"partial_failure_exhausted", 4},
                                                                         {"global_timeout", 5}}};
  for (const auto& [name, rank] : ranks) {
    if (name == reason) return rank;
  }
  return 0;
}

std::string mergeStoppedReasons(const std::vector<std::string>& reasons) {
  std::string best;
  // Starting below 0 lets an unknown reason (rank 0) still win over having none at all.
  int bestRank = -1;
  for (const std::string& raw : reasons) {
    std::string reason = strutil::Trim(raw);
    if (reason.empty()) continue;
    const int rank = stopReasonRank(reason);
    // The strict comparison keeps the first of equal ranks: two different unknown reasons yield
    // the earlier one.
    if (rank > bestRank) {
      best = reason;
      bestRank = rank;
    }
  }
  // Reached with an empty best when the list is empty or holds blanks only.
  return best.empty() ? std::string("no_more_pages") : best;
}

bool isPlaceholderRFQID(std::string_view id) { return re2::RE2::FullMatch(id, placeholderIDPattern()); }

// A tag turns into a space rather than nothing, so "a<br>b" becomes "a b" and the words do not run
// together.
std::string replaceHTMLTags(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, htmlTagPattern(), " ");
  return out;
}

// Blanks at either end shrink to one space but stay; cleanText trims them afterwards.
std::string collapseWhitespace(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, whitespacePattern(), " ");
  return out;
}

std::string removeC1Controls(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, c1ControlPattern(), "");
  return out;
}

// Limited to the first three rows, those that yield a space for a bullet or cent sequence, so that
// repairMojibake can run them before it decodes spans.
std::string replaceBulletMojibake(std::string_view text) { return replaceRows(text, 3); }
std::string replaceMojibake(std::string_view text) { return replaceRows(text, mojibakeRows().size()); }

// First half of a chain: a failure code gives a degradation type, and degradableFilterParams turns
// that type into parameter names. "rfq_tag_no_permission" leads to "tag_permission_4001" and then
// to "mixRfqTags". An empty result means the code has no degradation.
std::string degradationForCode(std::string_view code) {
  if (code == "rfq_tag_no_permission") return "tag_permission_4001";
  if (code == "external_search_engine_failed") return "external_attachment_filter";
  return {};
}

std::vector<std::string> degradableFilterParams(std::string_view type) {
  if (type == "tag_permission_4001") return {"mixRfqTags"};
  if (type == "external_attachment_filter") return {"attachmentAvailable"};
  return {};
}

// Unknown types, the empty one included, require disclosure; a new type that should stay quiet has
// to be named here.
bool degradationDisclosureRequired(std::string_view type) { return type != "external_attachment_filter"; }

bool isRetryableCode(std::string_view code) {
  return code == "rfq_rate_limited" || code == reasons::kUpstreamTimeout || code == reasons::kGatewayUnreachable ||
         code == "system_error";
}
bool isEmptyResultCode(std::string_view code) { return code == "empty_result"; }
bool isBudgetSkipCode(std::string_view code) { return code == "external_skipped_insufficient_budget"; }

bool isHighQualityBuyerTag(std::string_view tag) {
  // Tags are compared byte for byte, without trimming, so a tag with a blank around it does not
  // count.
  static const std::set<std::string, std::less<>> tags = {"历史订单额较高", "RFQ有成交", "RFQ高效回复",
                                                          "买家互动能力强"};
  return tags.contains(tag);
}

}  // namespace sellbox::app::rfq
