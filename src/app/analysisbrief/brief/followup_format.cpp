// Follow-up answers compacted per query type, and the format-followup
// command that prints them.
#include "app/analysisbrief/brief/followup_format.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/analysisbrief/commands.hpp"
#include "app/analysisbrief/brief/followup_markdown.hpp"
#include "app/analysisbrief/flags.hpp"
#include "app/analysisbrief/reasons.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/contracts/static_json_input.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/error.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using AbfupJson = jsonstrict::Value;

// Exact names that the generic cleanup removes at any nesting level, whatever the query type.
// abfupIsNoise adds the suffix rule on top of them.
const storedata::AnalysisBriefFieldSet& abfupNoiseKeys() {
  static const storedata::AnalysisBriefFieldSet keys = {
      "prodImage", "expImgUrl", "topicExpImgUrl", "avatarUrl", "downloadUrl", "limit",     "start",     "currentPage",
      "pageSize",  "totalPage", "sceneId",        "visitorId", "cateLv1Id",   "cateLv2Id", "cateLv3Id", "cateLeafId"};
  return keys;
}

// Fields a product row may keep. abfupKeepOnly treats the set as an upper bound: a name the row
// lacks is simply absent from the result, not filled with null.
const storedata::AnalysisBriefFieldSet& abfupProductKeep() {
  static const storedata::AnalysisBriefFieldSet keys = {
      "id",           "subject",         "prodLevel3",      "sumProdShowNum",       "sumProdClickNum",
      "sumProdClickRate", "sumProdVisitorCnt", "sumProdFbNum", "sumProdFbRate",     "sumProdShowNumCoc",
      "sumProdClickNumCoc", "sumProdVisitorCntCoc", "zqkFbUv", "crtOrd",            "rtsOnlineAmt",
      "addCartCnt",   "isP4pProd",       "isGuanping",      "isShowcase",           "abCnt30d"};
  return keys;
}

const storedata::AnalysisBriefFieldSet& abfupVisitorKeep() {
  static const storedata::AnalysisBriefFieldSet keys = {"visitorId", "buyerCountryId", "visitPv",          "staySecond",
                                             "serKeywords", "levelTag",     "logTime",          "isMcFb",
                                             "isZqkFb",   "isClickPlaceOrder", "isAddInquiryCart"};
  return keys;
}

const storedata::AnalysisBriefFieldSet& abfupAccountKeep() {
  static const storedata::AnalysisBriefFieldSet keys = {
      "fullName", "totalProductCount", "newProductCount",     "impression",    "clicks",  "fbPv",          "uvFbZqk",
      "replyRate", "replyAvgTime",     "fst5minReplyRate30d", "prepayMordCnt", "rcvdAmt", "busToOrdRate"};
  return keys;
}

bool abfupEndsWithDayList(std::string_view key) { return key.ends_with("DayList"); }

bool abfupIsNoise(std::string_view key) { return abfupNoiseKeys().contains(key) || abfupEndsWithDayList(key); }

// Edits the object in place. Values that are no objects are ignored, so callers can pass list
// elements without checking them, and erasing a key that is absent does nothing.
void abfupEraseKeys(AbfupJson& object, const storedata::AnalysisBriefFieldSet& keys) {
  if (!object.is_object()) return;
  for (const std::string& key : keys) object.erase(key);
}

// The named list of an object with each object element passed through
// `make`; non-object elements dropped, every other key kept.
template <class Make>
AbfupJson abfupCompactList(AbfupJson value, std::string_view listKey, Make make) {
  // Answers of an unexpected shape come back unchanged: a non-object here, and below an object
  // whose list is missing or is no array. An odd answer thus still reaches the reader instead of
  // turning into an empty list.
  if (!value.is_object()) return value;
  auto it = value.find(std::string(listKey));
  if (it == value.end() || !it->is_array()) return value;
  AbfupJson out = AbfupJson::array();
  // The result is collected in a fresh array, because elements can vanish on the way and the
  // source must not change while it is being walked.
  for (const AbfupJson& item : *it) {
    if (item.is_object()) out.push_back(make(item));
  }
  *it = std::move(out);
  return value;
}

