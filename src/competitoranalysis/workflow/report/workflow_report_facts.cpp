// The readers of a run's snapshot facts, fragments and Wexo reference, and
// the fact blocks the analysis input and the formal report share. A value
// the run did not obtain always shows as the not-obtained placeholder.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "competitoranalysis/report/report_fragments.hpp"
#include "competitoranalysis/report/report_homepage.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

using WexoJSON = nlohmann::ordered_json;

// The reference is the agent's file: a member of the wrong type fails the
// decode, a null one reads as empty, unknown members are ignored.
struct WexoDecoder {
  // Keeps the first fault only. Reading goes on after a fault, and decodeWexoReference tests this
  // once at the end instead of after each field.
  std::string fault;

  // An absent key or a null leaves out untouched, so the default of the target field stands. A
  // value of another type records a fault and leaves out as it was.
  void text(const WexoJSON& o, std::string_view key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_string()) return fail(key, "a text");
    out = it->get<std::string>();
  }
  // A null item becomes an empty string instead of being dropped, so ["a", null] gives two
  // entries. A bad item ends the loop with the earlier items already in out; they never reach the
  // caller, because the recorded fault discards the whole reference.
  void texts(const WexoJSON& o, std::string_view key, std::vector<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_array()) return fail(key, "a list of texts");
    for (const WexoJSON& item : *it) {
      if (item.is_null()) {
        out.emplace_back();
      } else if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else {
        return fail(key, "a list of texts");
      }
    }
  }
  // Takes a value of any JSON type without a fault, and null for an absent key. The value crosses
  // from the ordered document type to Value by being dumped and parsed again. The replace handler
  // swaps invalid UTF-8 for a substitute character, where the default handler would throw.
  static Value free(const WexoJSON& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return nullptr;
    return Value::parse(it->dump(-1, ' ', false, WexoJSON::error_handler_t::replace));
  }
  // Returns null for an absent list and for a faulty one alike; only the fault tells them apart.
  // The items are checked before the list is handed out, so a loop over it meets objects and nulls
  // only. The pointer refers into o and must not outlive it.
  const WexoJSON* list(const WexoJSON& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      fail(key, "a list of objects");
      return nullptr;
    }
    for (const WexoJSON& item : *it) {
      if (!item.is_object() && !item.is_null()) {
        fail(key, "a list of objects");
        return nullptr;
      }
    }
    return &*it;
  }
  void fail(std::string_view key, std::string_view want) {
    if (fault.empty()) fault = fmt::format("{} must be {}", key, want);
  }
};

// One decoder serves the top level and the items of both lists, and its fault is tested after the
// last read, so a partly filled reference is never returned. The message names the bare key, as in
// "detail_url must be a text", without saying which item held it.
std::expected<CompetitorWorkflowWexoReference, errors::Error> decodeWexoReference(std::string_view bytes) {
  auto doc = jsonstrict::Decode(bytes, {.numbers = jsonstrict::NumberMode::Native});
  if (!doc) return std::unexpected(errors::New(doc.error().message));
  if (!doc->is_object()) return std::unexpected(errors::New("the reference must be one JSON object"));
  const WexoJSON& o = *doc;
  WexoDecoder d;
  CompetitorWorkflowWexoReference r;
  d.text(o, "platform", r.Platform);
  d.text(o, "run_id", r.RunID);
  d.text(o, "task_id", r.TaskID);
  d.text(o, "plan_sha256", r.PlanSHA256);
  d.text(o, "scope_sha256", r.ScopeSHA256);
  d.text(o, "query", r.Query);
  d.text(o, "status", r.Status);
  d.text(o, "supplier_name", r.SupplierName);
  d.text(o, "selection_basis", r.SelectionBasis);
  d.text(o, "error", r.Error);
  if (const WexoJSON* products = d.list(o, "products")) {
    for (const WexoJSON& p : *products) {
      CompetitorWorkflowWexoProduct item;
      // A null product skips the reads but is still pushed, so it keeps its place and later takes
      // a number of its own in the fact list, with placeholders for its values.
      if (p.is_object()) {
        d.text(p, "product_name", item.ProductName);
        d.text(p, "detail_url", item.DetailURL);
        item.Price = WexoDecoder::free(p, "price");
        item.MOQ = WexoDecoder::free(p, "moq");
        item.SoldCount = WexoDecoder::free(p, "sold_count");
        d.texts(p, "service_signals", item.ServiceSignals);
        d.texts(p, "selling_points", item.SellingPoints);
      }
      r.Products.push_back(std::move(item));
    }
  }
  if (const WexoJSON* actions = d.list(o, "borrowable_actions")) {
    for (const WexoJSON& a : *actions) {
      CompetitorWorkflowWexoAction item;
      // As with products, a null action stays in the list, here as an entry with two empty texts.
      if (a.is_object()) {
        d.text(a, "platform_practice", item.PlatformPractice);
        d.text(a, "borrowable_action", item.BorrowableAction);
      }
      r.BorrowableActions.push_back(std::move(item));
    }
  }
  if (!d.fault.empty()) return std::unexpected(errors::New(d.fault));
  return r;
}

