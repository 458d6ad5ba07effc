// The presentation of the quote history: the report columns and how
// `--columns` picks them, the keyword filter, tag labels, Markdown cells and
// links, and the report file.
#include <fmt/format.h>

#include <algorithm>

#include "app/rfq/lookup.hpp"
#include "app/rfq/reasons.hpp"
#include "output/files.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {

// Makes one value fit for a table cell: text that cleans down to nothing becomes "-", so a row
// never shows an empty cell, and pipes are escaped so that they can't start a new column.
std::string quoteHistoryMarkdownCell(std::string_view text) {
  const std::string cleaned = cleanText(text);
  if (cleaned.empty()) return "-";
  std::string out;
  for (char c : cleaned) {
    // Backslashes are escaped as well, since one sitting before a pipe in the source text would
    // otherwise cancel the pipe's escape: \| comes out as \\\|.
    if (c == '\\') out += "\\\\";
    else if (c == '|') out += "\\|";
    else out += c;
  }
  return out;
}

// Runs the cell escaping first and adds the bracket escapes on top. In the reverse order the
// backslashes added here would themselves be doubled. [A|B] becomes \[A\|B\].
std::string quoteHistoryMarkdownLabel(std::string_view text) {
  std::string out;
  for (char c : quoteHistoryMarkdownCell(text)) {
    if (c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::string normalizeQuoteHistoryDisplayURL(std::string_view link) {
  std::string url = strutil::Trim(link);
  // A scheme-relative link gets https so that it works outside a web page. Other links are only
  // trimmed, and an empty one stays empty.
  if (url.starts_with("//")) url = "https:" + url;
  return url;
}

std::string quoteHistoryMarkdownLink(std::string_view label, std::string_view link) {
  const std::string url = normalizeQuoteHistoryDisplayURL(link);
  // Without a usable URL the label is shown as a plain cell, so brackets need no escaping on this
  // path. With a good URL and an empty label, the link text is "-".
  if (url.empty() || !isValidURL(url)) return quoteHistoryMarkdownCell(label);
  return fmt::format("[{}]({})", quoteHistoryMarkdownLabel(label), url);
}

// Turns raw tags into display labels, keeping their order and any duplicates. Anything but a JSON
// array gives an empty list, which the tags column later renders as "-".
std::vector<std::string> quoteHistoryTagLabels(const Json& tags) {
  std::vector<std::string> labels;
  if (!tags.is_array()) return labels;
  for (const Json& tag : tags) {
    const std::string text = anyString(tag);
    if (strutil::Blank(text)) continue;
    // The comparison is exact and uses the untrimmed text; tags not known here pass through
    // unchanged.
    if (text == "top_quotation") labels.emplace_back("报价置顶");
    else if (text == "auto_quote_quotation") labels.emplace_back("智能托管报价");
    else labels.push_back(text);
  }
  return labels;
}

std::string quoteHistoryTagsText(const std::vector<std::string>& labels) { return strutil::Join(labels, ", "); }

namespace {

using RowText = std::function<std::string(const QuoteHistoryItem&)>;

// Built once, on the first call, and never changed afterwards. The registry and the resolved
// column lists hold pointers into this vector, so it must stay constant.
const std::vector<QuoteHistoryColumn>& historyColumns() {
  static const std::vector<QuoteHistoryColumn> columns = [] {
    // The returned closure copies the member pointer, so it stays valid after this builder lambda
    // has ended.
    const auto cell = [](std::string QuoteHistoryItem::*field) -> RowText {
      return [field](const QuoteHistoryItem& r) { return quoteHistoryMarkdownCell(r.*field); };
    };
    const auto url = [](std::string QuoteHistoryItem::*field) -> RowText {
      return [field](const QuoteHistoryItem& r) {
        return quoteHistoryMarkdownCell(normalizeQuoteHistoryDisplayURL(r.*field));
      };
    };
    using R = QuoteHistoryItem;
    // Each Key must be unique, because the registry is indexed by it. The order here does not set
    // the report's order, which comes from the resolved selection.
    return std::vector<QuoteHistoryColumn>{
        {"rfq_id", "RFQ ID", [](const R& r) { return quoteHistoryMarkdownCell(anyString(r.RfqID)); }},
        {"rfq_title", "RFQ标题", [](const R& r) { return quoteHistoryMarkdownLink(r.RfqTitle, r.RfqURL); }},
        {"rfq_url", "RFQ链接", url(&R::RfqURL)},
        {"rfq_create_time", "RFQ发布时间", cell(&R::RfqCreateTime)},
        {"buyer_name", "买家名称", cell(&R::BuyerName)},
        {"buyer_level", "买家等级", cell(&R::BuyerLevel)},
        {"buyer_country", "买家国家", cell(&R::BuyerCountry)},
        {"quote_id", "报价ID", [](const R& r) { return quoteHistoryMarkdownCell(anyString(r.QuoteID)); }},
        {"quote_title", "报价标题", [](const R& r) { return quoteHistoryMarkdownLink(r.QuoteTitle, r.QuoteURL); }},
        {"quote_url", "报价链接", url(&R::QuoteURL)},
        {"quote_create_time", "报价时间", cell(&R::QuoteCreateTime)},
        {"login_id", "报价账号", cell(&R::LoginID)},
        {"documentary_status", "跟单状态", cell(&R::DocumentaryStatus)},
        {"quotation_tags", "跟单标签",
         [](const R& r) { return quoteHistoryMarkdownCell(quoteHistoryTagsText(r.QuotationTagLabels)); }},
    };
  }();
  return columns;
}

}  // namespace

// Maps each column key and each of its aliases to the same column pointer, so two spellings of one
// column can be recognised by comparing pointers.
const std::map<std::string, const QuoteHistoryColumn*>& quoteHistoryColumnRegistry() {
  static const std::map<std::string, const QuoteHistoryColumn*> registry = [] {
    // Aliases have to be written in normalized form, lower case with underscores, or a lookup will
    // never reach them. "Follow-Status" is looked up as "follow_status".
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> aliases = {
        {"rfq_id", {"rfqid"}},
        {"rfq_title", {"rfq", "rfqtitle"}},
        {"rfq_url", {"rfqurl"}},
        {"rfq_create_time", {"rfqcreatetime"}},
        {"buyer_name", {"buyername"}},
        {"buyer_level", {"buyerlevel"}},
        {"buyer_country", {"buyercountry"}},
        {"quote_id", {"quoteid"}},
        {"quote_title", {"quote", "quotetitle"}},
        {"quote_url", {"quoteurl"}},
        {"quote_create_time", {"quotecreatetime"}},
        {"login_id", {"account", "loginid"}},
        {"documentary_status", {"status", "follow_status", "documentarystatus"}},
        {"quotation_tags", {"tags", "follow_tags", "quotationtags"}},
    };
    std::map<std::string, const QuoteHistoryColumn*> out;
    for (const QuoteHistoryColumn& c : historyColumns()) out[c.Key] = &c;
    for (const auto& [key, names] : aliases) {
      // Keys must be registered before this loop: at() throws if an alias row names a key that has
      // no column. An alias equal to another column's key would replace that entry.
      for (std::string_view name : names) out[std::string(name)] = out.at(std::string(key));
    }
    return out;
  }();
  return registry;
}

std::string normalizeQuoteHistoryColumnKey(std::string_view name) {
  // Trimming comes before the replacements, otherwise outer spaces would turn into underscores. "
  // Quote-Title " gives "quote_title".
  std::string key = strutil::Trim(strutil::LowerUTF8(name));
  std::replace(key.begin(), key.end(), '-', '_');
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

std::expected<std::vector<const QuoteHistoryColumn*>, errors::Error> resolveQuoteHistoryColumns(
    std::string_view text) {
  std::vector<const QuoteHistoryColumn*> chosen;
  const auto& registry = quoteHistoryColumnRegistry();
  // Blank input selects the default columns. The separate ID and URL columns are left out; the two
  // title columns already carry the links.
  if (strutil::Blank(text)) {
    for (const char* key : {"rfq_title", "rfq_create_time", "buyer_name", "buyer_level", "buyer_country", "quote_title",
                            "quote_create_time", "login_id", "documentary_status", "quotation_tags"}) {
      chosen.push_back(registry.at(key));
    }
    return chosen;
  }
  std::vector<std::string> pieces;
  for (const std::string& part : strutil::Split(text, ",")) {
    std::string key = normalizeQuoteHistoryColumnKey(part);
    if (!key.empty()) pieces.push_back(std::move(key));
  }
  // Reached by input such as ",", which is not blank yet names no column. It is an error, not a
  // request for the defaults.
  if (pieces.empty()) {
    return std::unexpected(errors::NewValidation("columns is empty after parsing",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  // Unknown names are collected instead of stopping at the first, so one error lists them all, in
  // sorted order.
  std::vector<std::string> unsupported;
  for (const std::string& piece : pieces) {
    auto it = registry.find(piece);
    if (it == registry.end()) {
      unsupported.push_back(piece);
      continue;
    }
    // Duplicates are dropped by pointer, so "status,rfq,rfq_title" yields two columns. The first
    // mention fixes the position.
    if (std::find(chosen.begin(), chosen.end(), it->second) == chosen.end()) chosen.push_back(it->second);
  }
  if (!unsupported.empty()) {
    std::sort(unsupported.begin(), unsupported.end());
    return std::unexpected(
        errors::NewValidation(fmt::format("unsupported quote history columns: {}", strutil::Join(unsupported, ", ")),
                              {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  return chosen;
}

std::vector<QuoteHistoryItem> filterQuoteHistoryItems(const std::vector<QuoteHistoryItem>& items,
                                                         std::string_view keyword) {
  const std::string wanted = strutil::Trim(strutil::LowerUTF8(keyword));
  // A blank keyword means no filtering, and all items are returned.
  if (wanted.empty()) return items;
  std::vector<QuoteHistoryItem> kept;
  for (const QuoteHistoryItem& item : items) {
    // Both titles are searched as one lower-cased string, so a keyword may match in either, or run
    // across the space that joins them.
    const std::string text =
        strutil::LowerUTF8(cleanText(item.RfqTitle) + " " + cleanText(item.QuoteTitle));
    if (text.find(wanted) != std::string::npos) kept.push_back(item);
  }
  return kept;
}

// Does no filtering itself: the keyword is only printed, and the total counts the items as passed
// in. Column pointers must not be null. With no items, the table still gets its header and
// separator rows.
std::string quoteHistoryReportText(const std::vector<QuoteHistoryItem>& items, std::string_view start,
                                   std::string_view end, std::string_view keyword,
                                   const std::vector<const QuoteHistoryColumn*>& columns) {
  std::string out = "# RFQ 报价历史记录\n\n";
  out += fmt::format("查询周期：{} 至 {}\n", start, end);
  if (!keyword.empty()) out += fmt::format("筛选关键词：{}\n", quoteHistoryMarkdownCell(keyword));
  out += fmt::format("报价总数：{} 条\n\n", items.size());
  out += "| # |";
  for (const QuoteHistoryColumn* c : columns) {
    out += ' ';
    out += c->Title;
    out += " |";
  }
  out += "\n|---|";
  // The separator needs one cell per column plus the one for "#", matching the header. Two columns
  // give |---|---|---|.
  for (std::size_t i = 0; i < columns.size(); ++i) out += "---|";
  out += "\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += fmt::format("| {} |", i + 1);
    for (const QuoteHistoryColumn* c : columns) {
      out += ' ';
      // Rendered text is inserted as it is, so each column's Render has to do its own escaping.
      out += c->Render(items[i]);
      out += " |";
    }
    out += "\n";
  }
  return out;
}

std::expected<void, errors::Error> writeQuoteHistoryReport(std::string_view path,
                                                           const std::vector<QuoteHistoryItem>& items,
                                                           std::string_view start, std::string_view end,
                                                           std::string_view keyword,
                                                           const std::vector<const QuoteHistoryColumn*>& columns) {
  // The mode is octal: the owner may read and write, others may only read. A write error goes back
  // to the caller unchanged.
  return output::WriteFile(path, quoteHistoryReportText(items, start, end, keyword, columns), 0644);
}

}  // namespace sellbox::app::rfq
