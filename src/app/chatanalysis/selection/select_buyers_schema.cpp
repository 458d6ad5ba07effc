// The select-buyers request: its strict decoder, its published JSON schema and contract hint, normalisation
// of id and folded-value lists, validation, and the request's JSON form written into the selection.
// Keys are exact-case and none may repeat, at any depth: a hidden second "conversationIds" must not silently
// change which buyers are selected; the request file is bounded in size and depth and never waited on.
#include "app/chatanalysis/selection/select_buyers_schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_set>
#include <utility>

#include "app/chatanalysis/shared/conversation_predicates.hpp"
#include "app/chatanalysis/shared/message_intents.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "errors/try.hpp"
#include "jsonstrict/fields.hpp"
#include "output/files.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using SbsJSON = jsonstrict::Value;

constexpr std::size_t kSbsMaxRequestBytes = 4 << 20;
constexpr std::int64_t kSbsMaxDepth = 32;

errors::Error sbsValidation(std::string message, std::string reason, bool hint = false) {
  errors::Options options{errors::WithReason(std::move(reason)), errors::WithRetryable(false)};
  if (hint) options.push_back(errors::WithHint(selectBuyersRequestContractHint()));
  return errors::NewValidation(std::move(message), options);
}

// --- strict decoding ------------------------------------------------------

