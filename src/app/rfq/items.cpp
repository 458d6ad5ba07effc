// Responses into items: finding the item list in any wrapper, the internal
// and off-site item records, buyer signals and filters, de-duplication,
// coverage, degraded calls, quality, selection and the compact item.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <cmath>
#include <filesystem>
#include <set>

#include <date/date.h>

#include "app/rfq/search.hpp"
#include "jsonstrict/json.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::rfq {
namespace {

// The keys are tried in the order given, so the preferred spelling goes first. A key whose text
// form is empty counts as absent, and the result is an empty string when none of them has text.
std::string firstNonEmptyText(const Json& raw, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = anyString(member(raw, key));
    if (!text.empty()) return text;
  }
  return {};
}

// Keeps the value's JSON type, where firstNonEmptyText turns it into text. An empty string or a
// zero is still a value here; a missing key or null moves on to the next spelling.
Json firstNonNull(const Json& raw, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = member(raw, key);
    if (v != nullptr && !v->is_null()) return *v;
  }
  return Json();
}

// Leaves the target key out altogether when there is nothing to store, so readers see an absent
// key and not a null. The first non-null spelling decides: if it holds a blank string the search
// ends there with nothing set.
void setIfPresent(Json& target, std::string_view key, const Json& source, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Json* v = member(source, k);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_string() && strutil::Blank(v->get_ref<const std::string&>())) return;
    target[std::string(key)] = *v;
    return;
  }
}

// Only internal items carry a quote link to check.
void finishChecks(NormalizedItem& item, SearchSource source) {
  Json& r = item.Record;
  const std::string id = anyString(member(r, "rfqId"));
  // A placeholder ID is reported under its own reason, so the invalid-item counts can tell it from
  // an ID that was never sent.
  if (id.empty()) {
    item.Errors.push_back("missing_rfq_id");
  } else if (isPlaceholderRFQID(id)) {
    item.Errors.push_back("placeholder_rfq_id");
  }
  if (anyString(member(r, "rfqName")).empty()) item.Errors.push_back("missing_rfq_name");
  const std::string url = anyString(member(r, "rfqDetailUrl"));
  if (url.empty()) {
    item.Errors.push_back("missing_rfq_detail_url");
  } else if (!isValidURL(url)) {
    item.Errors.push_back("invalid_rfq_detail_url");
  }
  if (source == SearchSource::Internal) {
    const std::string quote = anyString(member(r, "quoteUrl"));
    if (!quote.empty() && !isValidURL(quote)) {
      // The bad link is set to null and the item stays; compactItem leaves null fields out, so the
      // link does not reach the report.
      r["quoteUrl"] = nullptr;
      item.Warnings.push_back("invalid_quote_url_removed");
    }
  }
  if (anyString(member(r, "detail")).empty()) item.Warnings.push_back("missing_detail");
  // Errors hide an item, warnings do not. This has to come after the last push to Errors, and
  // later steps read the flag and do not repeat the checks.
  item.Displayable = item.Errors.empty();
}

// Context values replace record fields of the same name, so a key added to the context must not
// clash with an item field unless it is meant to win.
void overlayContext(Json& record, const Json& context) {
  if (!context.is_object()) return;
  for (auto it = context.begin(); it != context.end(); ++it) record[it.key()] = it.value();
}

// Looks for a list at this level first, then recurses into "data", then into JSON text inside
// "content", then into the remaining wrapper names. A non-empty error means no list was found on
// that path, and callers use it to decide whether to try the next one.
ParsedResponse findItems(const Json& object, int depth) {
  ParsedResponse out;
  // Bounds the recursion: the top object is depth 0, so eight levels of wrapping are still opened
  // and a ninth is refused.
  if (depth > 8) {
    out.error = "max_unwrap_depth";
    return out;
  }
  for (std::string_view key : {"items", "rfqs", "rfqList", "rfq_list", "list"}) {
    const Json* v = member(object, key);
    if (v != nullptr && v->is_array()) {
      for (const Json& e : *v) {
        // Elements that are not objects are dropped here, so the code that normalizes items can
        // rely on getting objects.
        if (e.is_object()) out.items.push_back(e);
      }
      // The container's paging fields.
      ResponseMeta& m = out.meta;
      m.TotalCount = anyInt(member(object, "totalCount"));
      // Zero stands for "not given", so the second spelling is tried both when the first is
      // missing and when it is zero.
      if (m.TotalCount == 0) m.TotalCount = anyInt(member(object, "total"));
      m.CurrentPage = anyInt(member(object, "currentPage"));
      if (m.CurrentPage == 0) m.CurrentPage = anyInt(member(object, "pageNum"));
      // A page count sent by the service wins. It is computed only when absent, and HasTotalPage
      // stays unset when neither way works, so a reader can tell an unknown count from zero.
      if (auto [tp, found] = optionalInt(object, "totalPage"); found) {
        m.TotalPage = tp;
        m.HasTotalPage = true;
      } else if (auto [size, has] = optionalInt(object, "pageSize"); has && size > 0 && m.TotalCount > 0) {
        // Rounds up so a partly filled last page counts: 45 items at 20 a page give (45 + 19) / 20
        // = 3, and 40 items give 59 / 20 = 2.
        m.TotalPage = (m.TotalCount + size - 1) / size;
        m.HasTotalPage = true;
      }
      return out;
    }
  }
  if (const Json* data = member(object, "data"); data != nullptr && data->is_object()) {
    ParsedResponse inner = findItems(*data, depth + 1);
    // A "data" object without a list is not final: the search falls through to the other wrappers
    // of this same object.
    if (inner.error.empty()) return inner;
  }
  if (const Json* content = member(object, "content"); content != nullptr && content->is_array()) {
    for (const Json& e : *content) {
      if (!e.is_object() || member(e, "type") == nullptr || *member(e, "type") != "text") continue;
      const Json* text = member(e, "text");
      if (text == nullptr || !text->is_string()) continue;
      auto decoded = jsonstrict::Decode(text->get_ref<const std::string&>());
      // Text that is not JSON, or that decodes to a string, number or array, is skipped and the
      // next block is tried. A literal null is accepted and treated as an empty object, which then
      // fails as having no list.
      if (!decoded || !(decoded->is_object() || decoded->is_null())) continue;
      // The first block that decodes decides the result, error included. Later blocks and the
      // wrapper names below are not tried after it.
      return findItems(decoded->is_null() ? Json::object() : *decoded, depth + 1);
    }
  }
  for (std::string_view key : {"result", "payload", "value", "response", "body"}) {
    const Json* v = member(object, key);
    if (v == nullptr || !v->is_object()) continue;
    ParsedResponse inner = findItems(*v, depth + 1);
    if (inner.error.empty()) return inner;
  }
  // Errors from the nested searches through "data" and the wrapper names are dropped in favour of
  // this one, so a depth error met there is reported as missing items.
  out.error = "missing_items";
  return out;
}