// Walks the item rather than the set, so surviving fields keep the order they had in the item.
AbfupJson abfupKeepOnly(const AbfupJson& item, const storedata::AnalysisBriefFieldSet& keep) {
  AbfupJson out = AbfupJson::object();
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (keep.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

// A member of an intermediate object; absent when the parent is no object.
const AbfupJson* abfupMember(const AbfupJson* parent, std::string_view key) {
  // Accepting a null parent lets lookups be chained, as with payment, totalAmount and currency,
  // without a check after each step. The first gap makes the rest of the chain null.
  if (parent == nullptr) return nullptr;
  return jsonstrict::Member(*parent, key);
}

// Turns a missing member into an explicit JSON null, so that rows built from it have the same keys
// whether or not the source had the data.
AbfupJson abfupValueOrNull(const AbfupJson* value) { return value == nullptr ? AbfupJson() : *value; }

}  // namespace

// An empty path stands for standard input and selects both the label and the subreason. The
// original error is attached as the cause, while the message carries its readable text.
errors::Error inputReadError(std::string_view inputPath, const errors::Error& cause) {
  const bool file = !inputPath.empty();
  const std::string label = file ? "--input " + strutil::Quote(inputPath) : std::string("stdin");
  return errors::NewValidation(
      fmt::format("{} could not be read: {}", label, pathutils::InputFailureText(cause)),
      {errors::WithReason(reasons::kInvalidParameterValue),
       errors::WithSubreason(file ? "json_file_read_failed" : "inline_json_read_failed"),
       errors::WithHint("Check the input and rerun with --input <file.json>."), errors::WithCause(cause)});
}

namespace {

// The caller supplies the message and subreason. The hint is built from followupTypes(), so the
// names it offers are the ones the command accepts.
errors::Error abfupTypeError(std::string message, std::string subreason) {
  return errors::NewValidation(
      std::move(message),
      {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason)),
       errors::WithHint("Pass --type with one of: " + strutil::Join(followupTypes(), ", ") + ".")});
}

struct AbfupFlags {
  std::string Type;
  std::string Input;
};

}  // namespace

// The command validates --type against this list and prints it in hints. formatFollowup compares
// the same names one by one and the flag's help text spells them out again, so a new type has to
// be added in all of these places.
const std::vector<std::string>& followupTypes() {
  static const std::vector<std::string> types = {"account", "ads",     "advisor", "flow",  "logistics",
                                                 "product", "trade",   "visitor", "weekly"};
  return types;
}

// Lets the result of a member lookup be passed straight in: a missing member reads as empty text,
// the same as a null one.
std::string followupTextForm(const jsonstrict::Value* value) {
  if (value == nullptr) return "";
  return followupTextForm(*value);
}

// Renders a value as flat text. Null is empty at the top but <nil> inside a container, where an
// empty string would hide the position: [1,null] gives [1 <nil>], and {"b":null,"a":1} gives
// map[a:1 b:<nil>].
std::string followupTextForm(const jsonstrict::Value& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (jsonstrict::IsNumber(value)) return jsonstrict::NumberText(value);
  if (value.is_object()) {
    std::string out = "map[";
    bool first = true;
    // Sorted keys make the text independent of the order in which the members arrived.
    for (const std::string& key : jsonstrict::SortedKeys(value)) {
      if (!first) out += ' ';
      first = false;
      const AbfupJson& member = value.at(key);
      out += key + ":" + (member.is_null() ? std::string("<nil>") : followupTextForm(member));
    }
    return out + "]";
  }
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const AbfupJson& element : value) {
      if (!first) out += ' ';
      first = false;
      out += element.is_null() ? std::string("<nil>") : followupTextForm(element);
    }
    return out + "]";
  }
  return "";
}

// The result can be shorter than maxBytes but never longer, and no ellipsis marks the cut.
std::string followupCutBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // The early return leaves at least one byte past the limit, so reading text[end] stays in range.
  // For aé, three bytes long, and a limit of 2, text[2] is the second byte of é, so end moves back
  // to 1 and the result is a.
  std::size_t end = maxBytes;
  // Back up over continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Returns a cleaned copy and leaves the input alone. Object and array order is kept, and an array
