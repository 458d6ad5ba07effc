// The analysis brief's second tier: detail files written under .sellbox_tmp/tier2 beside the brief (advisor,
// orders and logistics, channels and regions, accounts, star rating, products, visitors) and the index and hints
// the brief shows for them. A file is written only when its source has something (visitors always); a failed
// write becomes a warning, not an error, and only files actually written are recorded and indexed.
#include "app/analysisbrief/brief/brief_tier2.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/analysisbrief/brief/brief_format.hpp"
#include "app/analysisbrief/brief/brief_sections_a.hpp"
#include "storedata/values.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using Abt2JSON = jsonstrict::Value;

// A star rating is written only if its source text equals this exactly, so data gathered from
// elsewhere under the same key gets no detail file.
constexpr std::string_view abt2StarRatingSource = "ulvo.advisor.ulvo-starrating-jexa-pc-page-data-open";
// Caps how many raw list entries are looked at for orders and again for logistics, which keeps the
// detail file small.
constexpr std::size_t abt2DetailLimit = 20;

// Accepts a null parent so lookups can be nested: in abt2Member(abt2Member(order, "buyer"),
// "country") a missing buyer simply gives null and needs no check in between.
const Abt2JSON* abt2Member(const Abt2JSON* value, std::string_view key) {
  return value == nullptr ? nullptr : jsonstrict::Member(*value, key);
}
const Abt2JSON* abt2Member(const Abt2JSON& value, std::string_view key) { return jsonstrict::Member(value, key); }

bool abt2IsObject(const Abt2JSON* v) { return v != nullptr && v->is_object(); }
bool abt2IsList(const Abt2JSON* v) { return v != nullptr && v->is_array(); }
// Weaker than the object and list tests: zero, empty text and empty containers all count as
// present. A reported count of 0 is therefore kept, and an empty list is still written.
bool abt2Present(const Abt2JSON* v) { return v != nullptr && !v->is_null(); }
bool abt2NonEmptyObject(const Abt2JSON* v) { return abt2IsObject(v) && !v->empty(); }

// Text form where a missing or null source reads as empty text.
std::string abt2Text(const Abt2JSON* v) { return briefText(v); }