std::string sbsFieldPath(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

errors::Error sbsMismatch(const SbsJSON& v, std::string_view field, std::string_view want) {
  return errors::New(
      fmt::format("cannot unmarshal {} into field {} of type {}", jsonstrict::fields::TypeWord(v), field, want));
}

std::expected<std::string, errors::Error> sbsString(const SbsJSON& v, std::string_view field) {
  if (!v.is_string()) return std::unexpected(sbsMismatch(v, field, "string"));
  return v.get<std::string>();
}

std::expected<std::vector<std::string>, errors::Error> sbsStrings(const SbsJSON& v, std::string_view field) {
  if (!v.is_array()) return std::unexpected(sbsMismatch(v, field, "[]string"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const SbsJSON& item : v) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return std::unexpected(sbsMismatch(item, field, "string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::int64_t, errors::Error> sbsInt(const SbsJSON& v, std::string_view field) {
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
    return std::unexpected(sbsMismatch(v, field, "int"));
  }
  return v.get<std::int64_t>();
}

std::expected<double, errors::Error> sbsFloat(const SbsJSON& v, std::string_view field) {
  if (!jsonstrict::IsNumber(v)) return std::unexpected(sbsMismatch(v, field, "float64"));
  if (!jsonstrict::IsNumberLiteral(v)) return v.get<double>();
  const std::string text = jsonstrict::NumberText(v);
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (errno == ERANGE && std::isinf(d)) return std::unexpected(sbsMismatch(v, field, "float64"));
  return d;
}

std::expected<bool, errors::Error> sbsBool(const SbsJSON& v, std::string_view field) {
  if (!v.is_boolean()) return std::unexpected(sbsMismatch(v, field, "bool"));
  return v.get<bool>();
}

errors::Error sbsUnknown(std::string_view path, std::string_view key) {
  return errors::New(fmt::format("unknown field {}", strutil::Quote(sbsFieldPath(path, key))));
}

errors::Error sbsNotObject(const SbsJSON& v, std::string_view field, std::string_view type) {
  return sbsMismatch(v, field, type);
}

std::expected<SelectConversationCriteria, errors::Error> sbsDecodeConversation(const SbsJSON& obj) {
  constexpr std::string_view p = "conversation";
  SelectConversationCriteria c;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const SbsJSON& v = it.value();
    if (v.is_null()) {
      // null leaves a field absent, but the key must still be one of ours.
      static const std::set<std::string, std::less<>> kNames = {
          "conversationIds", "unread",       "buyerUnread",   "stage",          "minUnreadCount",  "sinceHours",
          "sinceDays",       "sinceDate",    "newInquiryWithinDays", "country", "countries",       "contactLevel",
          "contactLevels",   "contactName",  "contactNames",  "contactZelId",   "contactZelIds",   "contactLoginId",
          "contactLoginIds", "sellerZelId",  "tags",          "tagMatch"};
      if (!kNames.contains(k)) return std::unexpected(sbsUnknown(p, k));
      continue;
    }
    const std::string field = sbsFieldPath(p, k);
    auto setStr = [&](std::string& dst) -> std::expected<void, errors::Error> {
      SELLBOX_ASSIGN_OR_RETURN(dst, sbsString(v, field));
      return {};
    };
    auto setList = [&](std::optional<std::vector<std::string>>& dst) -> std::expected<void, errors::Error> {
      SELLBOX_ASSIGN_OR_RETURN(auto list, sbsStrings(v, field));
      dst = std::move(list);
      return {};
    };
    std::expected<void, errors::Error> ok;
    if (k == "conversationIds") ok = setList(c.conversationIds);
    else if (k == "unread") {
      auto b = sbsBool(v, field);
      if (!b) return std::unexpected(b.error());
      c.unread = *b;
    } else if (k == "buyerUnread") {
      auto b = sbsBool(v, field);
      if (!b) return std::unexpected(b.error());
      c.buyerUnread = *b;
    } else if (k == "stage") ok = setStr(c.stage);
    else if (k == "minUnreadCount") {
      auto n = sbsInt(v, field);
      if (!n) return std::unexpected(n.error());
      c.minUnreadCount = *n;
    } else if (k == "sinceHours" || k == "sinceDays") {
      auto d = sbsFloat(v, field);
      if (!d) return std::unexpected(d.error());
      (k == "sinceHours" ? c.sinceHours : c.sinceDays) = *d;
    } else if (k == "sinceDate") ok = setStr(c.sinceDate);
    else if (k == "newInquiryWithinDays") {
      auto n = sbsInt(v, field);
      if (!n) return std::unexpected(n.error());
      c.newInquiryWithinDays = *n;
    } else if (k == "country") ok = setStr(c.country);
    else if (k == "countries") ok = setList(c.countries);
    else if (k == "contactLevel") ok = setStr(c.contactLevel);
    else if (k == "contactLevels") ok = setList(c.contactLevels);
    else if (k == "contactName") ok = setStr(c.contactName);
    else if (k == "contactNames") ok = setList(c.contactNames);
    else if (k == "contactZelId") ok = setStr(c.contactZelId);
    else if (k == "contactZelIds") ok = setList(c.contactZelIds);
    else if (k == "contactLoginId") ok = setStr(c.contactLoginId);
    else if (k == "contactLoginIds") ok = setList(c.contactLoginIds);
    else if (k == "sellerZelId") ok = setStr(c.sellerZelId);
    else if (k == "tags") {
      auto list = sbsStrings(v, field);
      if (!list) return std::unexpected(list.error());
      c.tags = std::move(*list);
    } else if (k == "tagMatch") ok = setStr(c.tagMatch);
    else return std::unexpected(sbsUnknown(p, k));
    if (!ok) return std::unexpected(ok.error());
  }
  return c;
}

std::expected<SelectMessageBehavior, errors::Error> sbsDecodeBehavior(const SbsJSON& obj) {
  constexpr std::string_view p = "messageBehavior";
  SelectMessageBehavior b;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const SbsJSON& v = it.value();
    const std::string field = sbsFieldPath(p, k);
    if (k != "behaviorIds" && k != "behaviorCategories" && k != "matchMode") return std::unexpected(sbsUnknown(p, k));
    if (v.is_null()) continue;
    if (k == "matchMode") {
      SELLBOX_ASSIGN_OR_RETURN(b.matchMode, sbsString(v, field));
    } else {
      SELLBOX_ASSIGN_OR_RETURN(auto list, sbsStrings(v, field));
      (k == "behaviorIds" ? b.behaviorIds : b.behaviorCategories) = std::move(list);
    }
  }
  return b;
}

std::expected<SelectBuyersRequest, errors::Error> sbsDecodeRequest(const SbsJSON& doc) {
  SelectBuyersRequest r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return std::unexpected(sbsMismatch(doc, "request", "object"));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const SbsJSON& v = it.value();
    if (k != "schemaVersion" && k != "description" && k != "selectionMode" && k != "conversation" &&
        k != "messageBehavior") {
      return std::unexpected(sbsUnknown("", k));
    }
    if (v.is_null()) continue;
    if (k == "schemaVersion") {
      SELLBOX_ASSIGN_OR_RETURN(r.schemaVersion, sbsInt(v, k));
    } else if (k == "description") {
      SELLBOX_ASSIGN_OR_RETURN(r.description, sbsString(v, k));
    } else if (k == "selectionMode") {
      SELLBOX_ASSIGN_OR_RETURN(r.selectionMode, sbsString(v, k));
    } else if (k == "conversation") {
      if (!v.is_object()) return std::unexpected(sbsNotObject(v, k, "object"));
      SELLBOX_ASSIGN_OR_RETURN(auto c, sbsDecodeConversation(v));
      r.conversation = std::move(c);
    } else {
      if (!v.is_object()) return std::unexpected(sbsNotObject(v, k, "object"));
      SELLBOX_ASSIGN_OR_RETURN(auto b, sbsDecodeBehavior(v));
      r.messageBehavior = std::move(b);
    }
  }
  return r;
}

