// The advertising section of the analysis brief: the paged campaign snapshot with online and non-online counts, the
// report query followed from the report listing's link, report rows wherever the answer carries them (object lists
// or tab-separated text), and the section's state: available, unavailable or no_delivery. Only a text can yield
// tab-separated rows; objects and lists print as compact JSON, whose tabs are escaped.
#include "storedata/trim/trim_ads.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <set>

#include "storedata/values.hpp"
#include "jsonstrict/values.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storedata {
namespace {

using AbtrimAdsJSON = jsonstrict::Value;

constexpr std::string_view kAbtrimAdsTool = "ulvo.ads.list";
// Sent with each page request and also used by collectAnalysisBriefAdsCampaigns as the mark of a
// full page: without a total, 49 rows are taken as the whole listing and 50 are not. Changing it
// moves both.
constexpr std::size_t kAbtrimAdsCampaignPageSize = 50;

// hasAnyValue takes a list of strings while the dimensions are string views in an array, so they
// are converted once and shared by every row check.
const std::vector<std::string>& abtrimAdsDimensionKeys() {
  static const std::vector<std::string> keys(analysisBriefAdsDimensions.begin(), analysisBriefAdsDimensions.end());
  return keys;
}

// Strict on purpose of type: a missing member, the text "true" or the number 1 all count as not
// true.
bool abtrimAdsIsTrue(const AbtrimAdsJSON* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

AbtrimAdsJSON abtrimAdsCampaignParams(std::int64_t index) {
  AbtrimAdsJSON params = AbtrimAdsJSON::object();
  params["entityType"] = "campaign";
  params["include"] = "data";
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array. The filters are the same for every index, so the pages add up to one listing.
  params["filters"] = AbtrimAdsJSON{{"productLineId", "110106"}, {"summaryTypes", "wholeSite"}};
  params["page"] = AbtrimAdsJSON{{"index", index}, {"size", static_cast<std::int64_t>(kAbtrimAdsCampaignPageSize)}};
  return params;
}

// Keeps empty parts, so a cell's position still matches its column: "a", an empty cell and "b"
// give three parts, and an empty text gives one empty part. The parts are views into the text,
// which must outlive them.
std::vector<std::string_view> abtrimAdsSplit(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

// Walks a pointer inward until no known envelope is left. Each step moves to a child, so the walk
// ends. For example {"jsonrpc": .., "result": {"structuredContent": {"rows": ..}}} takes two steps
// and yields {"rows": ..}. A data member without a boolean success of true stays in place, which
// is why the readers below also try paths that start with "data".
AbtrimAdsJSON unwrapAnalysisBriefAds(const AbtrimAdsJSON& answer) {
  const AbtrimAdsJSON* cur = &analysisBriefUnwrap(answer);
  while (cur->is_object()) {
    const AbtrimAdsJSON* rpc = analysisBriefPresentAt(*cur, {"jsonrpc"});
    const AbtrimAdsJSON* result = analysisBriefPresentAt(*cur, {"result"});
    // Both members are needed, since a bare "result" may be the report's own content;
    // analysisBriefAdsDataRows looks for rows under that name.
    if (rpc != nullptr && result != nullptr) {
      cur = result;
      continue;
    }
    if (const AbtrimAdsJSON* sc = analysisBriefPresentAt(*cur, {"structuredContent"})) {
      cur = sc;
      continue;
    }
    const AbtrimAdsJSON* data = analysisBriefPresentAt(*cur, {"data"});
    if (abtrimAdsIsTrue(jsonstrict::Member(*cur, "success")) && data != nullptr) {
      cur = data;
      continue;
    }
    break;
  }
  // The pointer leads into the answer, so a copy is returned that does not depend on the answer's
  // lifetime.
  return *cur;
}

// Reads rows and total separately, so a page may have one without the other. Both searches run on
// the unwrapped answer, from the more nested paths to the flatter ones.
AnalysisBriefAdsCampaignPageInfo analysisBriefAdsCampaignPage(const AbtrimAdsJSON& answer) {
  AnalysisBriefAdsCampaignPageInfo info;
  AbtrimAdsJSON value = unwrapAnalysisBriefAds(answer);
  for (auto path : {std::initializer_list<std::string_view>{"data", "data"}, {"data", "items"}, {"data", "records"},
                    {"data"}, {"items"}, {"records"}}) {
    const AbtrimAdsJSON* v = analysisBriefAt(value, path);
    // The first path that holds an array wins even when that array is empty; a non-array, such as
    // data being an object, lets the search go on.
    if (v != nullptr && v->is_array()) {
      info.entries.assign(v->begin(), v->end());
      break;
    }
  }
  for (auto path : {std::initializer_list<std::string_view>{"data", "data", "total"}, {"data", "total"},
                    {"page", "total"}, {"total"}, {"totalCount"}}) {
    const AbtrimAdsJSON* v = analysisBriefPresentAt(value, path);
    if (v == nullptr) continue;
    if (auto n = analysisBriefInt(v)) {
      // A negative figure is stored but not marked as known. The snapshot builder replaces a
      // negative total with the number of campaigns it kept.
      info.total = *n;
      info.totalKnown = *n >= 0;
    }
    break;  // only the first present figure counts, usable or not
  }
  return info;
}

// Counts each distinct campaign once by status and keeps a reduced copy of it. The caller's
// complete flag can only be lowered here: a repeated key clears it, and so does a kept count that
// differs from the total. Five entries made of three distinct campaigns, one repeat and one
// non-object, with a total of 3, keep three campaigns and still end up incomplete because of the
// repeat.
AbtrimAdsJSON analysisBriefAdsCampaignSnapshot(const std::vector<AbtrimAdsJSON>& entries, std::int64_t total,
                                               bool complete) {
  std::int64_t online = 0;
  std::int64_t nonOnline = 0;
  std::int64_t unknown = 0;
  std::set<std::string> seen;
  AbtrimAdsJSON campaigns = AbtrimAdsJSON::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AbtrimAdsJSON& entry = entries[i];
    if (!entry.is_object()) {
      // Counted as unknown rather than ignored, because one unknown is enough to stop the section
      // from claiming no_delivery.
      ++unknown;
      continue;
    }
    const AbtrimAdsJSON* idValue = analysisBriefPresentAt(entry, {"campaignId"});
    // The plain id stands in when campaignId is absent or null, so the same campaign described
    // either way gets the same key.
    if (idValue == nullptr) idValue = jsonstrict::Member(entry, "id");
    std::string key = cleanAnalysisBriefString(idValue);
    // The one-based position keeps rows without an id distinct from each other: the third entry
    // becomes row-3. With an empty key they would collapse into one.
    if (key.empty()) key = "row-" + std::to_string(i + 1);
    // The first occurrence wins and the repeat's status is not counted, so no campaign is counted
    // twice. The flag must be cleared here because with a negative total the kept count becomes
    // the total, and the comparison at the end could not show the repeat.
    if (!seen.insert(key).second) {
      complete = false;
      continue;
    }
    // Compared as cleaned text, so a status sent as a number and one sent as a string land in the
    // same branch. A missing, empty or unlisted status falls through to unknown.
    std::string status = cleanAnalysisBriefString(jsonstrict::Member(entry, "onlineStatus"));
    if (status == "1") {
      ++online;
    } else if (status == "0" || status == "2" || status == "9" || status == "-2") {
      ++nonOnline;
    } else {
      ++unknown;
    }
    AbtrimAdsJSON kept = AbtrimAdsJSON::object();
    for (std::string_view k : {"campaignId", "campaignName", "onlineStatus"}) {
      // Members that are absent or null are left out instead of being written as null.
      if (const AbtrimAdsJSON* v = analysisBriefPresentAt(entry, {k})) kept[std::string(k)] = *v;
    }
    campaigns.push_back(std::move(kept));
  }
  const auto keptCount = static_cast<std::int64_t>(campaigns.size());
  // Must come before the completeness comparison, which would otherwise set a negative total
  // against the kept count and fail.
  if (total < 0) total = keptCount;
  AbtrimAdsJSON snap = AbtrimAdsJSON::object();
  snap["total"] = total;
  snap["complete"] = complete && keptCount == total;
  snap["online_count"] = online;
  snap["non_online_count"] = nonOnline;
  snap["unknown_count"] = unknown;
  snap["campaigns"] = std::move(campaigns);
  return snap;
}

// The first page is fetched by the caller, so the paging here starts at index 2. Without a first
// page there is no snapshot. After that a snapshot is returned in every case, and an error beside
// it tells why the rows could not be shown to be the full listing.
AnalysisBriefAdsCampaignsResult collectAnalysisBriefAdsCampaigns(const AbtrimAdsJSON& firstPage,
                                                                 const std::optional<errors::Error>& firstErr,
                                                                 const AnalysisBriefExecutor& exec) {
  if (firstErr.has_value()) return {std::nullopt, *firstErr};
  if (firstPage.is_null()) return {std::nullopt, errors::New("ads campaign snapshot was not returned")};

  AnalysisBriefAdsCampaignPageInfo first = analysisBriefAdsCampaignPage(firstPage);
  // Moves only the rows out; the total and its flag in first are still read below.
  std::vector<AbtrimAdsJSON> received = std::move(first.entries);

  if (!first.totalKnown) {
    // A page that is not full has nothing after it, so its own row count serves as the total.
    if (received.size() < kAbtrimAdsCampaignPageSize) {
      return {analysisBriefAdsCampaignSnapshot(received, static_cast<std::int64_t>(received.size()), true),
              std::nullopt};
    }
    // A full page without a usable total leaves open whether more rows follow. No further page is
    // requested, and the snapshot is marked incomplete.
    return {analysisBriefAdsCampaignSnapshot(received, first.total, false),
            errors::New("ads campaign snapshot completeness could not be proven")};
  }

  // The first page's total is the fixed target for the whole run; later pages are checked against
  // it and do not replace it.
  const std::int64_t total = first.total;
  // Captures by reference, so it builds the snapshot from the rows received up to the moment it is
  // called.
  auto partial = [&](errors::Error err) -> AnalysisBriefAdsCampaignsResult {
    return {analysisBriefAdsCampaignSnapshot(received, total, false), std::move(err)};
  };
  // Each pass adds at least one row or returns, so the loop cannot spin. With a total of 120 and
  // pages of 50, index 2 brings 100 rows, index 3 brings 120, and the loop stops. A total of 0
  // makes no call at all.
  for (std::int64_t index = 2; static_cast<std::int64_t>(received.size()) < total; ++index) {
    auto page = exec.call(kAbtrimAdsTool, abtrimAdsCampaignParams(index));
    if (!page) {
      return partial(errors::Wrap(fmt::format("ads campaign page {}: {}", index, page.error().Text()), page.error()));
    }
    AnalysisBriefAdsCampaignPageInfo info = analysisBriefAdsCampaignPage(*page);
    // A page that states no total is accepted. A different one means the listing changed between
    // calls, so the rows already held may not belong together; this page's rows are dropped.
    if (info.totalKnown && info.total != total) {
      return partial(errors::New(fmt::format("ads campaign total changed from {} to {}", total, info.total)));
    }
    // Without this exit an empty page would leave the count unchanged and the loop would go on
    // asking.
    if (info.entries.empty()) {
      return partial(errors::New(
          fmt::format("ads campaign pagination ended at {} of {} rows", received.size(), total)));
    }
    for (auto& e : info.entries) received.push_back(std::move(e));
  }
  // The last page may overshoot: 50 rows plus 20 against a total of 60 fails this test. Equal
  // counts can still hide a repeated campaign. The snapshot then says incomplete while the error
  // stays empty, and the section reports ADS_CAMPAIGN_SNAPSHOT_INCOMPLETE.
  if (static_cast<std::int64_t>(received.size()) == total) {
    return {analysisBriefAdsCampaignSnapshot(received, total, true), std::nullopt};
  }
  return partial(errors::New("ads campaign snapshot completeness could not be proven"));
}

// Returns the invoke object of the first link that fits, unchanged, since it is sent as the
// parameters of the next call.
std::optional<AbtrimAdsJSON> analysisBriefAdsReportSQLParams(const AbtrimAdsJSON& listing) {
  AbtrimAdsJSON value = unwrapAnalysisBriefAds(listing);
  const AbtrimAdsJSON* links = analysisBriefPresentAt(value, {"links"});
  // The nested list is tried only when the outer links member is absent or null. An outer one of
  // the wrong type ends the search with nothing found.
  if (links == nullptr) links = analysisBriefPresentAt(value, {"data", "links"});
  if (links == nullptr || !links->is_array()) return std::nullopt;
  for (const auto& link : *links) {
    if (!link.is_object()) continue;
    const AbtrimAdsJSON* available = jsonstrict::Member(link, "available");
    // Only a boolean false rules a link out; a missing flag or a text such as "no" leaves it
    // usable.
    if (available != nullptr && available->is_boolean() && !available->get<bool>()) continue;
    const AbtrimAdsJSON* invoke = jsonstrict::Member(link, "invoke");
    if (invoke == nullptr || !invoke->is_object()) continue;
    if (cleanAnalysisBriefString(jsonstrict::Member(*invoke, "entityType")) == "report_sql" ||
        cleanAnalysisBriefString(jsonstrict::Member(link, "name")) == "sql") {
      return *invoke;
    }
  }
  return std::nullopt;
}

// Looks for a failure inside an answer whose call itself succeeded. The first entry with a boolean
// success of false decides; entries without that flag, or with another type in it, are passed
// over.
std::optional<errors::Error> analysisBriefAdsReportSQLBusinessError(const AbtrimAdsJSON& answer) {
  AbtrimAdsJSON value = unwrapAnalysisBriefAds(answer);
  const AbtrimAdsJSON* data = analysisBriefAt(value, {"data"});
  // Both places are checked because unwrapping may already have stepped through data, leaving the
  // list itself as the value. The cast gives both list elements the same pointer type, which the
  // braced list needs.
  for (const AbtrimAdsJSON* candidate : {data, static_cast<const AbtrimAdsJSON*>(&value)}) {
    if (candidate == nullptr || !candidate->is_array()) continue;
    for (const auto& entry : *candidate) {
      if (!entry.is_object()) continue;
      const AbtrimAdsJSON* success = jsonstrict::Member(entry, "success");
      if (success == nullptr || !success->is_boolean() || success->get<bool>()) continue;
      // The more specific members come first, and blank texts are skipped, so a message of one
      // space ends in the fixed text below.
      std::string text = jsonstrict::firstNonEmptyString({cleanAnalysisBriefString(jsonstrict::Member(entry, "errorMessage")),
                                              cleanAnalysisBriefString(jsonstrict::Member(entry, "errorMsg")),
                                              cleanAnalysisBriefString(jsonstrict::Member(entry, "message")),
                                              cleanAnalysisBriefString(jsonstrict::Member(entry, "error"))});
      if (text.empty()) text = "ads report_sql business query failed";
      return errors::New(text);
    }
  }
  return std::nullopt;
}

// Stops at the first step that fails: finding the link, making the call, then judging the answer's
// entries. Without a link no call is made.
std::expected<AbtrimAdsJSON, errors::Error> fetchAdsReportSQL(const AnalysisBriefExecutor& exec,
                                                              const AbtrimAdsJSON& listing) {
  std::optional<AbtrimAdsJSON> params = analysisBriefAdsReportSQLParams(listing);
  if (!params) return std::unexpected(errors::New("no available report_sql link in ads report response"));
  auto answer = exec.call(kAbtrimAdsTool, *params);
  if (!answer) return std::unexpected(answer.error());
  if (auto businessErr = analysisBriefAdsReportSQLBusinessError(*answer)) return std::unexpected(*businessErr);
  // The answer goes back still in its envelope; trimAnalysisBriefAdsReportState unwraps it.
  return answer;
}

// Turns a header line and its data lines into objects whose values are all strings, so 12.5 in the
// text becomes "12.5". Returns nothing for a text without a tab, for a header alone, and for rows
// that hold no value in a dimension column.
std::vector<AbtrimAdsJSON> analysisBriefAdsRowsFromTSV(std::string_view text) {
  std::vector<AbtrimAdsJSON> rows;
  if (text.empty() || text.find('\t') == std::string_view::npos) return rows;
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only in front of a line feed; a lone one stays part of its cell.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized.push_back(text[i]);
  }
  // The lines are views into the normalized copy, which therefore has to live until the rows are
  // built.
  std::vector<std::string_view> lines = abtrimAdsSplit(normalized, '\n');
  if (lines.size() < 2) return rows;
  std::string_view headerLine = strutil::TrimView(lines[0]);
  // A byte order mark left in place would become part of the first column's name, and that column
  // would no longer match its dimension.
  if (headerLine.starts_with("\xEF\xBB\xBF")) headerLine.remove_prefix(3);
  std::vector<std::string> header;
  for (std::string_view name : abtrimAdsSplit(headerLine, '\t')) header.emplace_back(strutil::TrimView(name));
  for (std::size_t li = 1; li < lines.size(); ++li) {
    std::string_view line = strutil::TrimView(lines[li]);
    if (line.empty()) continue;
    std::vector<std::string_view> cells = abtrimAdsSplit(line, '\t');
    AbtrimAdsJSON row = AbtrimAdsJSON::object();
    // Stops at the shorter of the two: with three header names and two cells the third column is
    // absent from the row, and cells beyond the header are ignored.
    for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) {
      if (header[i].empty()) continue;
      row[header[i]] = std::string(strutil::TrimView(cells[i]));
    }
    if (hasAnyValue(row, abtrimAdsDimensionKeys())) rows.push_back(std::move(row));
  }
  return rows;
}