// At most `limit` bytes, never splitting a UTF-8 character.
std::string abt2Cut(std::string text, std::size_t limit) {
  // Past this line the text is longer than the limit, so reading the byte at the cut position
  // stays in range.
  if (text.size() <= limit) return text;
  // The byte at the cut is the first one to go. If it continues a character, the cut moves back to
  // that character's lead byte and drops it whole: with three-byte characters and a limit of 10,
  // byte 10 belongs to the character starting at 9, so 9 bytes remain.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// Turns a missing member into an explicit null, so the key still appears in the compact record.
// The value is copied because the record outlives the source.
Abt2JSON abt2OrNull(const Abt2JSON* v) { return v != nullptr ? *v : Abt2JSON(nullptr); }

// A count by the loose number reader, cut toward zero.
std::int64_t abt2Count(const Abt2JSON* v) {
  const double d = storedata::toFloat(v);
  // Converting NaN or an out-of-range double to an integer is undefined behaviour, so both are
  // handled before the cast. The bounds sit slightly inside the 64-bit range of about 9.22e18, and
  // anything beyond them saturates.
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The converted text is used both to open the file and to record it, so the index shows the very
// path that was written.
std::string abt2ForwardSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Gives the detail folder as an absolute path where possible, so the index stays usable from
// another working directory. A base of "out/a" under /work becomes /work/out/a/.sellbox_tmp/tier2,
// and an empty base means the working directory itself.
std::filesystem::path abt2Tier2Dir(const std::string& baseDir) {
  namespace fs = std::filesystem;
  const fs::path rel = fs::path(".sellbox_tmp") / "tier2";
  fs::path base(baseDir);
  if (baseDir.empty() || base.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // If the working directory cannot be read, the path stays relative instead of failing the
    // brief; the error_code form of the call reports this without throwing.
    if (ec) return (base / rel).lexically_normal();
    base = cwd / base;
  }
  // Removes "." and ".." by text alone, so the folder need not exist yet.
  return (base / rel).lexically_normal();
}

// Visitor merge of one source into the running records.
void abt2MergeVisitorSource(const Abt2JSON& source, std::string_view sourceName, Abt2JSON& records,
                            std::unordered_map<std::string, std::size_t>& byKey) {
  // Records are kept in arrival order, and byKey maps a visitor to its position in them. A later
  // entry with the same key is folded into the existing record, whether it comes from the same
  // source or the other one. A source without an item list adds nothing.
  const Abt2JSON* items = abt2Member(source, "items");
  if (!abt2IsList(items)) return;
  for (const Abt2JSON& entry : *items) {
    if (!entry.is_object()) continue;
    std::string key = strutil::Trim(abt2Text(abt2Member(entry, "visitorId")));
    // Entries without an id must not merge with each other. Each one is appended, so the next
    // number is higher, and the source name keeps the two sources apart: the fifth record, if it
    // is anonymous and from visitor_qk, gets "anonymous-visitor_qk-5". The key lives only in the
    // map and is not written to the record.
    if (key.empty()) key = fmt::format("anonymous-{}-{}", sourceName, records.size() + 1);
    auto found = byKey.find(key);
    if (found == byKey.end()) {
      Abt2JSON record = entry;
      // Both flags are set as plain booleans even when the entry lacks them, so every record has
      // them in the same form.
      record["isMcFb"] = storedata::boolValue(abt2Member(entry, "isMcFb"));
      record["isZqkFb"] = storedata::boolValue(abt2Member(entry, "isZqkFb"));
      // The position has to be taken before the append, when the current size is the index the new
      // record will get. An index also survives the array growing, which a pointer would not.
      byKey.emplace(std::move(key), records.size());
      records.push_back(std::move(record));
      continue;
    }
    Abt2JSON& record = records[found->second];
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      const std::string& name = it.key();
      // The flags are merged separately below. Under the fill-in rule a false from the first
      // source would block a true from the second.
      if (name == "isMcFb" || name == "isZqkFb") continue;
      // The earlier source wins: only a missing, null or empty-text field is filled from the later
      // entry. A held 0 or false counts as a real value and stays.
      const Abt2JSON* held = abt2Member(record, name);
      if (held == nullptr || held->is_null() || (held->is_string() && held->get_ref<const std::string&>().empty())) {
        record[name] = it.value();
      }
    }
    // Once any entry has set a flag it stays true: false from the inquiry list and true from the
    // QK list give true.
    for (const char* flag : {"isMcFb", "isZqkFb"}) {
      record[flag] = storedata::boolValue(abt2Member(record, flag)) || storedata::boolValue(abt2Member(entry, flag));
    }
  }
}

// The first `abt2DetailLimit` entries of data.<listKey> under `section`
// that are objects, each compacted.
Abt2JSON abt2CompactList(const Abt2JSON& full, std::string_view section, std::string_view listKey,
                         Abt2JSON (*compact)(const Abt2JSON&)) {
  Abt2JSON out = Abt2JSON::array();
  const Abt2JSON* data = abt2Member(abt2Member(full, section), "data");
  if (!abt2IsObject(data)) return out;
  const Abt2JSON* list = abt2Member(data, listKey);
  if (!abt2IsList(list)) return out;
  // The cap applies before the filter, so an entry that is no object uses up a place: 20 entries
  // with two such leave 18, and the 21st does not move up.
  const std::size_t n = std::min(list->size(), abt2DetailLimit);
  for (std::size_t i = 0; i < n; ++i) {
    if ((*list)[i].is_object()) out.push_back(compact((*list)[i]));
  }
  return out;
}

}  // namespace

// Returns null for a key whose file was not written. The pointer refers into the result's own
// list, so it holds only while that list is alive and unchanged.
const std::string* BriefTier2Result::pathOf(std::string_view key) const {
  for (const auto& [k, p] : paths) {
    if (k == key) return &p;
  }
  return nullptr;
}