std::expected<std::string, errors::Error> sbsReadFile(const std::string& path) {
  // A pipe or device at the path is refused at once, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errors::WithErrno(std::strerror(errno), errno));
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(errors::New("not a regular file"));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(errors::WithErrno(std::strerror(err), err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kSbsMaxRequestBytes) {
      ::close(fd);
      return std::unexpected(errors::New(fmt::format("file exceeds {} bytes", kSbsMaxRequestBytes)));
    }
  }
  ::close(fd);
  return data;
}

// --- normalisation --------------------------------------------------------

template <typename Same>
std::expected<std::vector<std::string>, errors::Error> sbsNormalizeList(std::string_view key,
                                                                        const std::vector<std::string>& values,
                                                                        Same&& keyOf) {
  if (values.empty()) {
    return std::unexpected(
        sbsValidation(fmt::format("conversation.{} must contain at least one value", key), reasons::kMissingRequiredParameter));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : values) {
    std::string v = std::string(strutil::TrimSpace(raw));
    if (v.empty()) {
      return std::unexpected(
          sbsValidation(fmt::format("conversation.{} cannot contain an empty value", key), reasons::kInvalidParameterValue));
    }
    if (seen.insert(keyOf(v)).second) out.push_back(std::move(v));
  }
  return out;
}

std::string sbsFold(std::string_view s) { return unicodeLower(s); }

// --- JSON forms -------------------------------------------------------------

SbsJSON sbsList(const std::vector<std::string>& values) {
  SbsJSON out = SbsJSON::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

void sbsPutStr(SbsJSON& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}
void sbsPutList(SbsJSON& out, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) out[key] = sbsList(v);
}
void sbsPutList(SbsJSON& out, const char* key, const std::optional<std::vector<std::string>>& v) {
  if (v && !v->empty()) out[key] = sbsList(*v);
}

// --- schema -------------------------------------------------------------------

constexpr const char* kSbsTrimmedPattern = R"(^\S(?:.*\S)?$)";
constexpr const char* kSbsNotTotalPattern = R"(^(?![Tt][Oo][Tt][Aa][Ll]$)\S(?:.*\S)?$)";

SbsJSON sbsNonblank() { return SbsJSON{{"type", "string"}, {"minLength", 1}, {"pattern", kSbsTrimmedPattern}}; }
SbsJSON sbsArrayOf(SbsJSON items) { return SbsJSON{{"type", "array"}, {"minItems", 1}, {"items", std::move(items)}}; }
SbsJSON sbsRequired(std::initializer_list<const char*> keys) {
  SbsJSON list = SbsJSON::array();
  for (const char* k : keys) list.push_back(k);
  return SbsJSON{{"required", std::move(list)}};
}