// Tries the members in order and returns the rows of the first one that yields any; rows from
// several members are not merged.
std::vector<AbtrimAdsJSON> analysisBriefAdsRowsFromEmbeddedTSV(const AbtrimAdsJSON& object) {
  if (!object.is_object()) return {};
  for (std::string_view key : {"tsvData", "sampleData", "content", "result"}) {
    auto rows = analysisBriefAdsRowsFromTSV(cleanAnalysisBriefString(jsonstrict::Member(object, key)));
    if (!rows.empty()) return rows;
  }
  return {};
}

std::vector<AbtrimAdsJSON> analysisBriefAdsRowsFromCandidate(const AbtrimAdsJSON& candidate) {
  // Objects and lists print as compact JSON, whose tabs are escaped, so only
  // a text can yield rows here.
  std::vector<AbtrimAdsJSON> rows = analysisBriefAdsRowsFromTSV(cleanAnalysisBriefString(candidate));
  // Rows read from a text are final. Otherwise only a list can still hold rows, so any other value
  // returns the empty result.
  if (!rows.empty() || !candidate.is_array()) return rows;
  for (const auto& entry : candidate) {
    if (!entry.is_object()) continue;
    std::vector<AbtrimAdsJSON> embedded = analysisBriefAdsRowsFromEmbeddedTSV(entry);
    // An entry that carries table text adds its rows even when it also has a tableMeta, so this
    // check has to come before the one that skips entries describing the table.
    if (!embedded.empty()) {
      for (auto& r : embedded) rows.push_back(std::move(r));
      continue;
    }
    if (entry.contains("tableMeta") || entry.contains("table_meta") || entry.contains("schema")) continue;
    // A row may sit directly in the entry or one level down: {"values": {"花费": 3}} gives the inner
    // object. The first listed member that is an object is used.
    const AbtrimAdsJSON* row = &entry;
    for (std::string_view key : {"values", "row", "record", "data"}) {
      const AbtrimAdsJSON* v = jsonstrict::Member(entry, key);
      if (v != nullptr && v->is_object()) {
        row = v;
        break;
      }
    }
    if (hasAnyValue(*row, abtrimAdsDimensionKeys())) rows.push_back(*row);
  }
  return rows;
}