// Reduces an order to a fixed set of keys, so readers can rely on each one being there. A missing
// id, amount or product count becomes null, and missing text fields become empty text. Values of
// the first kind keep their JSON type, while the rest are turned into text.
Abt2JSON briefCompactOrder(const Abt2JSON& order) {
  const Abt2JSON* status = abt2Member(order, "status");
  const Abt2JSON* totalAmount = abt2Member(abt2Member(order, "payment"), "totalAmount");
  const Abt2JSON* currency = abt2Member(totalAmount, "currency");
  const Abt2JSON* subject = abt2Member(order, "subjectMatter");
  // Only the first product line gives the name, cut to 60 bytes, which is 20 characters when each
  // takes three bytes. It stays empty when there are no lines or the first is not an object.
  std::string productName;
  if (const Abt2JSON* details = abt2Member(subject, "details");
      abt2IsList(details) && !details->empty() && details->front().is_object()) {
    productName = abt2Cut(abt2Text(abt2Member(details->front(), "name")), 60);
  }
  Abt2JSON out = Abt2JSON::object();
  out["id"] = abt2OrNull(abt2Member(order, "id"));
  // Ten bytes keep the day of a text that begins YYYY-MM-DD and drop the time after it.
  out["createDate"] = abt2Cut(abt2Text(abt2Member(order, "createDate")), 10);
  // The status comes either as an object with an inner status or as a plain value; both end up as
  // text.
  out["status"] = abt2IsObject(status) ? abt2Text(abt2Member(status, "status")) : abt2Text(status);
  out["buyerCountry"] = abt2Text(abt2Member(abt2Member(order, "buyer"), "country"));
  out["totalAmount"] = abt2OrNull(abt2Member(totalAmount, "amount"));
  out["currency"] = abt2IsObject(currency) ? abt2Text(abt2Member(currency, "currencyCode")) : std::string();
  out["productNum"] = abt2OrNull(abt2Member(subject, "productNum"));
  out["productName"] = productName;
  for (const char* key : {"fulfillmentChannel", "businessType", "sellerTodo"}) {
    out[key] = abt2Text(abt2Member(order, key));
  }
  return out;
}

// The logistics counterpart of the order record. Everything except the cargo list is turned into
// text, including the payable amount, so missing members show up as empty text and not as null.
Abt2JSON briefCompactLogistics(const Abt2JSON& logistics) {
  const Abt2JSON* source = abt2Member(logistics, "cargoSummary");
  // The fallback is used only when the summary is not a list. An empty summary list still counts,
  // and the cargo is then empty.
  if (!abt2IsList(source)) source = abt2Member(logistics, "cargoList");
  Abt2JSON cargo = Abt2JSON::array();
  if (abt2IsList(source)) {
    // Looks at the first three lines only; a line that is no object is skipped without a
    // replacement, so fewer than three may remain.
    const std::size_t n = std::min<std::size_t>(source->size(), 3);
    for (std::size_t i = 0; i < n; ++i) {
      const Abt2JSON& line = (*source)[i];
      if (!line.is_object()) continue;
      Abt2JSON item = Abt2JSON::object();
      item["name"] = abt2Text(abt2Member(line, "nameCn"));
      item["qty"] = abt2Text(abt2Member(line, "quantity"));
      item["unit"] = abt2Text(abt2Member(line, "unit"));
      cargo.push_back(std::move(item));
    }
  }
  const Abt2JSON* charge = abt2Member(logistics, "chargeSummary");
  Abt2JSON out = Abt2JSON::object();
  out["orderNumber"] = abt2Text(abt2Member(logistics, "orderNumber"));
  out["headOrderNumber"] = abt2Text(abt2Member(logistics, "headOrderNumber"));
  out["status"] = abt2Text(abt2Member(logistics, "orderStatus"));
  out["statusDesc"] = abt2Text(abt2Member(logistics, "orderStatusDesc"));
  out["destination"] = abt2Text(abt2Member(logistics, "destinationCountryName"));
  out["solution"] = abt2Text(abt2Member(logistics, "solutionName"));
  out["warehouse"] = abt2Text(abt2Member(logistics, "warehouseName"));
  out["cargo"] = std::move(cargo);
  out["charge"] = abt2Text(abt2Member(charge, "payableAmount"));
  out["chargeCurrency"] = abt2Text(abt2Member(charge, "currency"));
  return out;
}