// The pointers refer into facts.Stores, so the result must not outlive facts or a change to that
// vector. The order of the stores is kept, and the role is matched exactly.
std::vector<const ReportStoreFacts*> reportCompetitorStores(const ReportFacts& facts) {
  std::vector<const ReportStoreFacts*> out;
  for (const ReportStoreFacts& s : facts.Stores) {
    if (s.Role == "competitor") out.push_back(&s);
  }
  return out;
}

struct ReportListingField {
  const char* key;
  const char* label;
};
// The order here is the order of the rows in the listing table. A collected field that is not
// named here gets no row, whatever it holds.
constexpr ReportListingField kReportListingFields[] = {
    {"product_link", "商品链接"},    {"selection_basis", "代表商品选择依据"}, {"image_count", "主图数量"},
    {"image_types", "主图类型"},     {"title_strategy", "标题策略"},          {"detail_sequence", "详情模块顺序"},
    {"parameters", "参数与选型"},    {"scene_trust", "场景与信任资产"},       {"asset_gaps", "内容资产缺口"},
    {"optimization", "优化导流"},
};

// A listing field is left out only when it holds nothing at all: an empty
// list read from the facts file still gets its row.
bool reportListingValueAbsent(const Value& v) { return v.is_null() || (v.is_string() && strutil::Blank(v.get<std::string>())); }

}  // namespace

// Case and outer blanks do not matter, so " Product " counts. Any other mode, an empty one
// included, takes the path with the larger set of fragments.
bool competitorWorkflowProductMode(const WorkflowPlan& plan) {
  return strutil::Lower(strutil::Trim(plan.Mode)) == "product";
}

// The match is exact, unlike that of the mode: a module written with another case or with blanks
// around it excludes nothing.
bool competitorWorkflowExcludes(const WorkflowPlan& plan, std::string_view module) {
  const auto& ex = plan.Modules.Exclude;
  return std::find(ex.begin(), ex.end(), module) != ex.end();
}

// An entry with a target of 0 counts the same as no entry at all.
bool competitorWorkflowWexoTargeted(const WorkflowPlan& plan) {
  auto it = plan.Parameters.PlatformTargets.find("wexo");
  return it != plan.Parameters.PlatformTargets.end() && it->second > 0;
}

// The text must parse, be an object and carry an accepted schema version, in that order. The
// version comes last because it is read from the decoded facts, so decodeReportFacts also meets
// objects of versions that are then refused.
std::expected<ReportFacts, errors::Error> loadCompetitorWorkflowReportFacts(const ctx::Context& context,
                                                                           const std::string& path) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(errors::Wrapf("read workflow report facts", bytes.error()));
  Value v;
  // Value::parse reports bad JSON by throwing; the catch turns that into the error value callers
  // test for.
  try {
    v = Value::parse(*bytes);
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrapf("decode workflow report facts", errors::New(e.what())));
  }
  if (!v.is_object()) {
    return std::unexpected(
        errors::Wrapf("decode workflow report facts", errors::New("report facts must be one JSON object")));
  }
  ReportFacts facts = decodeReportFacts(v);
  // Compared as whole strings, so another schema version is refused until it is added here.
  static const std::vector<std::string> kAccepted = {
      "competitor_analysis_report_facts/v7", "competitor_analysis_report_facts/v4",
      "competitor_analysis_report_facts/v5", "competitor_analysis_report_facts/v6"};
  if (std::find(kAccepted.begin(), kAccepted.end(), facts.SchemaVersion) == kAccepted.end()) {
    return std::unexpected(errors::New("workflow report facts use unsupported schema_version " +
                                       strutil::Quote(facts.SchemaVersion)));
  }
  return facts;
}