// element that loses all its keys stays as an empty object, so positions do not shift.
jsonstrict::Value followupGenericCleanup(const jsonstrict::Value& value) {
  if (value.is_object()) {
    AbfupJson out = AbfupJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Skipping before the recursive call removes the whole subtree below a noise key without
      // visiting it.
      if (abfupIsNoise(it.key())) continue;
      out[it.key()] = followupGenericCleanup(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    AbfupJson out = AbfupJson::array();
    for (const AbfupJson& element : value) out.push_back(followupGenericCleanup(element));
    return out;
  }
  return value;
}

// Works in place on the given value, unlike followupGenericCleanup, and removes the listed names
// at any depth.
void followupRecursiveDropKeys(jsonstrict::Value& value, const storedata::AnalysisBriefFieldSet& keys) {
  if (value.is_object()) {
    // Erasing first means the walk below does not enter subtrees that are about to go, and no
    // member is erased while the loop is running.
    abfupEraseKeys(value, keys);
    for (auto& member : value) followupRecursiveDropKeys(member, keys);
  } else if (value.is_array()) {
    for (auto& element : value) followupRecursiveDropKeys(element, keys);
  }
}

// Flattens one nested order into a row with a fixed set of keys. Text fields fall back to an empty
// string and copied values to null, so a sparse order still yields a complete row.
jsonstrict::Value followupCompactSingleTrade(const jsonstrict::Value& order) {
  // The status may be an object with an inner status or a plain value. Both end up as text, and a
  // missing status becomes an empty string.
  const AbfupJson* status = jsonstrict::Member(order, "status");
  std::string statusText =
      status != nullptr && status->is_object() ? followupTextForm(jsonstrict::Member(*status, "status"))
                                               : followupTextForm(status);
  // The amounts sit two levels down, as in payment.totalAmount.amount. The pointers refer into
  // order and own nothing; a gap at any level gives null and is dealt with when the row is filled.
  const AbfupJson* payment = jsonstrict::Member(order, "payment");
  const AbfupJson* total = abfupMember(payment, "totalAmount");
  const AbfupJson* received = abfupMember(payment, "receivedAmount");
  const AbfupJson* currency = abfupMember(total, "currency");
  const AbfupJson* buyer = jsonstrict::Member(order, "buyer");
  const AbfupJson* details = abfupMember(jsonstrict::Member(order, "subjectMatter"), "details");

  AbfupJson products = AbfupJson::array();
  if (details != nullptr && details->is_array()) {
    std::size_t seen = 0;
    for (const AbfupJson& item : *details) {
      // Counts positions in the source rather than rows produced. If the first of four entries is
      // no object, the next two are kept and the fourth is not reached.
      if (seen++ == 3) break;
      if (!item.is_object()) continue;
      AbfupJson product = AbfupJson::object();
      // The limit is in bytes, not characters, so 60 holds 60 ASCII letters but 20 characters of
      // three bytes each.
      product["name"] = followupCutBytes(followupTextForm(jsonstrict::Member(item, "name")), 60);
      // Quantity and unit price are copied with their JSON type, so numbers stay numbers and
      // structured prices stay structured.
      product["qty"] = abfupValueOrNull(jsonstrict::Member(item, "quantity"));
      product["unitPrice"] = abfupValueOrNull(jsonstrict::Member(item, "unitPrice"));
      products.push_back(std::move(product));
    }
  }

  AbfupJson out = AbfupJson::object();
  out["status"] = std::move(statusText);
  // Ten bytes cover a year-month-day prefix, which cuts the time of day from a timestamp written
  // that way.
  out["createDate"] = followupCutBytes(followupTextForm(jsonstrict::Member(order, "createDate")), 10);
  // With three-byte characters the cut falls back to 39 bytes, or 13 characters, since byte 40
  // would split the fourteenth.
  out["buyerCompany"] = followupCutBytes(followupTextForm(abfupMember(buyer, "companyName")), 40);
  out["buyerCountry"] = followupTextForm(abfupMember(buyer, "country"));
  out["totalAmount"] = abfupValueOrNull(abfupMember(total, "amount"));
  // Only the code is taken from a currency object. A currency given in another form yields an
  // empty string, not its text.
  out["currency"] = currency != nullptr && currency->is_object()
                        ? followupTextForm(jsonstrict::Member(*currency, "currencyCode"))
                        : std::string();
  out["receivedAmount"] = abfupValueOrNull(abfupMember(received, "amount"));
  out["businessType"] = followupTextForm(jsonstrict::Member(order, "businessType"));
  out["origin"] = followupTextForm(jsonstrict::Member(order, "origin"));
  out["tags"] = abfupValueOrNull(jsonstrict::Member(order, "tags"));
  out["products"] = std::move(products);
  return out;
}

// Takes the answer by value so that callers can move it in. Rows under returnValue are reduced to
// the product fields, while totals and other members beside the list survive.
jsonstrict::Value followupCompactProduct(jsonstrict::Value value) {
  return abfupCompactList(std::move(value), "returnValue",
                          [](const AbfupJson& item) { return abfupKeepOnly(item, abfupProductKeep()); });
}

// Unlike the field filters, this replaces each order under tradeList with a newly shaped row, so
// the column names differ from the source.
jsonstrict::Value followupCompactTrade(jsonstrict::Value value) {
  return abfupCompactList(std::move(value), "tradeList",
                          [](const AbfupJson& item) { return followupCompactSingleTrade(item); });
}

jsonstrict::Value followupCompactVisitor(jsonstrict::Value value) {
  return abfupCompactList(std::move(value), "returnValue",
                          [](const AbfupJson& item) { return abfupKeepOnly(item, abfupVisitorKeep()); });
}

// Logistics rows sit under dataList, and their field set comes from the store data, so changing
// the kept columns means editing that set.
jsonstrict::Value followupCompactLogistics(jsonstrict::Value value) {
  return abfupCompactList(std::move(value), "dataList",
                          [](const AbfupJson& item) { return abfupKeepOnly(item, storedata::followupLogisticsKeepFields()); });
}

jsonstrict::Value followupCompactAccount(jsonstrict::Value value) {
  return abfupCompactList(std::move(value), "returnValue",
                          [](const AbfupJson& item) { return abfupKeepOnly(item, abfupAccountKeep()); });
}

// Handles each section by its name and then strips one suffix from sections that are objects.
// Sections with other names pass through that last step alone. Only values are edited during the
// outer loop, since adding or removing a section there could invalidate the iterator.
jsonstrict::Value followupCompactWeekly(jsonstrict::Value value) {
  if (!value.is_object()) return value;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    AbfupJson& section = it.value();
    if (key == "STORE_CONVERSION_RATE_ANALYSIS" && section.is_object()) {
      for (auto& series : section) {
        // Keeps the last seven entries of a longer series in their order: with ten entries the
        // copy starts at index 3. A series of seven or fewer is left as it is.
        if (series.is_array() && series.size() > 7) {
          AbfupJson tail = AbfupJson::array();
          for (std::size_t i = series.size() - 7; i < series.size(); ++i) tail.push_back(series[i]);
          series = std::move(tail);
        }
      }
    } else if (key == "CATEGORY_EXPANSION_SUGGESTION" && section.is_array()) {
      for (auto& row : section) {
        if (!row.is_object()) continue;
        // Keys are collected first and erased afterwards, because erasing from an object while
        // walking it can invalidate the running iterator.
        std::vector<std::string> drop;
        for (auto m = row.begin(); m != row.end(); ++m) {
          if (abfupIsNoise(m.key())) drop.push_back(m.key());
        }
        for (const std::string& k : drop) row.erase(k);
      }
    } else if (key == "HOT_PRODUCT_RECOMMEND" && section.is_array()) {
      for (auto& row : section) {
        if (!row.is_object()) continue;
        // The same field set is applied twice, to the row and to the products nested in it.
        abfupEraseKeys(row, storedata::followupWeeklyDropFields());
        // The lookup has to follow the erase above, as removing members can invalidate an iterator
        // obtained earlier.
        auto hot = row.find("hotProductList");
        if (hot != row.end() && hot->is_array()) {
          for (auto& product : *hot) abfupEraseKeys(product, storedata::followupWeeklyDropFields());
        }
      }
    } else if (key == "BRAND_AD_OPPORTUNITY_RENEWAL_WORD" || key == "BRAND_AD_OPPORTUNITY_NEW_OPPORTUNITY") {
      // These two sections are searched at all depths, so the fields go wherever they are nested,
      // whereas the branches above touch fixed levels.
      followupRecursiveDropKeys(section, storedata::followupBrandAdDropFields());
    }
    // Runs after the named branches and applies to object sections of any name. It looks at direct
    // keys alone, so a key ending in PureValue deeper down stays.
    if (section.is_object()) {
      std::vector<std::string> drop;
      for (auto m = section.begin(); m != section.end(); ++m) {
        if (std::string_view(m.key()).ends_with("PureValue")) drop.push_back(m.key());
      }
      for (const std::string& k : drop) section.erase(k);
    }
  }
  return value;
}