// Every failure, whether in reading, in decoding or because the root is no object, ends as
// nullopt. The caller then leaves out the per-item details and carries on with the summaries.
std::optional<Abt2JSON> briefReadFullResults(const std::string& path) {
  auto text = textencoding::ReadInputFileUTF8(path, pathutils::kJSONInput.maxBytes);
  if (!text) return std::nullopt;
  auto decoded = jsonstrict::Decode(*text);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  // Moves the tree out of the holder, since returning the dereferenced value directly would copy
  // the whole document.
  return std::move(*decoded);
}

// Keys are sorted so that equal data gives the same text from run to run. An error can also come
// after the content is on disk, when setting the mode fails; the file then counts as not written
// and is missing from the index.
std::expected<void, errors::Error> briefWriteJSON(const std::string& path, const Abt2JSON& value) {
  jsonstrict::EncodeOptions enc;
  enc.sort_keys = true;
  enc.escape_html = true;
  if (auto written = textencoding::WriteFileUTF8(path, jsonstrict::Encode(value, enc), 0644); !written) {
    return std::unexpected(written.error());
  }
  // An existing file keeps its old mode and a new one gets the umask; the
  // detail files are meant to be readable by whoever reads the brief.
  if (::chmod(path.c_str(), 0644) != 0) return std::unexpected(errors::FromErrno("chmod", path, errno));
  return {};
}

// Combines the summaries from the input with compact per-item lists read from the full result
// file. The two flags report whether those lists were really added, and the hint text relies on
// them. Either pointer may be null.
Abt2JSON briefOrdersLogisticsDetail(const Abt2JSON& input, bool* hasOrderDetails, bool* hasLogisticsDetails) {
  Abt2JSON out = Abt2JSON::object();
  // Empty objects are left out, so an input without any order or logistics data gives an empty
  // result and the caller skips the file.
  if (const Abt2JSON* orders = abt2Member(input, "orders"); abt2NonEmptyObject(orders)) out["orders"] = *orders;
  if (const Abt2JSON* logistics = abt2Member(input, "logistics"); abt2NonEmptyObject(logistics)) {
    out["logistics"] = *logistics;
  }
  bool orderFlag = false;
  bool logisticsFlag = false;
  const Abt2JSON* fullPath = abt2Member(input, "full_result_path");
  // Checked for type and content first, so a missing or non-text path just means no item details.
  if (fullPath != nullptr && fullPath->is_string() && !fullPath->get_ref<const std::string&>().empty()) {
    if (auto full = briefReadFullResults(fullPath->get<std::string>())) {
      Abt2JSON orderDetails = abt2CompactList(*full, "orders", "tradeList", &briefCompactOrder);
      // An empty list adds neither the key nor the flag, which keeps the hint from promising
      // details that are not there.
      if (!orderDetails.empty()) {
        out["order_details"] = std::move(orderDetails);
        orderFlag = true;
      }
      Abt2JSON logisticsDetails = abt2CompactList(*full, "logistics", "dataList", &briefCompactLogistics);
      if (!logisticsDetails.empty()) {
        out["logistics_details"] = std::move(logisticsDetails);
        logisticsFlag = true;
      }
    }
  }
  // Set on every run, also to false, so a caller's earlier value does not linger.
  if (hasOrderDetails != nullptr) *hasOrderDetails = orderFlag;
  if (hasLogisticsDetails != nullptr) *hasLogisticsDetails = logisticsFlag;
  return out;
}