// Stops at the first failure: each id is checked for a path, a readable file and some content
// before the next is looked at. A product plan needs follow_up alone, other plans need six
// fragments. Plan exclusions play no part, so a full plan that excludes top_products still has to
// have that fragment.
std::expected<std::map<std::string, std::string>, errors::Error> loadRequiredCompetitorWorkflowFragments(
    const ctx::Context& context, const ArtifactSnapshot& snapshot, const WorkflowPlan& plan) {
  std::vector<std::string> ids = {"follow_up"};
  if (!competitorWorkflowProductMode(plan)) {
    for (const char* id : {"key_metrics_raw", "key_metrics_derived", "customer_profile", "product_richness",
                           "top_products"}) {
      ids.emplace_back(id);
    }
  }
  std::map<std::string, std::string> out;
  for (const std::string& id : ids) {
    auto it = snapshot.ReportFragments.find(id);
    // An id without an entry and one with a blank path both become an empty path here and are
    // reported as missing.
    const std::string path = it == snapshot.ReportFragments.end() ? std::string() : strutil::Trim(it->second);
    if (path.empty()) {
      return std::unexpected(
          errors::New("required report fragment " + strutil::Quote(id) + " is missing from the immutable snapshot"));
    }
    auto bytes = readFileContext(context, path);
    if (!bytes) return std::unexpected(errors::Wrapf("read required report fragment " + strutil::Quote(id), bytes.error()));
    std::string text = strutil::Trim(*bytes);
    if (text.empty()) return std::unexpected(errors::New("required report fragment " + strutil::Quote(id) + " is empty"));
    out[id] = std::move(text);
  }
  return out;
}

std::expected<CompetitorWorkflowWexoReference, errors::Error> loadCompetitorWorkflowWexoReference(
    const ctx::Context& context, const std::string& path) {
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(errors::Wrapf("read Wexo workflow reference", bytes.error()));
  auto ref = decodeWexoReference(*bytes);
  if (!ref) return std::unexpected(errors::Wrapf("decode Wexo workflow reference", ref.error()));
  return *ref;
}

// Shared with the file validation, which decodes the same way.
std::expected<CompetitorWorkflowWexoReference, errors::Error> decodeCompetitorWorkflowWexoReference(
    std::string_view bytes) {
  return decodeWexoReference(bytes);
}

// Has no error result: an unreadable file and one that does not decode both give the same fixed
// sentence, so a run without the reference can still produce its analysis input.
std::string competitorWorkflowWexoFacts(const ctx::Context& context, const std::string& path) {
  auto ref = loadCompetitorWorkflowWexoReference(context, path);
  if (!ref) return "本次未取得：Wexo 页面证据无法解析。";
  std::vector<std::string> lines = {
      "- 状态：" + nonEmptyCustomerValue(ref->Status), "- 检索词：" + nonEmptyCustomerValue(ref->Query),
      "- 代表供应商：" + nonEmptyCustomerValue(ref->SupplierName),
      "- 选择依据：" + nonEmptyCustomerValue(ref->SelectionBasis)};
  // Left out when blank, while the four lines above show the placeholder instead.
  if (!strutil::Blank(ref->Error)) lines.push_back("- 受限原因：" + strutil::Trim(ref->Error));
  int n = 0;
  for (const CompetitorWorkflowWexoProduct& p : ref->Products) {
    lines.push_back(fmt::format("- 商品 {}：{}；价格 {}；MOQ {}；销量/热度 {}；服务 {}；卖点 {}；链接 {}", ++n,
                                nonEmptyCustomerValue(p.ProductName), competitorWorkflowDisplayValue(p.Price),
                                competitorWorkflowDisplayValue(p.MOQ), competitorWorkflowDisplayValue(p.SoldCount),
                                competitorWorkflowListOrMissing(p.ServiceSignals),
                                competitorWorkflowListOrMissing(p.SellingPoints), nonEmptyCustomerValue(p.DetailURL)));
  }
  for (const CompetitorWorkflowWexoAction& a : ref->BorrowableActions) {
    lines.push_back("- 可借鉴：" + nonEmptyCustomerValue(a.PlatformPractice) + " → " +
                    nonEmptyCustomerValue(a.BorrowableAction));
  }
  return strutil::Trim(strutil::Join(lines, "\n"));
}