// Builds a new object in one pass, applying the same drop set to the top level and to the rows of
// returnValue. A drop list is used here instead of a keep list, so fields it does not name pass
// through.
jsonstrict::Value followupCompactFlow(jsonstrict::Value value) {
  if (!value.is_object()) return value;
  const storedata::AnalysisBriefFieldSet& drop = storedata::followupFlowDropFields();
  AbfupJson out = AbfupJson::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (drop.contains(it.key())) continue;
    if (it.key() == "returnValue" && it->is_array()) {
      AbfupJson rows = AbfupJson::array();
      for (const AbfupJson& item : *it) {
        // Non-object rows are left out, as in abfupCompactList.
        if (!item.is_object()) continue;
        AbfupJson row = AbfupJson::object();
        for (auto m = item.begin(); m != item.end(); ++m) {
          if (drop.contains(m.key())) continue;
          // Only a string name is shortened; a name of another type is copied by the branch below,
          // since reading it as a string reference would throw.
          if (m.key() == "prodName" && m->is_string()) {
            row[m.key()] = followupCutBytes(m->get_ref<const std::string&>(), 60);
          } else {
            row[m.key()] = m.value();
          }
        }
        rows.push_back(std::move(row));
      }
      out[it.key()] = std::move(rows);
    } else {
      out[it.key()] = it.value();
    }
  }
  return out;
}