// Gathers the date, layer counts and product lists from several sources, and each part is added
// only when it has content. If nothing is found the result stays empty and no product file is
// written; a date alone is enough to have one.
Abt2JSON briefProductSnapshot(const Abt2JSON& input) {
  const Abt2JSON* top = abt2Member(input, "product_top");
  const Abt2JSON* query = abt2Member(input, "advisor_query");
  const Abt2JSON* advisor = abt2Member(input, "advisor");
  Abt2JSON out = Abt2JSON::object();
  // The order is a preference: the product list's own date first, then the end of the queried
  // period, then the advisor's date. The first non-empty text wins.
  const std::pair<const Abt2JSON*, const char*> dates[] = {{top, "stat_date"}, {query, "endDate"}, {advisor, "statDate"}};
  for (const auto& [parent, key] : dates) {
    if (!abt2IsObject(parent)) continue;
    std::string date = abt2Text(abt2Member(parent, key));
    if (!date.empty()) {
      out["snapshot_date"] = std::move(date);
      break;
    }
  }
  // The advisor's counts go in first and the product lists then overwrite them. With
  // potentialProdCnt 8 and a product_potential record_count of 6, 潜力优品 ends at 6; without that
  // list it stays at 8. 爆品 and 优品 have no list here and come from the advisor alone.
  Abt2JSON layers = Abt2JSON::object();
  if (abt2IsObject(advisor)) {
    const std::pair<const char*, const char*> fromAdvisor[] = {{"topProdCnt", "爆品"},
                                                               {"goodProdCnt", "优品"},
                                                               {"potentialProdCnt", "潜力优品"},
                                                               {"normalProdCnt", "普通品"},
                                                               {"inferiorProdCnt", "低质品"}};
    for (const auto& [key, layer] : fromAdvisor) {
      if (const Abt2JSON* v = abt2Member(advisor, key); abt2Present(v)) layers[layer] = *v;
    }
  }
  const std::pair<const char*, const char*> fromLists[] = {
      {"product_potential", "潜力优品"}, {"product_normal", "普通品"}, {"product_low", "低质品"}};
  for (const auto& [key, layer] : fromLists) {
    const Abt2JSON* section = abt2Member(input, key);
    if (!abt2IsObject(section)) continue;
    if (const Abt2JSON* v = abt2Member(section, "record_count"); abt2Present(v)) layers[layer] = *v;
  }
  if (!layers.empty()) out["layer_counts"] = std::move(layers);
  if (abt2IsObject(top)) {
    if (const Abt2JSON* items = abt2Member(top, "items"); abt2IsList(items) && !items->empty()) {
      out["top_products"] = *items;
    }
    // Kept apart from the items, so the count is recorded even when the list itself is empty or
    // missing.
    if (const Abt2JSON* count = abt2Member(top, "record_count"); abt2Present(count)) out["record_count"] = *count;
  }
  if (const Abt2JSON* low = abt2Member(input, "product_low"); abt2IsObject(low)) {
    if (const Abt2JSON* items = abt2Member(low, "items"); abt2IsList(items) && !items->empty()) {
      out["low_quality"] = *items;
    }
  }
  return out;
}