// Fills only what is still unset, so the object passed first has priority when it is called
// several times on the same meta. "success" must be a real boolean; a string "true" is ignored.
void extractStatusMeta(const Json& object, ResponseMeta& m) {
  if (!m.HasSuccess) {
    if (const Json* s = member(object, "success"); s != nullptr && s->is_boolean()) {
      m.HasSuccess = true;
      m.Success = s->get<bool>();
    }
  }
  if (m.ErrorCode.empty()) m.ErrorCode = firstNonEmptyText(object, {"errorCode", "msgCode"});
  if (m.ErrorMsg.empty()) m.ErrorMsg = firstNonEmptyText(object, {"errorMsg", "errorMessage", "msgInfo"});
}

}  // namespace

// Combines two independent passes, one for status and one for items and paging. The three outcomes
// are an error, items with meta, or a meta that reports failure with no error set.
ParsedResponse parseResponse(const Json* response) {
  ParsedResponse out;
  if (response == nullptr || response->is_null()) {
    out.error = "nil_response";
    return out;
  }
  if (!response->is_object()) {
    out.error = "invalid_response_type";
    return out;
  }
  ResponseMeta status;
  // The inner object is read before the outer one and therefore wins: success false inside "data"
  // stands even if the envelope says true. Swapping the two lines would reverse that.
  if (const Json* data = member(*response, "data"); data != nullptr && data->is_object()) extractStatusMeta(*data, status);
  extractStatusMeta(*response, status);
  ParsedResponse found = findItems(*response, 0);
  if (!found.error.empty()) {
    out.meta = status;
    // A response that says success is false is expected to have no list, so the missing list is
    // not reported as a parse error and the caller reads the failure from the meta. Without that
    // explicit false, a missing list is an error.
    if (!status.HasSuccess || status.Success) out.error = found.error;
    return out;
  }
  out.items = std::move(found.items);
  out.meta = found.meta;
  // findItems fills only the paging fields, and the assignment above replaced the whole meta, so
  // the status fields are put in afterwards one by one.
  out.meta.HasSuccess = status.HasSuccess;
  out.meta.Success = status.Success;
  out.meta.ErrorCode = status.ErrorCode;
  out.meta.ErrorMsg = status.ErrorMsg;
  return out;
}

// --- buyer signals -----------------------------------------------------------------