SbsJSON sbsConversationSchema() {
  SbsJSON props = SbsJSON::object();
  props["conversationIds"] = sbsArrayOf(sbsNonblank());
  props["unread"] = SbsJSON{{"const", true}};
  props["buyerUnread"] = SbsJSON{{"const", true}};
  props["stage"] = SbsJSON{{"type", "string"},
                           {"enum", SbsJSON::array({"PAYMENT", "QUOTATION", "CONNECTION", "AFTER_SALES", "REQUIREMENT",
                                                    "ORDER_NEGOTIATION", "CANNOT"})}};
  props["minUnreadCount"] = SbsJSON{{"type", "integer"}, {"minimum", 1}};
  props["sinceHours"] = SbsJSON{{"type", "number"}, {"exclusiveMinimum", 0}};
  props["sinceDays"] = SbsJSON{{"type", "number"}, {"exclusiveMinimum", 0}};
  props["sinceDate"] = SbsJSON{{"type", "string"}, {"format", "date"}, {"pattern", R"(^\d{4}-\d{2}-\d{2}$)"}};
  props["newInquiryWithinDays"] = SbsJSON{{"type", "integer"}, {"minimum", 1}};
  const SbsJSON notTotal{{"type", "string"}, {"minLength", 1}, {"pattern", kSbsNotTotalPattern}};
  props["country"] = notTotal;
  props["countries"] = sbsArrayOf(notTotal);
  for (const char* k : {"contactLevel", "contactName", "contactZelId", "contactLoginId"}) {
    props[k] = sbsNonblank();
    props[std::string(k) + "s"] = sbsArrayOf(sbsNonblank());
  }
  // Keep the table order: the loop above interleaves singular and plural.
  SbsJSON ordered = SbsJSON::object();
  for (const char* k : {"conversationIds", "unread", "buyerUnread", "stage", "minUnreadCount", "sinceHours",
                        "sinceDays", "sinceDate", "newInquiryWithinDays", "country", "countries", "contactLevel",
                        "contactLevels", "contactName", "contactNames", "contactZelId", "contactZelIds",
                        "contactLoginId", "contactLoginIds"}) {
    ordered[k] = props[k];
  }
  ordered["sellerZelId"] = sbsNonblank();
  ordered["tags"] = sbsArrayOf(sbsNonblank());
  ordered["tagMatch"] = SbsJSON{{"type", "string"}, {"enum", SbsJSON::array({"any", "all"})}};

  SbsJSON anyOf = SbsJSON::array();
  for (const char* k : {"conversationIds", "unread", "buyerUnread", "stage", "minUnreadCount", "sinceHours",
                        "sinceDays", "sinceDate", "newInquiryWithinDays", "country", "countries", "contactLevel",
                        "contactLevels", "contactName", "contactNames", "contactZelId", "contactZelIds",
                        "contactLoginId", "contactLoginIds", "sellerZelId", "tags"}) {
    anyOf.push_back(sbsRequired({k}));
  }
  SbsJSON allOf = SbsJSON::array();
  const std::pair<const char*, const char*> pairs[] = {
      {"country", "countries"},         {"contactLevel", "contactLevels"},   {"contactName", "contactNames"},
      {"contactZelId", "contactZelIds"}, {"contactLoginId", "contactLoginIds"}, {"sinceHours", "sinceDays"},
      {"sinceHours", "sinceDate"},       {"sinceDays", "sinceDate"}};
  for (const auto& [a, b] : pairs) allOf.push_back(SbsJSON{{"not", sbsRequired({a, b})}});

  SbsJSON out = SbsJSON::object();
  out["type"] = "object";
  out["additionalProperties"] = false;
  out["properties"] = std::move(ordered);
  out["anyOf"] = std::move(anyOf);
  out["allOf"] = std::move(allOf);
  out["dependentRequired"] = SbsJSON{{"tagMatch", SbsJSON::array({"tags"})}};
  return out;
}

SbsJSON sbsBehaviorSchema() {
  SbsJSON props = SbsJSON::object();
  props["behaviorIds"] =
      sbsArrayOf(SbsJSON{{"type", "string"}, {"enum", sbsList(selectBuyerBehaviorIDSchemaValues())}});
  props["behaviorCategories"] = sbsArrayOf(
      SbsJSON{{"type", "string"}, {"enum", sbsList(selectBuyerBehaviorCategorySchemaValues())}});
  props["matchMode"] = SbsJSON{{"type", "string"}, {"enum", SbsJSON::array({"any", "all"})}, {"default", "any"}};
  SbsJSON out = SbsJSON::object();
  out["type"] = "object";
  out["additionalProperties"] = false;
  out["properties"] = std::move(props);
  out["anyOf"] = SbsJSON::array({sbsRequired({"behaviorIds"}), sbsRequired({"behaviorCategories"})});
  return out;
}

}  // namespace