// Lists are shown item by item through this same function, so [" a ", "", null, 2] gives a、2 and a
// list with nothing left gives the placeholder. Numbers, booleans and objects show as their JSON
// text: 12.5 stays 12.5.
std::string competitorWorkflowDisplayValue(const Value& value) {
  if (value.is_null()) return std::string(kNotObtained);
  if (value.is_string()) return nonEmptyCustomerValue(value.get<std::string>());
  if (value.is_array()) {
    std::vector<std::string> kept;
    for (const Value& item : value) {
      std::string shown = competitorWorkflowDisplayValue(item);
      // The test is on the shown text, so an inner list with nothing in it drops out too, just
      // like a null.
      if (shown != kNotObtained) kept.push_back(std::move(shown));
    }
    return kept.empty() ? std::string(kNotObtained) : strutil::Join(kept, "、");
  }
  const std::string encoded = value.dump(-1, ' ', false, Value::error_handler_t::replace);
  if (encoded == "null" || encoded == "\"\"") return std::string(kNotObtained);
  return encoded;
}

// Blank text gives an empty string, so a label never stands without a body.
std::string competitorWorkflowLabeledAnalysis(std::string_view label, std::string_view text) {
  const std::string body = strutil::Trim(text);
  if (body.empty()) return "";
  return "**" + strutil::Trim(label) + "：**\n\n" + body;
}

// The supplier name comes before the domain. Without a full HTTP URL the result is the escaped
// name alone, so an ftp address gives plain text.
std::string competitorWorkflowStoreLink(const ReportStoreFacts& store) {
  const std::string name = markdownLinkText(firstNonEmpty({strutil::Trim(store.SupplierName), strutil::Trim(store.Domain)}));
  if (isFullHTTPURL(store.StoreURL)) return "[" + name + "](" + strutil::Trim(store.StoreURL) + ")";
  return name;
}

// Without a competitor store the table still gets one row of three placeholders, so the header
// does not stand alone.
std::string competitorWorkflowStoreSelectionFacts(const ReportFacts& facts) {
  std::vector<ReportRow> rows;
  for (const ReportStoreFacts* s : reportCompetitorStores(facts)) {
    rows.push_back({competitorWorkflowStoreLink(*s), nonEmptyCustomerValue(s->MainProducts),
                    nonEmptyCustomerValue(s->SelectionReason)});
  }
  if (rows.empty()) rows.push_back({std::string(kNotObtained), std::string(kNotObtained), std::string(kNotObtained)});
  return markdownReportTable({"标杆店铺", "主营品类", "入选依据"}, rows);
}

// Without a competitor store the result is empty, not a placeholder as in the selection table.
std::string competitorWorkflowHomepageFacts(const ReportFacts& facts) {
  std::string out;
  for (const ReportStoreFacts* s : reportCompetitorStores(facts)) out += homepageStoreMarkdown(*s) + "\n";
  return strutil::Trim(out);
}

// Gives each competitor store a heading and a table. A store without a representative item, or
// with collected fields that are not an object, gets a single placeholder row, so it does not
// vanish from the report.
std::string competitorWorkflowListingFacts(const ReportFacts& facts) {
  std::string out;
  for (const ReportStoreFacts* s : reportCompetitorStores(facts)) {
    out += "### " + competitorWorkflowStoreLink(*s);
    if (!strutil::Blank(s->Domain)) out += "（" + markdownInlineText(s->Domain) + "）";
    out += "\n\n";
    std::vector<ReportRow> rows;
    if (s->RepresentativeItem && s->RepresentativeItem->CollectedFields.is_object()) {
      const Value& fields = s->RepresentativeItem->CollectedFields;
      for (const ReportListingField& f : kReportListingFields) {
        auto it = fields.find(f.key);
        // An empty list passes this test and then shows as the placeholder: image_types [] gives a
        // row, title_strategy null gives none.
        if (it == fields.end() || reportListingValueAbsent(*it)) continue;
        // The link has a fixed text and the trimmed address as its target. A value that is not a
        // text goes through fmtSprint, because get<std::string> would throw on it.
        if (std::string_view(f.key) == "product_link") {
          rows.push_back({f.label, "[查看商品](" + strutil::Trim(it->is_string() ? it->get<std::string>() : fmtSprint(*it)) + ")"});
        } else {
          rows.push_back({f.label, competitorWorkflowDisplayValue(*it)});
        }
      }
    }
    if (rows.empty()) rows.push_back({"代表商品", std::string(kNotObtained)});
    out += markdownReportTable({"审计项", "页面信息"}, rows) + "\n\n";
  }
  return strutil::Trim(out);
}

}  // namespace sellbox::competitoranalysis