std::optional<std::int64_t> finiteInteger(const Json& v) {
  // Unsigned values are tested first because is_number_integer is also true for them. Values of
  // 2^63 and above have no signed 64-bit form and are refused, where a plain conversion would turn
  // them negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u >= (std::uint64_t{1} << 63)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bounds differ on purpose: -2^63 fits in the signed type and is accepted, while 2^63 is
    // one past its maximum and is refused. The test must come before the cast, which is undefined
    // out of range. 12.0 gives 12; 12.5 gives nothing.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  std::string text;
  if (v.is_string()) {
    text = strutil::Trim(v.get_ref<const std::string&>());
  } else if (jsonstrict::IsNumberLiteral(v)) {
    text = jsonstrict::NumberText(v);
  } else {
    return std::nullopt;
  }
  // Text has to be written as a plain integer: the string "12.0" or "1e3" is refused, although a
  // JSON float 12.0 was accepted above.
  if (text.empty() || text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::string_view t = text;
  // from_chars takes a leading minus but not a leading plus, so the plus is removed first.
  if (t.front() == '+') t.remove_prefix(1);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The parse must use up the whole text, so "12abc" is refused, and a value too large for 64 bits
  // comes back as an error code.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

// Duplicates are compared after cleaning and trimming, and the first occurrence keeps its place,
// so the input order is preserved. Anything but an array gives an empty list.
std::vector<std::string> normalizeStringArray(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& e : value) {
    std::string text = strutil::Trim(cleanText(anyString(e)));
    if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Splits on commas, drops empty and repeated parts, and joins the rest with one separator style:
// "Retail,,Retail,Wholesale" becomes "Retail, Wholesale". Case is kept, so parts that differ only
// in case both stay.
std::string normalizeBusinessType(const Json& value) {
  const std::string cleaned = cleanText(anyString(value));
  std::vector<std::string> parts;
  for (const std::string& part : strutil::Split(cleaned, ",")) {
    std::string p = strutil::Trim(part);
    if (p.empty() || std::find(parts.begin(), parts.end(), p) != parts.end()) continue;
    parts.push_back(std::move(p));
  }
  return strutil::Join(parts, ", ");
}

// Signals that are missing or unusable are left out and not set to null or zero. The result can
// therefore be an empty object, and evaluateBuyerFilters can tell a missing count from a count of
// 0.
Json normalizeBuyerSignals(const Json& raw) {
  Json signals = Json::object();
  if (const Json* info = member(raw, "buyerBehaviorInfo"); info != nullptr && info->is_object()) {
    for (const auto& [field, camel] : buyerFilterFields()) {
      // The camel-case spelling is preferred. A value that is no integer does not end the search:
      // the other spelling still gets its turn.
      for (const std::string& key : {camel, field}) {
        const Json* v = member(*info, key);
        if (v == nullptr) continue;
        if (auto n = finiteInteger(*v)) {
          signals[field] = *n;
          break;
        }
      }
    }
  }
  auto list = [&](const Json* v, const char* key) {
    if (v == nullptr) return;
    auto values = normalizeStringArray(*v);
    // An empty list is not stored, so a list key that is present has at least one usable entry.
    if (!values.empty()) signals[key] = values;
  };
  list(member(raw, "searchKeywords"), "search_keywords");
  list(member(raw, "inquiryProducts"), "inquiry_products");
  if (const Json* purchase = member(raw, "purchaseInfo"); purchase != nullptr && purchase->is_object()) {
    if (const Json* bt = member(*purchase, "businessType")) {
      std::string text = normalizeBusinessType(*bt);
      if (!text.empty()) signals["business_type"] = text;
    }
    list(member(*purchase, "frequentPurchaseCategories"), "frequent_purchase_categories");
  }
  return signals;
}

// Filters are joined by AND, and no filters means a pass. Each filter is evaluated even after one
// has failed, because the diagnostics table counts results per filter.
std::pair<bool, std::vector<BuyerFilterEvaluation>> evaluateBuyerFilters(const Json& record,
                                                                               const std::vector<BuyerFilter>& filters) {
  std::vector<BuyerFilterEvaluation> evals;
  if (filters.empty()) return {true, evals};
  const Json* signals = member(record, "buyer_signals");
  bool passes = true;
  for (const BuyerFilter& f : filters) {
    BuyerFilterEvaluation e{f.Field, f.Op};
    const auto target = finiteInteger(f.Value);
    const Json* raw = signals != nullptr && signals->is_object() ? member(*signals, f.Field) : nullptr;
    const auto actual = raw != nullptr ? finiteInteger(*raw) : std::nullopt;
    // A buyer with no usable count for the field is marked missing and left unmatched, so a filter
    // such as "lt 5" does not let unknown buyers through.
    if (!actual) {
      e.Missing = true;
    } else if (target) {
      if (f.Op == "eq") e.Matched = *actual == *target;
      if (f.Op == "gt") e.Matched = *actual > *target;
      if (f.Op == "gte") e.Matched = *actual >= *target;
      if (f.Op == "lt") e.Matched = *actual < *target;
      if (f.Op == "lte") e.Matched = *actual <= *target;
    }
    passes = passes && e.Matched;
    evals.push_back(std::move(e));
  }
  return {passes, evals};
}

namespace {

// "truncated" covers both kinds of loss, entries cut off the end and entries shortened. "overlong"
// counts long entries over the whole input, including ones that were not kept.
struct CompactList {
  std::vector<std::string> kept;
  bool truncated = false;
  std::int64_t overlong = 0;
};

// Limits both the number of entries and the length of each. A maxCount of 0 means no limit on the
// number: 7 entries with maxCount 5 keep the first 5, and with 0 keep all 7.
CompactList compactStringList(const std::vector<std::string>& list, std::size_t maxCount, std::size_t maxLen) {
  CompactList out;
  if (list.empty()) return out;
  for (const std::string& s : list) out.overlong += strutil::RuneCount(s) > maxLen ? 1 : 0;
  const std::size_t keep = maxCount == 0 || maxCount >= list.size() ? list.size() : maxCount;
  out.truncated = keep < list.size();
  for (std::size_t i = 0; i < keep; ++i) {
    // Length is measured and cut in runes, not bytes, so a multi-byte character is not split in
    // the middle.
    if (strutil::RuneCount(list[i]) > maxLen) {
      out.kept.push_back(strutil::RunePrefix(list[i], maxLen));
      out.truncated = true;
    } else {
      out.kept.push_back(list[i]);
    }
  }
  return out;
}

}  // namespace

// Returns the short form of the signals together with one diagnostic for each list that lost
// something. The counts themselves are not copied; they survive only as the "active" mark.
std::pair<Json, std::vector<BuyerSignalTruncation>> compactBuyerSignalsWithDiagnostics(const Json& signals) {
  Json compact = Json::object();
  std::vector<BuyerSignalTruncation> diags;
  if (!signals.is_object()) return {compact, diags};
  bool active = false;
  for (const auto& [field, camel] : buyerFilterFields()) {
    const Json* v = member(signals, field);
    if (v == nullptr) continue;
    // One count above 15 is enough and the limit is exclusive: 15 does not make the buyer active,
    // 16 does.
    if (auto n = finiteInteger(*v); n && *n > 15) active = true;
  }
  if (active) compact["active"] = true;
  bool intent = false;
  const std::array<std::tuple<const char*, const char*, std::size_t>, 3> lists = {
      {{"inquiry_products", "inq", 5}, {"search_keywords", "kw", 3}, {"frequent_purchase_categories", "cats", 3}}};
  // Each row gives the stored field, its short key and how many entries are kept; all three lists
  // share the limit of 60 runes an entry.
  for (const auto& [field, shortKey, max] : lists) {
    const Json* v = member(signals, field);
    if (v == nullptr) continue;
    const auto values = normalizeStringArray(*v);
    if (!values.empty()) intent = true;
    CompactList c = compactStringList(values, max, 60);
    if (!c.kept.empty()) compact[shortKey] = c.kept;
    if (c.truncated) {
      // The original size is taken after cleaning and removing duplicates, so 9 raw entries with 2
      // repeats are reported as 7 original and, with a limit of 5, 5 kept.
      diags.push_back({field, static_cast<std::int64_t>(values.size()), static_cast<std::int64_t>(c.kept.size()),
                       c.overlong});
    }
  }
  if (intent) compact["intent"] = true;
  std::sort(diags.begin(), diags.end(), [](const auto& a, const auto& b) { return a.Field < b.Field; });
  return {compact, diags};
}

// Runs the same compaction as compactItem and keeps just its diagnostics, so the totals match what
// the report leaves out. Sums are per field over the given items, and the map returns them ordered
// by field name.
std::vector<BuyerSignalTruncation> collectBuyerSignalTruncations(const std::vector<NormalizedItem>& items) {
  std::map<std::string, BuyerSignalTruncation> sums;
  for (const NormalizedItem& item : items) {
    const Json* signals = member(item.Record, "buyer_signals");
    if (signals == nullptr || !signals->is_object()) continue;
    for (const BuyerSignalTruncation& d : compactBuyerSignalsWithDiagnostics(*signals).second) {
      BuyerSignalTruncation& s = sums[d.Field];
      s.Field = d.Field;
      s.Original += d.Original;
      s.Kept += d.Kept;
      s.Overlong += d.Overlong;
    }
  }
  std::vector<BuyerSignalTruncation> out;
  for (auto& [field, d] : sums) out.push_back(d);
  return out;
}

// --- item records ------------------------------------------------------------------

NormalizedItem normalizeItem(const Json& raw, const Json& context) {
  NormalizedItem item;
  Json& r = item.Record = Json::object();
  // These five fields become text whatever type was sent, and an empty string means missing.
  // finishChecks and dedupKey depend on the names set here, not on the raw spellings.
  r["rfqId"] = firstNonEmptyText(raw, {"rfqId", "rfq_id", "id"});
  r["rfqName"] = firstNonEmptyText(raw, {"rfqName", "rfq_name", "name", "title"});
  r["rfqDetailUrl"] = firstNonEmptyText(raw, {"rfqDetailUrl", "rfq_detail_url", "detailUrl"});
  r["quoteUrl"] = firstNonEmptyText(raw, {"quoteUrl", "quote_url"});
  r["detail"] = firstNonEmptyText(raw, {"detail", "description", "desc"});
  for (const char* key : {"categoryId", "categoryName", "countryCode", "countryName", "quantity", "quantityUnit",
                          "gmtCreate", "gmtCreateText", "rfqType", "remainingQuota", "quotedCount", "attachments",
                          "buyerName", "buyerTags", "lastVisitTime"}) {
    const Json* v = member(raw, key);
    // Copied with the type they arrived in. An absent field is stored as null so that the record
    // has the same keys for each item.
    r[key] = v != nullptr ? *v : Json();
  }
  Json signals = normalizeBuyerSignals(raw);
  if (!signals.empty()) r["buyer_signals"] = std::move(signals);
  // selectItems compares against this exact value to tell internal items from off-site ones, so
  // the two places must change together.
  r["source_platform"] = "VELTRIX";
  overlayContext(r, context);
  // Comes after the overlay so that the checks see the final record.
  finishChecks(item, SearchSource::Internal);
  return item;
}

// Ages are rounded down: 5 hours 50 minutes shows as 5 hours and 47 hours shows as 1 day. From
// seven days on it gives the UTC calendar date. The current time is passed in, so one run can use
// the same moment throughout.
std::string externalRelativeTime(std::int64_t millis, std::chrono::system_clock::time_point now) {
  if (millis <= 0) return {};
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
  const auto d = now - t;
  // A time in the future gives a negative age and lands here too, so clock differences do not
  // produce negative hours.
  if (d < std::chrono::hours(1)) return "刚刚";
  if (d < std::chrono::hours(24)) return fmt::format("{}小时前", std::chrono::duration_cast<std::chrono::hours>(d).count());
  if (d < std::chrono::hours(24 * 7)) {
    return fmt::format("{}天前", std::chrono::duration_cast<std::chrono::hours>(d).count() / 24);
  }
  return date::format("%Y-%m-%d", date::floor<date::days>(t));
}

namespace {

// Fixed-width digits at `pos`; -1 when any is not a digit.
int digitsAt(std::string_view t, std::size_t pos, std::size_t n) {
  // A field that would run past the end gives -1 as well, so callers can test the sign without
  // checking the length first.
  if (pos + n > t.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = t[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The five date forms of off-site posting times, UTC unless an offset says
// otherwise; a fraction of a second is accepted after the seconds.
std::optional<std::int64_t> parseDateForms(std::string_view t) {
  // The shortest form has ten characters, and this check is what makes the fixed indexes 4 and 7
  // below valid.
  if (t.size() < 10) return std::nullopt;
  const char sep = t[4];
  if ((sep != '-' && sep != '/') || t[7] != sep) return std::nullopt;
  const int y = digitsAt(t, 0, 4), mo = digitsAt(t, 5, 2), d = digitsAt(t, 8, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  // Catches days that pass the range test above but do not exist in that month, such as day 30 of
  // February.
  if (!ymd.ok()) return std::nullopt;
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(date::sys_days{ymd}.time_since_epoch()).count();
  if (t.size() == 10) return ms;
  // A time is accepted only after a dash-separated date. The length is tested before index 13 and
  // 16 are read, so the order of these conditions matters.
  if (sep != '-' || (t[10] != ' ' && t[10] != 'T') || t.size() < 19 || t[13] != ':' || t[16] != ':') return std::nullopt;
  const int h = digitsAt(t, 11, 2), mi = digitsAt(t, 14, 2), se = digitsAt(t, 17, 2);
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60) return std::nullopt;
  ms += ((h * 60 + mi) * 60 + se) * 1000LL;
  std::size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    std::size_t end = pos + 1;
    std::int64_t frac = 0;
    int places = 0;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') {
      // Three digits make milliseconds. Further digits are read past but dropped, and fewer are
      // padded below: ".5" becomes 500 and ".123456" becomes 123.
      if (places < 3) {
        frac = frac * 10 + (t[end] - '0');
        ++places;
      }
      ++end;
    }
    // A dot with no digit after it is refused.
    if (end == pos + 1) return std::nullopt;
    while (places < 3) {
      frac *= 10;
      ++places;
    }
    ms += frac;
    pos = end;
  }
  if (pos == t.size()) return ms;
  // A zone suffix is valid only with the "T" separator; the form with a space must end after the
  // seconds or the fraction.
  if (t[10] != 'T') return std::nullopt;
  if (t[pos] == 'Z' && pos + 1 == t.size()) return ms;
  if ((t[pos] == '+' || t[pos] == '-') && pos + 6 == t.size() && t[pos + 3] == ':') {
    const int oh = digitsAt(t, pos + 1, 2), om = digitsAt(t, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    const std::int64_t offset = (oh * 60 + om) * 60000LL;
    // A positive offset means local time is ahead of UTC, so it is subtracted: 08:00 at +08:00 is
    // 00:00 UTC.
    return t[pos] == '+' ? ms - offset : ms + offset;
  }
  return std::nullopt;
}

}  // namespace

// Accepts epoch numbers and the written date forms. The flag says whether the text was understood,
// and callers may read the milliseconds only when it is true.
std::pair<std::optional<std::int64_t>, bool> externalParseDayMillis(std::string_view raw) {
  const std::string text = strutil::Trim(raw);
  if (text.empty()) return {std::nullopt, false};
  // A run of digits shorter than ten goes on to parseDateForms, which refuses anything under ten
  // characters.
  if (text.size() >= 10 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Exactly ten digits are taken as seconds and scaled, so 1700000000 becomes 1700000000000; a
    // longer run is taken as milliseconds already. Zero and values that overflow 64 bits are
    // refused.
    if (ec == std::errc() && v > 0) return {text.size() == 10 ? v * 1000 : v, true};
    return {std::nullopt, false};
  }
  auto ms = parseDateForms(text);
  if (ms) return {ms, true};
  return {std::nullopt, false};
}

// Maps the off-site spellings onto the record keys that normalizeItem uses, so de-duplication,
// selection and compactItem handle both kinds of item with the same code.
NormalizedItem normalizeExternalItem(const Json& raw, const Json& context, std::chrono::system_clock::time_point now) {
  NormalizedItem item;
  Json& r = item.Record = Json::object();
  r["rfqId"] = firstNonEmptyText(raw, {"rfqId", "rfq_id", "id"});
  r["rfqName"] = firstNonEmptyText(raw, {"rfqTitle", "rfq_title", "title", "rfqName"});
  r["detail"] = firstNonEmptyText(raw, {"rfqDescription", "rfq_description", "description", "detail"});
  r["rfqDetailUrl"] = firstNonEmptyText(raw, {"originalRfqLink", "original_rfq_link", "rfqUrl", "rfqDetailUrl"});
  r["quoteUrl"] = "";
  const Json* category = member(raw, "categoryName");
  r["categoryName"] = category != nullptr ? *category : Json();
  r["countryName"] = firstNonNull(raw, {"buyerCountry", "buyer_country", "countryName"});
  r["quantity"] = firstNonNull(raw, {"quantity"});
  r["quantityUnit"] = firstNonNull(raw, {"quantityUnit", "quantity_unit"});
  r["remainingQuota"] = firstNonNull(raw, {"availableSeats", "available_seats"});
  r["quotedCount"] = firstNonNull(raw, {"quoteCount", "quote_count"});
  r["buyerName"] = firstNonNull(raw, {"buyerName", "buyer_name"});
  r["rfqType"] = "";
  // The source gives only a yes or no, so one entry of type FILE stands in for the list. Otherwise
  // the key stays absent, and resultItemPassesAttachmentFallback relies on that absence.
  if (anyBool(firstNonNull(raw, {"attachmentAvailable", "attachment_available"}))) {
    r["attachments"] = Json::array({Json{{"type", "FILE"}}});
  }
  bool unparsable = false;
  if (std::string post = firstNonEmptyText(raw, {"postTime", "post_time"}); !post.empty()) {
    auto [ms, ok] = externalParseDayMillis(post);
    if (ok) {
      r["gmtCreate"] = *ms;
      r["gmtCreateText"] = externalRelativeTime(*ms, now);
    } else {
      // The text that could not be read is kept for display, and gmtCreate is left unset so no
      // made-up time enters the record.
      r["gmtCreateText"] = post;
      unparsable = true;
    }
  }
  std::string platform = strutil::Upper(firstNonEmptyText(raw, {"sourcePlatform", "source_platform"}));
  r["source_platform"] = platform.empty() ? std::string("MIC") : platform;
  // These optional fields appear in the record only when the source sent a usable value, unlike
  // the fields above, which may hold null.
  setIfPresent(r, "budget_min", raw, {"budgetMin", "budget_min"});
  setIfPresent(r, "budget_max", raw, {"budgetMax", "budget_max"});
  setIfPresent(r, "currency", raw, {"currency"});
  setIfPresent(r, "buyer_verified", raw, {"buyerVerified", "buyer_verified"});
  setIfPresent(r, "trade_terms", raw, {"tradeTerms", "trade_terms"});
  setIfPresent(r, "payment_terms", raw, {"paymentTerms", "payment_terms"});
  setIfPresent(r, "destination_port", raw, {"destinationPort", "destination_port"});
  setIfPresent(r, "expired_time", raw, {"expiredTime", "expired_time"});
  setIfPresent(r, "original_language", raw, {"originalLanguage", "original_language"});
  setIfPresent(r, "rfq_status", raw, {"rfqStatus", "rfq_status"});
  overlayContext(r, context);
  if (unparsable) item.Warnings.push_back("unparsable_post_time");
  finishChecks(item, SearchSource::External);
  return item;
}

// Items with an ID are the same when the ID is the same, whatever else differs. The "id:" and
// "hash:" prefixes keep the two kinds of key from colliding.
std::string dedupKey(const Json& record) {
  const std::string id = anyString(member(record, "rfqId"));
  if (!id.empty()) return "id:" + id;
  std::string text;
  for (const char* key : {"rfqName", "countryCode", "quantity", "gmtCreateText", "detail"}) {
    // Each value is written with its field name and an end mark, so text moving from one field to
    // the next changes the hash. Changing the fields or their order changes which items count as
    // repeats.
    text += fmt::format("{}={};", key, textForm(member(record, key)));
  }
  return "hash:" + strutil::SHA256Hex(text).substr(0, 16);
}

namespace {

// What each item inherits from the call that found it. The match level is added only when the call
// has one, so it does not show up as an empty field.
Json contextOf(const CallResult& r) {
  Json context = Json::object();
  context["source_call_id"] = r.CallID;
  context["dimension"] = r.Dimension;
  if (!r.MatchLevel.empty()) context["match_level"] = r.MatchLevel;
  return context;
}


// Items that cannot be displayed are counted but still kept, and later steps test Displayable. One
// item can add to several reasons: with neither ID nor name it raises InvalidCount by 1 and two
// reasons by 1 each.
void keep(std::vector<NormalizedItem>& kept, Validation& v, NormalizedItem item) {
  if (!item.Displayable) {
    ++v.InvalidCount;
    for (const std::string& e : item.Errors) ++v.InvalidReasons[e];
  }
  kept.push_back(std::move(item));
}

}  // namespace

// Adds one evaluation to the row for its call, field and operator. Evaluated equals Matched plus
// Filtered, while Missing is counted on top of those two and is not a third share.
void BuyerFilterTable::record(const std::string& callID, const BuyerFilterEvaluation& e) {
  auto& d = entries[{callID, e.Field, e.Op}];
  d.CallID = callID;
  d.Field = e.Field;
  d.Op = e.Op;
  ++d.Evaluated;
  if (e.Matched) {
    ++d.Matched;
  } else {
    ++d.Filtered;
  }
  if (e.Missing) ++d.Missing;
}

// Merges a row that already holds sums, where record adds a single evaluation. Both use the same
// key, so the two can feed one table.
void BuyerFilterTable::add(const BuyerFilterDiagnostic& d) {
  auto& e = entries[{d.CallID, d.Field, d.Op}];
  e.CallID = d.CallID;
  e.Field = d.Field;
  e.Op = d.Op;
  e.Evaluated += d.Evaluated;
  e.Matched += d.Matched;
  e.Missing += d.Missing;
  e.Filtered += d.Filtered;
}

void BuyerFilterTable::result(Validation& v) const {
  // With no filter evaluated the validation is left untouched, so no totals are set, which differs
  // from totals of zero.
  if (entries.empty()) return;
  BuyerFilterCounts t;
  for (const auto& [key, d] : entries) {
    v.BuyerFilters.push_back(d);
    t.Evaluated += d.Evaluated;
    t.Matched += d.Matched;
    t.Missing += d.Missing;
    t.Filtered += d.Filtered;
  }
  v.BuyerFilterTotals = t;
}

namespace {

// The items of the calls that answered, normalized by `normalize`: one `admit`
// turns away (counting it) is dropped, and so is a repeat of a kept one.
template <typename Normalize, typename Admit>
std::pair<std::vector<NormalizedItem>, Validation> keepAnsweredItems(const std::vector<CallResult>& results,
                                                                      Normalize normalize, Admit admit) {
  std::vector<NormalizedItem> kept;
  Validation v;
  std::set<std::string> seen;
  for (const CallResult& r : results) {
    // A call that did not answer adds neither items nor counts. RawItemCount is taken before
    // filtering and de-duplication.
    if (r.Status != "ok") continue;
    v.RawItemCount += static_cast<std::int64_t>(r.Items.size());
    const Json context = contextOf(r);
    for (const Json& raw : r.Items) {
      NormalizedItem item = normalize(raw, context);
      // Admission comes before de-duplication so that a rejected item does not claim its key: a
      // copy from another call with different filters can still be kept.
      if (!admit(r, item, v)) continue;
      // The first copy wins, so the order of the results decides which call an item is credited
      // to.
      if (!seen.insert(dedupKey(item.Record)).second) {
        ++v.DuplicateCount;
        continue;
      }
      keep(kept, v, std::move(item));
    }
  }
  for (const NormalizedItem& i : kept) v.DisplayableCount += i.Displayable ? 1 : 0;
  return {std::move(kept), v};
}

}  // namespace

std::pair<std::vector<NormalizedItem>, Validation> normalize(const std::vector<CallResult>& results,
                                                                      const std::vector<CallSpec>& calls) {
  // Filled through the reference captured by the second lambda while items are being admitted, so
  // its result can be written only after keepAnsweredItems has returned.
  BuyerFilterTable table;
  auto [kept, v] = keepAnsweredItems(
      results, [](const Json& raw, const Json& context) { return normalizeItem(raw, context); },
      [&](const CallResult& r, const NormalizedItem& item, Validation& counts) {
        auto [passes, evals] = evaluateBuyerFilters(item.Record, r.BuyerFilters);
        for (const auto& e : evals) table.record(r.CallID, e);
        // Counted once per item, however many filters failed; the count per filter is in the
        // table.
        if (!passes) ++counts.FilteredByBuyer;
        return passes;
      });
  table.result(v);
  // Read from the planned calls and not from the kept items, so a relaxed call sets it even if it
  // brought nothing.
  for (const CallSpec& c : calls) {
    if (c.MatchLevel == "relaxed" || c.MatchLevel == "related") v.HasRelaxedResult = true;
  }
  // A structured binding is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return {std::move(kept), v};
}

std::pair<std::vector<NormalizedItem>, Validation> normalizeExternal(const std::vector<CallResult>& results,
                                                                              std::chrono::system_clock::time_point now) {
  // No buyer filters apply here; the only admission test is the attachment condition that a
  // degraded call could not send.
  return keepAnsweredItems(
      results, [now](const Json& raw, const Json& context) { return normalizeExternalItem(raw, context, now); },
      [](const CallResult& r, const NormalizedItem& item, Validation& counts) {
        const bool passes = resultItemPassesAttachmentFallback(item.Record, r);
        if (!passes) ++counts.FilteredByQuality;
        return passes;
      });
}

// Maps the ID of a page back to its call: "c1_p2" becomes "c1". An ID that is itself in the spec
// is returned whole, so a call named "top_p3" is not cut. What follows "_p" is not checked, so the
// caller must pass the spec IDs for that protection to work.
std::string baseCallID(std::string_view id, const std::vector<std::string>& specIDs) {
  if (std::find(specIDs.begin(), specIDs.end(), id) != specIDs.end()) return std::string(id);
  const std::size_t cut = id.rfind("_p");
  if (cut != std::string_view::npos && cut > 0) return std::string(id.substr(0, cut));
  return std::string(id);
}

// Folds the results of all pages into their call and then sorts calls into complete and
// incomplete. A spec without calls gives no coverage at all, not an empty one.
std::optional<Coverage> buildCoverage(const Spec& spec, const std::vector<CallResult>& results) {
  std::vector<const CallSpec*> calls;
  for (const auto& c : spec.Calls) calls.push_back(&c);
  for (const auto& c : spec.ExternalCalls) calls.push_back(&c);
  if (calls.empty()) return std::nullopt;
  struct Acc {
    std::string dimension, reason;
    std::int64_t items = 0, failed = 0;
    bool dispatched = false;
  };
  std::vector<std::string> ids;
  std::map<std::string, Acc> accs;
  for (const CallSpec* c : calls) {
    ids.push_back(c->CallID);
    // For a repeated call ID the first dimension is kept.
    if (!accs.contains(c->CallID)) accs[c->CallID].dimension = c->Dimension;
  }
  for (const CallResult& r : results) {
    std::string base = baseCallID(r.CallID, ids);
    auto it = accs.find(base);
    if (it == accs.end()) continue;
    it->second.dispatched = true;
    // A code that means "no results" is an answer, not a failure, so the call can still count as
    // complete with no items.
    if (r.Status != "ok" && !isEmptyResultCode(r.Reason)) {
      ++it->second.failed;
      if (it->second.reason.empty()) it->second.reason = r.Reason;
    } else {
      it->second.items += r.ItemCount;
    }
  }
  Coverage cov;
  std::set<std::string> emitted;
  for (const CallSpec* c : calls) {
    // Calls come out in spec order, internal before off-site, and a repeated ID is listed once.
    if (!emitted.insert(c->CallID).second) continue;
    const Acc& a = accs[c->CallID];
    if (!a.dispatched) {
      cov.Incomplete.push_back({c->CallID, a.dimension, "not_dispatched", 0, 0});
    } else if (a.failed > 0) {
      // One failed page makes the whole call incomplete, but the items of the other pages are
      // still reported: pages with 20, 20 and a failure give 1 failed and 40 items, with the first
      // failure's reason.
      cov.Incomplete.push_back({c->CallID, a.dimension, a.reason, a.failed, a.items});
    } else {
      cov.Complete.push_back({c->CallID, a.dimension, "", 0, a.items});
    }
  }
  return cov;
}

std::vector<DegradedCall> collectDegraded(const Spec& spec, const std::vector<CallResult>& results) {
  std::vector<std::string> ids;
  for (const auto& c : spec.Calls) ids.push_back(c.CallID);
  std::vector<DegradedCall> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const CallResult& r : results) {
    if (r.FallbackType.empty()) continue;
    std::string base = baseCallID(r.CallID, ids);
    // Pages of one call that degraded in the same way give one entry, holding the dropped
    // parameters of the first such page. A different fallback type on the same call gets its own
    // entry.
    if (!seen.insert({base, r.FallbackType}).second) continue;
    out.push_back({base, r.FallbackType, r.DroppedParams, r.Params, degradationDisclosureRequired(r.FallbackType)});
  }
  return out;
}

// --- quality and selection -----------------------------------------------------------

void markQuantitySuspect(Json& record) {
  const std::string unit = strutil::Lower(anyString(member(record, "quantityUnit")));
  // The item is only marked, not dropped; compactItem passes the note on to the report. A quantity
  // of zero or one that is missing is not marked.
  if (anyInt(member(record, "quantity")) != 0 && (unit == "acre" || unit == "acres" || unit == "acre/acres")) {
    record["quality_note"] = "quantity_suspect";
  }
}

// All conditions must hold together: the COPPER type, no attachment list with entries, less than
// 50 runes of cleaned detail, and no high-quality buyer tag. One good sign is enough to keep the
// item, and other types are not judged.
bool isLowQuality(const Json& record) {
  if (strutil::Upper(anyString(member(record, "rfqType"))) != "COPPER") return false;
  const Json* att = member(record, "attachments");
  if (att != nullptr && att->is_array() && !att->empty()) return false;
  if (strutil::RuneCount(cleanText(anyString(member(record, "detail")))) >= 50) return false;
  if (const Json* tags = member(record, "buyerTags"); tags != nullptr && tags->is_array()) {
    for (const Json& t : *tags) {
      if (isHighQualityBuyerTag(anyString(t))) return false;
    }
  }
  return true;
}

// Removes only displayable items of low quality. Those that are not displayable stay in the list,
// as their errors were already counted.
void applyQualityFilter(std::vector<NormalizedItem>& items, Validation& v) {
  std::vector<NormalizedItem> kept;
  std::int64_t dropped = 0;
  std::int64_t displayable = 0;
  for (auto& item : items) {
    if (item.Displayable && isLowQuality(item.Record)) {
      ++dropped;
      continue;
    }
    displayable += item.Displayable ? 1 : 0;
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
  // Both counts are assigned and not added, so they replace the values that Validation held
  // before.
  v.FilteredByQuality = dropped;
  v.DisplayableCount = displayable;
}

// Uses the same test as applyQualityFilter but changes nothing, so it tells how many items would
// be left if the filter were applied.
std::int64_t countItemsTowardTarget(const std::vector<NormalizedItem>& items, bool qualityFilter) {
  std::int64_t n = 0;
  for (const auto& item : items) {
    if (item.Displayable && !(qualityFilter && isLowQuality(item.Record))) ++n;
  }
  return n;
}

// When a call was repeated without its attachment condition, that condition is applied here to
// each item. It does nothing for other fallbacks, or when the dropped value did not ask for
// attachments.
bool resultItemPassesAttachmentFallback(const Json& record, const CallResult& result) {
  if (result.FallbackType != "external_attachment_filter") return true;
  if (!anyBool(member(result.DroppedParamValues, "attachmentAvailable"))) return true;
  const Json* att = member(record, "attachments");
  return att != nullptr && !att->is_null();
}

// Shares a limited number of places between the two sources and lets one source use what the other
// cannot fill. Market items come first, and each list keeps its own order.
Selection selectBySourceQuota(const std::vector<NormalizedItem>& market,
                                    const std::vector<NormalizedItem>& offsite, std::int64_t limit,
                                    std::string limitName) {
  const auto m = static_cast<std::int64_t>(market.size());
  const auto e = static_cast<std::int64_t>(offsite.size());
  std::int64_t takeM = m;
  std::int64_t takeE = e;
  // A limit of zero or less means no limit, and when everything fits the quota is not applied.
  if (limit > 0 && m + e > limit) {
    // The market share is 80 percent rounded up: a limit of 10 gives 899 / 100 = 8 and leaves 2,
    // and a limit of 7 gives 659 / 100 = 6 and leaves 1.
    const std::int64_t marketShare = std::min(limit, (80 * limit + 99) / 100);
    const std::int64_t offShare = limit - marketShare;
    if (m < marketShare) {
      // With 3 market items, 20 off-site ones and a limit of 10, the market keeps its 3 and
      // off-site gets 7.
      takeE = std::min(limit - m, e);
    } else if (e < offShare) {
      // The reverse case: with 20 market items, 1 off-site and a limit of 10, the market takes 8 +
      // (2 - 1) = 9. Both sources cannot be short at once, since together they exceed the limit.
      takeM = std::min(marketShare + (offShare - e), m);
    } else {
      takeM = marketShare;
      takeE = offShare;
    }
  }
  Selection s;
  s.items.assign(market.begin(), market.begin() + takeM);
  s.items.insert(s.items.end(), offsite.begin(), offsite.begin() + takeE);
  s.dropped = m + e - takeM - takeE;
  s.truncated = s.dropped > 0;
  s.limitName = std::move(limitName);
  return s;
}

Selection selectItems(const std::vector<NormalizedItem>& items, const WorkflowOptions& o) {
  std::vector<NormalizedItem> shown;
  for (const auto& i : items) {
    if (i.Displayable) shown.push_back(i);
  }
  std::int64_t limit = o.MaxDisplay;
  std::string name = "max_display";
  // The two optional limits can only lower the maximum, and a tie keeps the earlier name: 20, 10
  // and 10 give a limit of 10 named "target_count". The name tells the reader which setting cut
  // the list.
  if (o.TargetCount > 0 && o.TargetCount < limit) {
    limit = o.TargetCount;
    name = "target_count";
  }
  if (o.DisplayLimit > 0 && o.DisplayLimit < limit) {
    limit = o.DisplayLimit;
    name = "display_limit";
  }
  std::vector<NormalizedItem> market;
  std::vector<NormalizedItem> offsite;
  for (auto& i : shown) {
    (anyString(member(i.Record, "source_platform")) == "VELTRIX" ? market : offsite).push_back(i);
  }
  // The quota matters only when both sources have items; a single source is cut to its first items
  // below.
  if (!market.empty() && !offsite.empty()) return selectBySourceQuota(market, offsite, limit, name);
  Selection s;
  s.limitName = name;
  const auto n = static_cast<std::int64_t>(shown.size());
  if (limit > 0 && limit < n) {
    s.items.assign(shown.begin(), shown.begin() + limit);
    s.truncated = true;
    s.dropped = n - limit;
  } else {
    s.items = std::move(shown);
  }
  return s;
}

// Reduces the list to which kinds are present, so two images and one file give one mark each. Null
// means nothing recognised, and compactItem then leaves the field out.
Json compactAttachments(const Json& attachments) {
  if (!attachments.is_array() || attachments.empty()) return Json();
  bool img = false;
  bool file = false;
  for (const Json& a : attachments) {
    if (!a.is_object()) continue;
    const std::string type = strutil::Upper(anyString(member(a, "type")));
    img = img || type == "IMAGE";
    file = file || type == "FILE";
  }
  if (!img && !file) return Json();
  Json out = Json::object();
  if (file) out["file"] = true;
  if (img) out["img"] = true;
  return out;
}

// Builds the short report form from a stored record. Its helpers skip empty values, so a missing
// key means "not known". Use "cleaned" for free text and "stored" where the JSON type must
// survive.
Json compactItem(const Json& record, std::int64_t cut) {
  Json c = Json::object();
  auto text = [&](const char* out, const std::string& value) {
    if (!value.empty()) c[out] = value;
  };
  auto cleaned = [&](const char* out, const char* key) { text(out, cleanText(anyString(member(record, key)))); };
  auto stored = [&](const char* out, const char* key) {
    const Json* v = member(record, key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_string() && v->get_ref<const std::string&>().empty()) return;
    c[out] = *v;
  };
  cleaned("title", "rfqName");
  cleaned("cat", "categoryName");
  std::string country = cleanText(anyString(member(record, "countryName")));
  if (country.empty()) country = cleanText(anyString(member(record, "countryCode")));
  text("country", country);
  stored("qty", "quantity");
  cleaned("unit", "quantityUnit");
  const std::string age = anyString(member(record, "gmtCreateText"));
  text("age", age);
  // The raw creation time is a fallback, used only when there is no age text.
  if (age.empty()) stored("created", "gmtCreate");
  stored("type", "rfqType");
  if (const Json* q = member(record, "remainingQuota"); q != nullptr && (q->is_number_integer() || q->is_number_float())) {
    // A remaining quota of zero is left out, while the quote count below is kept at zero. Both
    // need a real number, so null or text is ignored.
    if (anyInt(*q) > 0) c["quota"] = anyInt(*q);
  }
  if (const Json* q = member(record, "quotedCount"); q != nullptr && (q->is_number_integer() || q->is_number_float())) {
    c["quotes"] = anyInt(*q);
  }
  stored("url", "rfqDetailUrl");
  stored("qurl", "quoteUrl");
  std::string desc = cleanText(anyString(member(record, "detail")));
  // The limit counts runes and the dots come on top, so a cut description is three characters
  // longer than the limit. A limit of 0 keeps the full text.
  if (cut > 0 && strutil::RuneCount(desc) > static_cast<std::size_t>(cut)) {
    desc = strutil::RunePrefix(desc, static_cast<std::size_t>(cut)) + "...";
  }
  text("desc", desc);
  if (const Json* att = member(record, "attachments")) {
    Json summary = compactAttachments(*att);
    if (!summary.is_null()) c["att"] = summary;
  }
  stored("source_call_id", "source_call_id");
  stored("match_level", "match_level");
  stored("quality_note", "quality_note");
  cleaned("buyer", "buyerName");
  if (const Json* tags = member(record, "buyerTags")) {
    auto list = filterEmptyStrings(*tags);
    if (!list.empty()) c["tags"] = list;
  }
  text("lastVisit", anyString(member(record, "lastVisitTime")));
  if (const Json* s = member(record, "buyer_signals"); s != nullptr && s->is_object()) {
    Json compact = compactBuyerSignalsWithDiagnostics(*s).first;
    if (!compact.empty()) c["buyer_signals"] = compact;
  }
  stored("source_platform", "source_platform");
  stored("budget_min", "budget_min");
  stored("budget_max", "budget_max");
  cleaned("currency", "currency");
  stored("buyer_verified", "buyer_verified");
  for (const char* key : {"trade_terms", "payment_terms", "destination_port", "expired_time"}) cleaned(key, key);
  return jsonstrict::SortedDeep(c);
}

Json buildReportItems(const std::vector<NormalizedItem>& selected, std::int64_t cut) {
  Json out = Json::array();
  for (const auto& i : selected) out.push_back(compactItem(i.Record, cut));
  return out;
}

Json buildRenderPlan(std::size_t n, const std::string& runDir) {
  Json plan = Json::object();
  // Ten items is the last inline case: 10 gives a table of 10 and a null report path, 11 gives a
  // preview of 5 and requires the full report. This only plans the output and writes no file.
  const bool inlineAll = n <= 10;
  plan["display_mode"] = inlineAll ? "inline_all" : "preview_plus_md";
  plan["selected_count"] = n;
  plan["main_table_limit"] = inlineAll ? n : 5;
  plan["full_report_required"] = !inlineAll;
  plan["full_report_path"] =
      inlineAll ? Json() : Json((std::filesystem::path(runDir) / "RFQ商机搜索结果.md").string());
  return plan;
}

// Saving raw data is best effort: a directory that cannot be prepared ends the function quietly,
// and the result of each write is discarded.
void writeRawFilesBatched(const std::string& runDir, std::int64_t batch, const std::vector<CallResult>& results) {
  const std::filesystem::path dir = std::filesystem::path(runDir) / "rfq_raw";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The mode is set explicitly because creation depends on the umask and leaves an existing
  // directory's mode as it was. If it cannot be limited to the owner, no raw data is written.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return;
  for (const CallResult& r : results) {
    if (!r.HasRawData) continue;
    // The call ID becomes part of a file name, so it is sanitized first.
    const std::string name = batchPrefix(batch) + sanitizeCallID(r.CallID) + ".json";
    (void)output::WriteSecureJSONFile((dir / name).string(), r.RawData);
  }
}

}  // namespace sellbox::app::rfq