std::string selectBuyersRequestContractHint() {
  return "Run `sellbox workflow chat-analysis select-buyers --help` and rewrite --request-file using the exact "
         "Request JSON contract. Exact semantic selections use conversation.conversationIds (a non-empty string "
         "array). Buyer ZelID uses conversation.contactZelId (string) or conversation.contactZelIds (non-empty string "
         "array); country, contactLevel, contactName, and contactLoginId use the same singular/plural pattern.";
}

std::expected<SelectBuyersRequest, errors::Error> decodeSelectBuyersRequest(
    std::string_view text, std::string_view label) {
  const std::string quoted = strutil::Quote(label);
  // Exact-case keys and no repeated key: a hidden second "conversationIds"
  // must not silently change which buyers are selected.
  SELLBOX_ASSIGN_OR_RETURN(const SbsJSON doc, decodeRequestFileJSON(text, quoted, kSbsMaxDepth, kSbsMaxRequestBytes,
                                                                    selectBuyersRequestContractHint()));
  auto request = sbsDecodeRequest(doc);
  if (!request) {
    return std::unexpected(sbsValidation(fmt::format("decode --request-file {}: {}", quoted, request.error().Text()),
                                         reasons::kInvalidData, true));
  }
  return request;
}

std::expected<SelectBuyersRequest, errors::Error> readSelectBuyersRequest(
    std::string_view requestFile) {
  SELLBOX_ASSIGN_OR_RETURN(std::string checked, validate::SafeInputPathForFlag(requestFile, "--request-file"));
  auto data = sbsReadFile(checked);
  if (!data) {
    return std::unexpected(sbsValidation(
        fmt::format("read --request-file {}: {}", strutil::Quote(checked), data.error().Text()), reasons::kInvalidData));
  }
  auto text = textencoding::DecodeJSONToUTF8(*data, textencoding::JSONDecodeOptions{});
  if (!text) {
    return std::unexpected(sbsValidation(
        fmt::format("decode --request-file {} text encoding: {}", strutil::Quote(checked), text.error().Text()),
        reasons::kInvalidData));
  }
  return decodeSelectBuyersRequest(*text, checked);
}

std::expected<std::vector<std::string>, errors::Error> normalizeSelectBuyerExactIDs(
    std::string_view key, const std::vector<std::string>& values) {
  return sbsNormalizeList(key, values, [](const std::string& v) { return v; });
}

std::expected<std::vector<std::string>, errors::Error> normalizeSelectBuyerFoldedValues(
    std::string_view key, const std::vector<std::string>& values) {
  return sbsNormalizeList(key, values, [](const std::string& v) { return sbsFold(v); });
}