// The first path that yields rows wins, not the first that exists. With {"result": {"content":
// "x"}, "sql1": [..]} the text under result gives no rows, so the search goes on to sql1. An empty
// list is passed over in the same way.
std::vector<AbtrimAdsJSON> analysisBriefAdsDataRows(const AbtrimAdsJSON& unwrapped) {
  using Path = std::initializer_list<std::string_view>;
  for (Path path : {Path{"data"}, Path{"data", "data"}, Path{"data", "list"}, Path{"data", "rows"},
                    Path{"data", "items"}, Path{"data", "records"}, Path{"data", "sampleData"},
                    Path{"data", "tsvData"}, Path{"data", "content"}, Path{"data", "result"}, Path{"list"},
                    Path{"rows"}, Path{"items"}, Path{"records"}, Path{"sampleData"}, Path{"tsvData"},
                    Path{"content"}, Path{"result"}, Path{"sql1"}, Path{"data", "sql1"}}) {
    const AbtrimAdsJSON* candidate = analysisBriefAt(unwrapped, path);
    if (candidate == nullptr) continue;
    auto rows = analysisBriefAdsRowsFromCandidate(*candidate);
    if (!rows.empty()) return rows;
  }
  return {};
}

// The limit bounds the rows looked at, not the rows returned: with 12 rows, a limit of 10 and one
// of the first ten lacking any dimension, 9 come back and the later rows do not fill the gap.
std::vector<AbtrimAdsJSON> analysisBriefPickAdsRows(const std::vector<AbtrimAdsJSON>& rows, std::size_t limit) {
  std::vector<AbtrimAdsJSON> picked;
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
    if (!rows[i].is_object()) continue;
    AbtrimAdsJSON reduced = AbtrimAdsJSON::object();
    for (std::string_view dim : analysisBriefAdsDimensions) {
      if (const AbtrimAdsJSON* v = analysisBriefPresentAt(rows[i], {dim})) reduced[std::string(dim)] = *v;
    }
    if (hasAnyValue(reduced, abtrimAdsDimensionKeys())) picked.push_back(std::move(reduced));
  }
  return picked;
}