// Merges both visitor sources into one list and describes how complete it is, so a reader can tell
// "no visitors" from "no data". The source counts are the figures each source reports and may
// differ from the number of merged records.
Abt2JSON briefVisitorDetail(const Abt2JSON& input) {
  Abt2JSON records = Abt2JSON::array();
  std::unordered_map<std::string, std::size_t> byKey;
  Abt2JSON counts = Abt2JSON::object();
  // Both counts start at zero so that the keys exist even when a source is absent.
  counts["inquiry"] = 0;
  counts["qk"] = 0;
  int present = 0;
  // The order matters: inquiry records come first in the list, and their field values take
  // precedence when a visitor is in both.
  const std::pair<const char*, const char*> sources[] = {{"visitor_inquiry", "inquiry"}, {"visitor_qk", "qk"}};
  for (const auto& [key, countKey] : sources) {
    const Abt2JSON* source = abt2Member(input, key);
    if (!abt2IsObject(source)) continue;
    ++present;
    counts[countKey] = abt2Count(abt2Member(source, "record_count"));
    abt2MergeVisitorSource(*source, key, records, byKey);
  }
  // With one source the status is "partial" even if it brought no records, because the other half
  // is unknown. Only when both are there does an empty list mean "empty".
  const char* status = "unavailable";
  if (present == 1) status = "partial";
  if (present == 2) status = records.empty() ? "empty" : "available";
  Abt2JSON out = Abt2JSON::object();
  out["status"] = status;
  out["source_counts"] = std::move(counts);
  // Must be read before the next line moves the records away.
  out["deduplicated_count"] = records.size();
  out["records"] = std::move(records);
  return out;
}

// Each file is handled independently, so one failed write does not stop the others. The paths are
// recorded in the order of the writes, and warnings collect in the same result.
BriefTier2Result briefWriteTier2(const Abt2JSON& input, const std::string& baseDir) {
  BriefTier2Result result;
  const std::filesystem::path dir = abt2Tier2Dir(baseDir);
  // A failure here shows as the failed writes below.
  (void)pathutils::MkdirAll(dir.string(), 0755);

  // The key is recorded only after the write has succeeded, and the index looks files up by it.
  // This is what keeps a failed file out of the brief.
  auto write = [&](const char* key, const char* file, const Abt2JSON& value) {
    const std::string path = abt2ForwardSlashes((dir / file).string());
    if (auto written = briefWriteJSON(path, value); !written) {
      result.warnings.push_back(fmt::format("tier2: {} not written: {}", file, written.error().Text()));
      return;
    }
    result.paths.emplace_back(key, path);
  };

  if (const Abt2JSON* advisor = abt2Member(input, "advisor"); abt2NonEmptyObject(advisor)) {
    write("advisor_detail", "advisor_detail.json", *advisor);
  }
  {
    // The detail flags are set on the result even if the write then fails. That does no harm in
    // the index, which consults them only when the file's path was recorded.
    Abt2JSON detail = briefOrdersLogisticsDetail(input, &result.hasOrderDetails, &result.hasLogisticsDetails);
    if (!detail.empty()) write("orders_logistics", "orders_logistics.json", detail);
  }
  {
    Abt2JSON channel = Abt2JSON::object();
    // Copied under their own names. An empty list is copied too, so the file can show that a
    // source answered without data.
    for (const char* key : {"channel", "channel_prev", "channel_trend", "region_imps", "region_uv", "region_bus"}) {
      if (const Abt2JSON* v = abt2Member(input, key); abt2Present(v)) channel[key] = *v;
    }
    if (!channel.empty()) write("channel_region", "channel_region.json", channel);
  }
  // Any non-null value is enough here, in contrast to the advisor above, which must be an object
  // with members.
  if (const Abt2JSON* account = abt2Member(input, "account_summary"); abt2Present(account)) {
    write("account_summary", "account_summary.json", *account);
  }
  if (const Abt2JSON* star = abt2Member(input, "star_rating");
      abt2IsObject(star) && abt2Text(abt2Member(star, "source")) == abt2StarRatingSource) {
    write("star_rating", "star_rating.json", *star);
  }
  if (Abt2JSON product = briefProductSnapshot(input); !product.empty()) {
    write("product_detail", "product_detail.json", product);
  }
  // Written without a condition, because the status inside tells when the visitor data is partial
  // or unavailable.
  write("visitor_detail", "visitor_detail.json", briefVisitorDetail(input));
  return result;
}