std::expected<void, errors::Error> validateSelectBuyersRequest(SelectBuyersRequest& request) {
  if (request.schemaVersion != 1) {
    return std::unexpected(sbsValidation("selection request schemaVersion must be 1", reasons::kInvalidParameterValue));
  }
  request.description = std::string(strutil::TrimSpace(request.description));
  if (request.description.empty()) {
    return std::unexpected(sbsValidation("selection request description is required", reasons::kMissingRequiredParameter));
  }
  if (strutil::RuneCount(request.description) > kSelectBuyersDescriptionMax) {
    return std::unexpected(
        sbsValidation(fmt::format("selection request description cannot exceed {} characters",
                                  kSelectBuyersDescriptionMax),
                      reasons::kInvalidParameterValue));
  }
  request.selectionMode = unicodeLower(std::string(strutil::TrimSpace(request.selectionMode)));
  if (request.selectionMode.empty()) request.selectionMode = "set";
  if (request.selectionMode != "set" && request.selectionMode != "single") {
    return std::unexpected(sbsValidation("selectionMode must be set or single", reasons::kInvalidParameterValue));
  }
  if (!request.conversation && !request.messageBehavior) {
    return std::unexpected(sbsValidation("selection request requires conversation or messageBehavior criteria",
                                         reasons::kMissingRequiredParameter));
  }
  if (request.conversation) {
    auto& c = *request.conversation;
    if (c.conversationIds) {
      SELLBOX_ASSIGN_OR_RETURN(*c.conversationIds,
                               normalizeSelectBuyerExactIDs("conversationIds", *c.conversationIds));
    }
    for (std::string* s : {&c.country, &c.contactLevel, &c.contactName, &c.contactZelId, &c.contactLoginId}) {
      *s = std::string(strutil::TrimSpace(*s));
    }
    if (c.contactZelIds) {
      if (c.contactZelIds->empty()) {
        return std::unexpected(
            sbsValidation("conversation.contactZelIds must contain at least one ZelID", reasons::kMissingRequiredParameter));
      }
      std::vector<std::string> out;
      std::unordered_set<std::string> seen;
      for (const std::string& raw : *c.contactZelIds) {
        std::string v = std::string(strutil::TrimSpace(raw));
        if (v.empty()) {
          return std::unexpected(
              sbsValidation("conversation.contactZelIds cannot contain an empty ZelID", reasons::kInvalidParameterValue));
        }
        if (seen.insert(v).second) out.push_back(std::move(v));
      }
      c.contactZelIds = std::move(out);
      if (!c.contactZelId.empty()) {
        return std::unexpected(
            sbsValidation("conversation.contactZelId and conversation.contactZelIds are mutually exclusive",
                          reasons::kConflictingParameterAliases, true));
      }
    }
    struct Pair {
      const char* plural;
      const char* singular;
      std::optional<std::vector<std::string>>* list;
      const std::string* value;
    };
    const Pair pairs[] = {{"countries", "country", &c.countries, &c.country},
                          {"contactLevels", "contactLevel", &c.contactLevels, &c.contactLevel},
                          {"contactNames", "contactName", &c.contactNames, &c.contactName},
                          {"contactLoginIds", "contactLoginId", &c.contactLoginIds, &c.contactLoginId}};
    for (const Pair& p : pairs) {
      if (!*p.list) continue;
      SELLBOX_ASSIGN_OR_RETURN(**p.list, normalizeSelectBuyerFoldedValues(p.plural, **p.list));
      if (!p.value->empty()) {
        return std::unexpected(sbsValidation(
            fmt::format("conversation.{} and conversation.{} are mutually exclusive", p.singular, p.plural),
            reasons::kConflictingParameterAliases, true));
      }
    }
    if (c.countries) {
      for (const std::string& country : *c.countries) {
        if (sbsFold(country) == "total") {
          return std::unexpected(sbsValidation("conversation.countries cannot contain TOTAL", reasons::kInvalidParameterValue));
        }
      }
    }
  }
  if (request.messageBehavior) {
    auto& b = *request.messageBehavior;
    if (b.behaviorIds.empty() && b.behaviorCategories.empty()) {
      return std::unexpected(
          sbsValidation("messageBehavior requires behaviorIds or behaviorCategories", reasons::kMissingRequiredParameter));
    }
    b.matchMode = unicodeLower(std::string(strutil::TrimSpace(b.matchMode)));
    if (b.matchMode.empty()) b.matchMode = "any";
    auto resolved = resolveMessageIntentSelection(b.behaviorIds, b.behaviorCategories, b.matchMode);
    if (!resolved) return std::unexpected(sbsValidation(resolved.error().Text(), reasons::kInvalidParameterValue));
  }
  return {};
}