// Removes two fields from the object rows in place. Elements that are no objects stay in the list,
// unlike in the list compactors above.
jsonstrict::Value followupCompactAdvisor(jsonstrict::Value value) {
  if (!value.is_object()) return value;
  auto it = value.find("returnValue");
  if (it != value.end() && it->is_array()) {
    for (auto& item : *it) {
      if (!item.is_object()) continue;
      item.erase("uv");
      item.erase("uvRate");
    }
  }
  return value;
}

// Reaches the rows through table_meta.data and returns the answer unchanged if either step is
// missing or has another type.
jsonstrict::Value followupCompactAds(jsonstrict::Value value) {
  if (!value.is_object()) return value;
  auto meta = value.find("table_meta");
  if (meta == value.end() || !meta->is_object()) return value;
  auto data = meta->find("data");
  if (data == meta->end() || !data->is_array()) return value;
  // Fields are erased before the row limit is applied, so a table short enough to stay whole is
  // slimmed as well.
  for (auto& row : *data) abfupEraseKeys(row, storedata::followupAdsDropFields());
  if (data->size() > 10) {
    // The count must be read before data is replaced. For 25 rows the result holds the first 10,
    // _truncated set to true and _total_rows set to 25; a table of exactly 10 rows gets neither
    // marker.
    const std::size_t total = data->size();
    AbfupJson head = AbfupJson::array();
    // Rows are moved, not copied, which is fine because the old array is overwritten right after
    // the loop.
    for (std::size_t i = 0; i < 10; ++i) head.push_back(std::move((*data)[i]));
    *data = std::move(head);
    (*meta)["_truncated"] = true;
    (*meta)["_total_rows"] = total;
  }
  return value;
}

// Runs in three steps: generic cleanup, compaction for the type, then Markdown if a renderer is
// registered for the type. The result is a JSON string when a renderer ran and the compacted JSON
// otherwise, so callers must accept both. The input itself is not changed.
jsonstrict::Value formatFollowup(const jsonstrict::Value& input, std::string_view type) {
  // Cleanup goes first, so the compactors and renderers work on data without noise keys. A keep
  // list cannot bring back a field that was removed here.
  AbfupJson value = followupGenericCleanup(input);
  // No final branch rejects other names: a type that matches none keeps just the generic cleanup.
  // Rejecting bad names is left to the command.
  if (type == "product") value = followupCompactProduct(std::move(value));
  else if (type == "trade") value = followupCompactTrade(std::move(value));
  else if (type == "visitor") value = followupCompactVisitor(std::move(value));
  else if (type == "logistics") value = followupCompactLogistics(std::move(value));
  else if (type == "account") value = followupCompactAccount(std::move(value));
  else if (type == "weekly") value = followupCompactWeekly(std::move(value));
  else if (type == "flow") value = followupCompactFlow(std::move(value));
  else if (type == "advisor") value = followupCompactAdvisor(std::move(value));
  else if (type == "ads") value = followupCompactAds(std::move(value));
  const auto& renderers = followupMarkdownRenderers();
  // A renderer gets the compacted value, so a column it prints has to survive both earlier steps.
  if (auto it = renderers.find(type); it != renderers.end()) return AbfupJson(it->second(value));
  return value;
}