std::string briefAdvisorHint(const Abt2JSON* advisor) {
  if (!abt2IsObject(advisor)) return {};
  // KPIs are counted by exclusion, so a new metric in the advisor data is counted without a change
  // here, while a new descriptive key has to be added to this set. An advisor with statDate,
  // rival, uvCnt and seImpsCnt gives 2.
  static const std::unordered_set<std::string> notKPI = {"rival",           "category", "statDate",
                                                         "statisticsType", "cateId",   "cycleCrc"};
  std::size_t kpis = 0;
  for (auto it = advisor->begin(); it != advisor->end(); ++it) {
    if (notKPI.count(it.key()) == 0) ++kpis;
  }
  std::vector<std::string> parts{fmt::format("含 {} 项KPI", kpis)};
  if (const Abt2JSON* rival = abt2Member(advisor, "rival"); abt2NonEmptyObject(rival)) {
    parts.push_back(fmt::format("{} 项同行对比(RivalAvg/RivalGood)", rival->size()));
  }
  if (const Abt2JSON* category = abt2Member(advisor, "category"); abt2IsObject(category)) {
    if (std::string industry = abt2Text(abt2Member(category, "zhDisplay")); !industry.empty()) {
      parts.push_back("行业:" + industry);
    }
  }
  return strutil::Join(parts, ", ");
}

// Builds the parts that apply and joins them, so the result is empty when there is neither order
// nor logistics data nor item details.
std::string briefOrdersLogisticsHint(const Abt2JSON* orders, const Abt2JSON* logistics, bool hasOrderDetails,
                                     bool hasLogisticsDetails) {
  std::vector<std::string> parts;
  if (abt2IsObject(orders)) {
    // Carries its leading ", " because it normally continues the text inside the parentheses of
    // the order part.
    std::string created;
    if (const Abt2JSON* v = abt2Member(orders, "period_created_count"); abt2Present(v)) {
      created = fmt::format(", 周期创建{}笔", briefTextForm(*v));
    }
    const BriefOrderTodo todo = briefOrderTodoSnapshot(orders);
    // The older status snapshot is worked out only when the to-do snapshot is not available, so at
    // most one of the two is shown.
    const BriefLegacyOrders legacy = todo.ok ? BriefLegacyOrders{} : briefLegacyOrderSnapshot(orders);
    if (todo.ok) {
      // Three kinds of to-do: unpaid, to ship, to confirm receipt.
      parts.push_back(fmt::format("订单待办快照{}笔({}类待办{})", todo.total, 3, created));
    } else if (legacy.ok) {
      parts.push_back(fmt::format("订单状态快照{}笔({}种状态{})", legacy.totalText,
                                  abt2IsObject(legacy.breakdown) ? legacy.breakdown->size() : 0, created));
    } else if (!created.empty()) {
      // With no snapshot to attach to, the created count stands alone, and its two leading bytes
      // ", " are cut off.
      parts.push_back(created.substr(2));
    }
  }
  if (abt2IsObject(logistics)) {
    const Abt2JSON* breakdown = abt2Member(logistics, "status_breakdown");
    parts.push_back(fmt::format("物流{}单({}种状态)", abt2Text(abt2Member(logistics, "total")),
                                abt2IsObject(breakdown) ? breakdown->size() : 0));
  }
  if (hasOrderDetails || hasLogisticsDetails) {
    // Names only the kinds that were added; with both, the part reads "含订单+物流逐条紧凑明细".
    std::vector<std::string> which;
    if (hasOrderDetails) which.emplace_back("订单");
    if (hasLogisticsDetails) which.emplace_back("物流");
    parts.push_back(fmt::format("含{}逐条紧凑明细", strutil::Join(which, "+")));
  }
  return strutil::Join(parts, ", ");
}

std::string briefBuildTier2Index(const BriefTier2Result& tier2, const Abt2JSON& input) {
  return briefBuildTier2Index(tier2.paths, input, tier2.hasOrderDetails, tier2.hasLogisticsDetails);
}