// Looks at the object's own metadata first, then at each object in a data list, and returns the
// first figure that is present and not null. The type is left alone, so "12" stays a string; the
// caller turns it into a number.
std::optional<AbtrimAdsJSON> analysisBriefAdsReportMetadataRows(const AbtrimAdsJSON& unwrappedListing) {
  using Path = std::initializer_list<std::string_view>;
  for (Path path : {Path{"tableMeta", "total_rows"}, Path{"tableMeta", "totalRows"}, Path{"table_meta", "total_rows"},
                    Path{"data", "tableMeta", "total_rows"}, Path{"data", "table_meta", "total_rows"},
                    Path{"page", "total"}, Path{"page", "totalRows"}, Path{"totalRows"}, Path{"total_count"}}) {
    if (const AbtrimAdsJSON* v = analysisBriefPresentAt(unwrappedListing, path)) return *v;
  }
  const AbtrimAdsJSON* data = analysisBriefAt(unwrappedListing, {"data"});
  if (data != nullptr && data->is_array()) {
    for (const auto& entry : *data) {
      if (!entry.is_object()) continue;
      for (Path path : {Path{"tableMeta", "total_rows"}, Path{"tableMeta", "totalRows"},
                        Path{"table_meta", "total_rows"}}) {
        if (const AbtrimAdsJSON* v = analysisBriefPresentAt(entry, path)) return *v;
      }
    }
  }
  return std::nullopt;
}