// As in prepare-context, the flag storage is shared with the run lambda, which keeps it alive for
// the pointers held by the flag set.
std::unique_ptr<cobracmd::Command> newAnalysisBriefFormatFollowupCommand(const WorkflowGroupInputs&) {
  auto flags = std::make_shared<AbfupFlags>();
  auto cmd = cobracmd::NewCommand("format-followup", "Compress followup query JSON to reduce LLM context size");
  cmd->Example = "  sellbox workflow analysis-brief format-followup --type product --input followup.json\n  sellbox workflow analysis-brief format-followup --type product --input followup.json --format json";
  cmd->Long =
      "Read JSON from stdin or --input file (output of a sellbox followup query),\n"
      "apply generic noise cleanup and type-specific compaction,\n"
      "then output compressed JSON or Markdown table to stdout.";
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->Type, flagnames::kFlagType, "", "",
              "Data type: product|trade|visitor|logistics|account|weekly|flow|advisor|ads");
  f.StringVar(&flags->Input, flagnames::kFlagInput, "", "",
              "Read JSON from file instead of stdin (avoids PowerShell encoding issues on Windows)");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagInput, "JSON");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.InputFiles = {producedInputFile(
        "input", "json",
        "The answer of the follow-up query of --type, as the query command printed it (standard input when not "
        "given)")};
    contract.InputFiles.front().Example =
        R"({"success":true,"data":{"list":[{"productId":"1600000001","subject":"Yoga mat","exposure":120,"click":8}]}})";
    contract.Idempotent = true;
    contract.OutputFields = {{"compressed", "any", "Compressed JSON or Markdown table string"}};
    contract.ExitCodes = {{0, "success", "Follow-up data formatted successfully"},
                          {30, reasons::kInvalidParameterValue, "Input JSON or --type is invalid"}};
    // Declares the flag as required in the published contract. The run step makes its own check
    // and returns its own error for an empty value.
    contract.RequiredFlags["type"] = true;
    return contract;
  });
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The type is checked before any input is read, so a wrong type never
    // waits on standard input.
    const std::string type = strutil::Trim(flags->Type);
    // A blank type is told apart from an unknown one, so the caller gets a missing-flag error here
    // and a list of valid names below.
    if (type.empty()) {
      return std::unexpected(newMissingRequiredFlagError(
          "--type", "Pass --type with one of: " + strutil::Join(followupTypes(), ", ") + ".",
          "analysis_brief_followup_type_required"));
    }
    const auto& types = followupTypes();
    if (std::find(types.begin(), types.end(), type) == types.end()) {
      return std::unexpected(abfupTypeError(fmt::format("unsupported type {}; valid types: {}", strutil::Quote(type),
                                                        strutil::Join(types, ", ")),
                                            "analysis_brief_followup_type_invalid"));
    }
    // Records where the text came from, so that decodeStaticJSON is told the flag and path along
    // with the text. Both branches below must set Flag.
    StaticJSONSource source;
    source.PreferredFlag = "--input";
    std::expected<std::string, errors::Error> text;
    if (!flags->Input.empty()) {
      source.Flag = "--input";
      source.Path = flags->Input;
      source.IsFile = true;
      // A file is read with the shared JSON input size limit passed along.
      text = textencoding::ReadInputFileUTF8(flags->Input, pathutils::kJSONInput.maxBytes);
    } else {
      source.Flag = "stdin";
      text = textencoding::ReadAllUTF8(c.InOrStdin());
    }
    // The path is passed on for files alone; an empty one makes the message name stdin.
    if (!text) return std::unexpected(inputReadError(source.IsFile ? source.Path : "", text.error()));
    auto decoded = decodeStaticJSON(*text, source);
    if (!decoded) return std::unexpected(decoded.error());
    const AbfupJson* body = &*decoded;
    // Unwraps the success envelope only if both keys exist, so raw query data can be piped in as
    // well. The pointer refers into decoded, which stays alive until formatFollowup has made its
    // copy.
    if (decoded->is_object() && decoded->contains("data") && decoded->contains("success")) body = &(*decoded)["data"];
    AbfupJson payload = AbfupJson::object();
    // One key holds either the Markdown string or the compacted JSON, which is why the contract
    // lists its type as any.
    payload["compressed"] = formatFollowup(*body, type);
    auto written = writeSuccessEnvelopeJSONWithMeta(&c, payload, nullptr);
    if (!written) return std::unexpected(written.error());
    return {};
  };
  return cmd;
}

}  // namespace sellbox::app::analysisbrief