// Takes the recorded pairs directly, so an index can be built without a full result object; the
// overload above just unpacks one. The input is needed again because the titles quote counts and
// dates from it.
std::string briefBuildTier2Index(const std::vector<std::pair<std::string, std::string>>& paths,
                                 const Abt2JSON& input, bool hasOrderDetails, bool hasLogisticsDetails) {
  // No files means no section at all, not even the heading.
  if (paths.empty()) return {};
  auto pathOf = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, p] : paths) {
      if (k == key) return &p;
    }
    return nullptr;
  };
  // Anything but a list counts as zero, so a missing source gives "0" in the title instead of an
  // error.
  auto listSize = [](const Abt2JSON* v) -> std::size_t { return abt2IsList(v) ? v->size() : 0; };
  auto withHint = [](std::string title, const std::string& hint) {
    if (!hint.empty()) title += " | " + hint;
    return title;
  };

  std::vector<std::string> lines{"## 详细数据（追问时按需 read；适用场景/字段见 SKILL 追问路由）", ""};
  // Each entry is a title, a path line and a blank line. A key without a recorded path adds
  // nothing, so the titles further down can be passed in without a check.
  auto entry = [&](std::string_view key, const std::string& title) {
    const std::string* path = pathOf(key);
    if (path == nullptr) return;
    lines.push_back(title);
    lines.push_back(fmt::format("  路径: `{}`", *path));
    lines.emplace_back();
  };
  // Titles are built only for the files present; each reads the input.
  if (pathOf("advisor_detail") != nullptr) {
    entry("advisor_detail", withHint("**advisor_detail.json** — 数据罗盘完整KPI+同行对比",
                                     briefAdvisorHint(abt2Member(input, "advisor"))));
  }
  if (pathOf("orders_logistics") != nullptr) {
    entry("orders_logistics",
          withHint("**orders_logistics.json** — 订单+物流状态明细",
                   briefOrdersLogisticsHint(abt2Member(input, "orders"), abt2Member(input, "logistics"),
                                            hasOrderDetails, hasLogisticsDetails)));
  }
  if (pathOf("channel_region") != nullptr) {
    // The series count needs the trend to be an object; otherwise a null goes to the size helper
    // and the title says 0.
    const Abt2JSON* trend = abt2Member(input, "channel_trend");
    entry("channel_region",
          fmt::format("**channel_region.json** — 渠道流量(当前+上周) + 30日同行趋势({}序列) + 地域三维({}渠道, "
                      "{}国家) | 追问渠道详情/地域下钻时 read",
                      listSize(abt2IsObject(trend) ? abt2Member(trend, "series") : nullptr),
                      listSize(abt2Member(input, "channel")), listSize(abt2Member(input, "region_uv"))));
  }
  if (pathOf("account_summary") != nullptr) {
    entry("account_summary", fmt::format("**account_summary.json** — 分账号服务表现({}人) | 追问员工详情时 read",
                                         listSize(abt2Member(input, "account_summary"))));
  }
  if (pathOf("star_rating") != nullptr) {
    std::string title = "**star_rating.json** — JEXA 当前评定、双赛道预测、升星缺口、准入门槛与降星预警";
    const Abt2JSON* star = abt2Member(input, "star_rating");
    // The date is added only if something is left after trimming, which avoids a label with no
    // value behind it.
    if (std::string date = strutil::Trim(abt2Text(abt2Member(star, "statDate"))); !date.empty()) {
      title += " | 数据日期 " + date;
    }
    entry("star_rating", title);
  }
  // The last two titles are fixed text that reads nothing from the input, so they rely on the
  // check inside the entry helper.
  entry("product_detail", "**product_detail.json** — 商品快照、分层数量、曝光 Top 商品和低质品清单");
  entry("visitor_detail", "**visitor_detail.json** — 询盘/QK 重点访客合并去重明细");
  // Added whenever the index exists. The blank line that closes the entry before it keeps it a
  // separate paragraph.
  lines.emplace_back("**更深维度**（商品效果/访客/广告诊断/子账号/新时间范围）请经 sellbox 发新查询，勿读 full_results.json。");
  return strutil::Join(lines, "\n");
}

}  // namespace sellbox::app::analysisbrief