// Starts from the available state and overwrites it when no report row was found. Rows settle the
// matter on their own: a report or campaign error is then not mentioned. Without rows the errors
// and the snapshot decide between unavailable and no_delivery.
AbtrimAdsJSON trimAnalysisBriefAdsReportState(const AbtrimAdsJSON& listing, const AbtrimAdsJSON* report,
                                              const AbtrimAdsJSON* snapshot, const errors::Error* reportErr,
                                              const errors::Error* campaignErr) {
  AbtrimAdsJSON unwrappedListing = unwrapAnalysisBriefAds(listing);
  std::vector<AbtrimAdsJSON> rows;
  if (report != nullptr) rows = analysisBriefAdsDataRows(unwrapAnalysisBriefAds(*report));

  AbtrimAdsJSON section = AbtrimAdsJSON::object();
  section["available"] = true;
  section["state"] = "available";
  section["code"] = "ADS_AVAILABLE";
  section["source"] = "hateoas_query";
  section["data_rows_available"] = !rows.empty();
  section["dimensions"] = AbtrimAdsJSON::array();
  for (std::string_view dim : analysisBriefAdsDimensions) section["dimensions"].push_back(std::string(dim));
  if (snapshot != nullptr) {
    AbtrimAdsJSON summary = AbtrimAdsJSON::object();
    // Copies the counts but not the campaigns list, which stays out of the section.
    for (std::string_view k : {"total", "complete", "online_count", "non_online_count", "unknown_count"}) {
      if (const AbtrimAdsJSON* v = analysisBriefPresentAt(*snapshot, {k})) summary[std::string(k)] = *v;
    }
    section["campaign_summary"] = std::move(summary);
  }

  if (!rows.empty()) {
    section["source"] = "hateoas_report_sql";
    // Counts all rows found, while the sample below looks at the first ten at most.
    section["total_rows"] = static_cast<std::int64_t>(rows.size());
    section["sample_rows"] = analysisBriefPickAdsRows(rows, 10);
    return section;
  }

  section["available"] = false;
  section["state"] = "unavailable";
  if (auto meta = analysisBriefAdsReportMetadataRows(unwrappedListing)) {
    // The figure is cut to a whole number, so a stated "7.9" becomes 7.
    section["metadata_rows"] = analysisBriefTruncatedInt(&*meta);
  }
  std::string code;
  std::string message;
  // The order of these tests is the rule: a failed report says nothing about delivery, so it
  // outranks any campaign finding. A campaign error comes next, then a snapshot that is missing or
  // not complete. Only past all three can the counts be used to tell whether ads ran.
  if (reportErr != nullptr) {
    code = "ADS_REPORT_SQL_UNAVAILABLE";
    message = "广告指标明细获取失败：" + std::string(strutil::TrimView(reportErr->Text()));
  } else if (campaignErr != nullptr) {
    code = "ADS_CAMPAIGN_SNAPSHOT_UNAVAILABLE";
    message = "广告指标明细为空，且计划状态获取不完整：" + std::string(strutil::TrimView(campaignErr->Text()));
  } else if (snapshot == nullptr || !abtrimAdsIsTrue(analysisBriefAt(*snapshot, {"complete"}))) {
    code = "ADS_CAMPAIGN_SNAPSHOT_INCOMPLETE";
    message = "广告指标明细为空，但未取得完整的广域推计划状态，无法判断是否未投放";
  } else {
    std::int64_t total = analysisBriefTruncatedInt(analysisBriefAt(*snapshot, {"total"}));
    std::int64_t online = analysisBriefTruncatedInt(analysisBriefAt(*snapshot, {"online_count"}));
    std::int64_t nonOnline = analysisBriefTruncatedInt(analysisBriefAt(*snapshot, {"non_online_count"}));
    std::int64_t unknown = analysisBriefTruncatedInt(analysisBriefAt(*snapshot, {"unknown_count"}));
    // Claims no delivery only when every campaign is accounted for as non-online: 3 of 3, or 0 of
    // 0. Counts that do not add up to the total fall through to the next branch.
    if (online == 0 && unknown == 0 && total == nonOnline) {
      section["state"] = "no_delivery";
      code = "ADS_NO_DELIVERY";
      message = total != 0 ? fmt::format("报告期内无广告投放，{} 个广域推计划均处于非在线状态", total)
                           : std::string("报告期内无广告投放，当前未创建广域推计划");
    } else if (online <= 0) {
      // Reached with nothing online but something unexplained, for example one campaign whose
      // status was not recognized.
      code = "ADS_CAMPAIGN_STATUS_UNKNOWN";
      message = "广告指标明细为空，且存在无法识别的计划状态，无法判断是否未投放";
    } else {
      // A campaign is online, so empty metrics do not mean that nothing was delivered. This holds
      // even if other campaigns have an unknown status.
      code = "ADS_METRICS_EMPTY_WITH_ONLINE_CAMPAIGNS";
      message = fmt::format("广告报表查询成功但报告期内无指标明细；当前有 {} 个广域推计划处于投放中", online);
    }
  }
  // Replaces the ADS_AVAILABLE code set at the start; a section with rows has returned before this
  // and carries no message.
  section["code"] = code;
  section["message"] = message;
  return section;
}

AbtrimAdsJSON analysisBriefAdsUnavailableIssue(const errors::Error& err) {
  std::string text(strutil::TrimView(err.Text()));
  // The word searches run on a lower-case copy, so "DEPRECATED" matches too, while the message
  // keeps its original case.
  std::string lower = strutil::Lower(text);
  bool deprecated = lower.find("deprecated") != std::string::npos ||
                    lower.find("ulvo_ads_hateoas_query") != std::string::npos ||
                    strutil::ContainsNumber(text, "410");  // the status, not a port holding it
  AbtrimAdsJSON issue = AbtrimAdsJSON::object();
  issue["module"] = "ads";
  issue["code"] = deprecated ? "ADS_API_DEPRECATED" : "ADS_UNAVAILABLE";
  issue["message"] = text.empty() ? std::string("广告数据不可用") : text;
  return issue;
}

}  // namespace sellbox::storedata