jsonstrict::Value selectConversationCriteriaJSON(const SelectConversationCriteria& c) {
  SbsJSON out = SbsJSON::object();
  sbsPutList(out, "conversationIds", c.conversationIds);
  if (c.unread) out["unread"] = *c.unread;
  if (c.buyerUnread) out["buyerUnread"] = *c.buyerUnread;
  sbsPutStr(out, "stage", c.stage);
  if (c.minUnreadCount != 0) out["minUnreadCount"] = c.minUnreadCount;
  if (c.sinceHours != 0) out["sinceHours"] = c.sinceHours;
  if (c.sinceDays != 0) out["sinceDays"] = c.sinceDays;
  sbsPutStr(out, "sinceDate", c.sinceDate);
  if (c.newInquiryWithinDays != 0) out["newInquiryWithinDays"] = c.newInquiryWithinDays;
  sbsPutStr(out, "country", c.country);
  sbsPutList(out, "countries", c.countries);
  sbsPutStr(out, "contactLevel", c.contactLevel);
  sbsPutList(out, "contactLevels", c.contactLevels);
  sbsPutStr(out, "contactName", c.contactName);
  sbsPutList(out, "contactNames", c.contactNames);
  sbsPutStr(out, "contactZelId", c.contactZelId);
  sbsPutList(out, "contactZelIds", c.contactZelIds);
  sbsPutStr(out, "contactLoginId", c.contactLoginId);
  sbsPutList(out, "contactLoginIds", c.contactLoginIds);
  sbsPutStr(out, "sellerZelId", c.sellerZelId);
  sbsPutList(out, "tags", c.tags);
  sbsPutStr(out, "tagMatch", c.tagMatch);
  return out;
}

jsonstrict::Value selectMessageBehaviorJSON(const SelectMessageBehavior& b) {
  SbsJSON out = SbsJSON::object();
  sbsPutList(out, "behaviorIds", b.behaviorIds);
  sbsPutList(out, "behaviorCategories", b.behaviorCategories);
  sbsPutStr(out, "matchMode", b.matchMode);
  return out;
}

jsonstrict::Value selectBuyersRequestJSON(const SelectBuyersRequest& r) {
  SbsJSON out = SbsJSON::object();
  out["schemaVersion"] = r.schemaVersion;
  out["description"] = r.description;
  sbsPutStr(out, "selectionMode", r.selectionMode);
  if (r.conversation) out["conversation"] = selectConversationCriteriaJSON(*r.conversation);
  if (r.messageBehavior) out["messageBehavior"] = selectMessageBehaviorJSON(*r.messageBehavior);
  return out;
}

namespace {

// One member of every catalog behavior, sorted, each once.
template <typename Member>
std::vector<std::string> sbsBehaviorValues(Member member) {
  std::vector<std::string> out;
  for (const auto& b : messageBehaviors()) out.push_back(b.*member);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<std::string> selectBuyerBehaviorIDSchemaValues() {
  return sbsBehaviorValues(&MessageBehavior::id);
}

std::vector<std::string> selectBuyerBehaviorCategorySchemaValues() {
  return sbsBehaviorValues(&MessageBehavior::category);
}

jsonstrict::Value selectBuyersRequestJSONSchema() {
  SbsJSON props = SbsJSON::object();
  props["schemaVersion"] = SbsJSON{{"type", "integer"}, {"const", 1}};
  props["description"] =
      SbsJSON{{"type", "string"}, {"minLength", 1}, {"maxLength", 2000}, {"pattern", kSbsTrimmedPattern}};
  props["selectionMode"] = SbsJSON{{"type", "string"}, {"enum", SbsJSON::array({"set", "single"})}, {"default", "set"}};
  props["conversation"] = sbsConversationSchema();
  props["messageBehavior"] = sbsBehaviorSchema();

  SbsJSON out = SbsJSON::object();
  out["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  out["$id"] = std::string(kSelectBuyersRequestSchemaID);
  out["title"] = "Chat Analysis select-buyers request v1";
  out["type"] = "object";
  out["additionalProperties"] = false;
  out["required"] = SbsJSON::array({"schemaVersion", "description"});
  out["properties"] = std::move(props);
  out["anyOf"] = SbsJSON::array({sbsRequired({"conversation"}), sbsRequired({"messageBehavior"})});
  return out;
}

std::string selectBuyersRequestSchemaSHA256() {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  options.escape_html = true;
  return "sha256:" + strutil::SHA256Hex(jsonstrict::Encode(selectBuyersRequestJSONSchema(), options));
}

}  // namespace sellbox::app::chatanalysis
