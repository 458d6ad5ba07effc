// The target file of the RFQ lookups: reading and binding it, preparing each
// target (reference, type, value, key, invalid reason), and the parameters
// of the single and batch lookup tools.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "app/frame/contracts/static_json_input.hpp"
#include "app/rfq/lookup.hpp"
#include "app/rfq/reasons.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::rfq {

std::expected<TargetInput, errors::Error> bindTargetInput(const Json& value) {
  TargetInput input;
  if (value.is_null()) return input;
  if (!value.is_object()) return std::unexpected(bindMismatch("rfqTargetInput", value, "rfqTargetInput"));
  auto contacts = bindBool(value, "include_contacts", "include_contacts");
  if (!contacts) return std::unexpected(contacts.error());
  input.IncludeContacts = *contacts;
  const Json* targets = foldMember(value, "targets");
  if (targets == nullptr || targets->is_null()) return input;
  if (!targets->is_array()) return std::unexpected(bindMismatch("targets", *targets, "[]rfqTarget"));
  for (const Json& raw : *targets) {
    TargetEntry target;
    if (!raw.is_null()) {
      if (!raw.is_object()) return std::unexpected(bindMismatch("targets", raw, "rfqTarget"));
      auto ref = bindText(raw, "target_ref", "targets.target_ref");
      if (!ref) return std::unexpected(ref.error());
      auto type = bindText(raw, "type", "targets.type");
      if (!type) return std::unexpected(type.error());
      auto text = bindText(raw, "value", "targets.value");
      if (!text) return std::unexpected(text.error());
      target = {*ref, *type, *text};
    }
    input.Targets.push_back(std::move(target));
  }
  return input;
}

std::expected<LoadedTargets, errors::Error> loadTargetInput(std::string_view path) {
  StaticJSONInputRequest req;
  req.JSONFilePath = std::string(path);
  req.JSONFileFlag = "--json-file";
  req.Required = true;
  req.MissingMessage = "must provide --json-file with RFQ query targets";
  auto read = readStaticJSONValueWithCleanup(req);
  if (!read) return std::unexpected(read.error());
  const Json value = read->Value ? *read->Value : Json();
  auto bound = bindTargetInput(value);
  if (!bound) {
    return std::unexpected(errors::NewValidation(
        fmt::format("--json-file has invalid RFQ target shape: {}", bound.error().Text()),
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("rfq_target_input_invalid"),
         errors::WithCause(bound.error())}));
  }
  if (bound->Targets.empty()) {
    return std::unexpected(errors::NewValidation("target input must contain at least one target",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  if (bound->Targets.size() > kMaxTargets) {
    return std::unexpected(errors::NewValidation(
        fmt::format("input_limit_exceeded: at most {} RFQ targets are allowed", kMaxTargets),
        {errors::WithReason(reasons::kInputLimitExceeded)}));
  }
  LoadedTargets loaded;
  loaded.input = std::move(*bound);
  loaded.cleanupPath = read->CleanupPath;
  loaded.cleanup = read->Cleanup;
  return loaded;
}

std::expected<std::int64_t, errors::Error> parsePositiveInt64(std::string_view raw) {
  std::string_view text = strutil::TrimSpace(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t n = 0;
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), strutil::IsASCIIDigit);
  if (digits) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) return n;
  }
  return std::unexpected(errors::New("target value must be a positive int64"));
}

bool validTargetURL(std::string_view raw) {
  const std::string_view text = strutil::TrimSpace(raw);
  auto parsed = strutil::ParseURL(text);
  if (!parsed) return false;
  return (parsed->Scheme == "http" || parsed->Scheme == "https") && parsed->HasAuthority && !parsed->Hostname().empty();
}

const std::vector<std::string>& externalMarketplaceDomains() {
  static const std::vector<std::string> domains = {"made-in-china.com", "tradewheel.com"};
  return domains;
}

bool hostMatchesDomain(std::string_view rawHost, std::string_view rawDomain) {
  std::string host = strutil::Lower(strutil::Trim(rawHost));
  const std::string domain = strutil::Lower(strutil::Trim(rawDomain));
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || domain.empty()) return false;
  return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
}

namespace {

bool hasQueryParameter(std::string_view rawQuery, std::string_view name) {
  for (const std::string& part : strutil::Split(rawQuery, "&")) {
    const std::size_t eq = part.find('=');
    if (std::string_view(part).substr(0, eq) == name) return true;
  }
  return false;
}

}  // namespace

bool knownTargetURLTypeMismatch(std::string_view type, std::string_view link) {
  auto parsed = strutil::ParseURL(strutil::TrimSpace(link));
  if (!parsed) return false;
  const std::string path = strutil::Lower(parsed->RawPath);
  const std::string host = strutil::Lower(parsed->Hostname());
  bool external = false;
  for (const std::string& domain : externalMarketplaceDomains()) external = external || hostMatchesDomain(host, domain);
  if (type == "external_rfq_url") return !external;
  if (type == "rfq_url") {
    return strutil::Contains(path, "/rfq/quotation/") || strutil::Contains(path, "rfqquotationdetail") ||
           hasQueryParameter(parsed->RawQuery, "qid_detail") || external;
  }
  return false;
}

namespace {

bool isNumericType(std::string_view type) { return type == "plain_rfq_id" || type == "quote_id"; }
bool isLinkType(std::string_view type) {
  return type == "rfq_url" || type == "external_rfq_url" || type == "quote_detail_url";
}

std::string invalidReason(const PreparedTarget& t, const std::vector<std::string_view>& accepted,
                          std::string& keyValue) {
  if (std::find(accepted.begin(), accepted.end(), t.Type) == accepted.end()) return "unsupported_target_type";
  if (t.Value.empty()) return "empty_target_value";
  if (isNumericType(t.Type)) {
    auto n = parsePositiveInt64(t.Value);
    if (!n) return "invalid_numeric_target";
    keyValue = std::to_string(*n);
  }
  if (isLinkType(t.Type)) {
    if (!validTargetURL(t.Value)) return "invalid_target_url";
    if (knownTargetURLTypeMismatch(t.Type, t.Value)) return "target_url_type_mismatch";
  }
  if (t.Type == "quote_form_url") return "quote_form_url_not_allowed";
  return "";
}

}  // namespace

std::expected<std::vector<PreparedTarget>, errors::Error> prepareTargets(
    const std::vector<TargetEntry>& targets, const std::vector<std::string_view>& accepted) {
  std::vector<PreparedTarget> prepared;
  std::set<std::string> refs;
  for (std::size_t j = 0; j < targets.size(); ++j) {
    PreparedTarget t;
    t.TargetRef = strutil::Trim(targets[j].TargetRef);
    if (t.TargetRef.empty()) t.TargetRef = fmt::format("target-{:04d}", j + 1);
    if (!refs.insert(t.TargetRef).second) {
      return std::unexpected(errors::NewValidation(
          fmt::format("duplicate target_ref {}", strutil::Quote(t.TargetRef)),
          {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("duplicate_target_ref")}));
    }
    t.Type = strutil::Lower(strutil::Trim(targets[j].Type));
    t.Value = std::string(strutil::TrimSpace(targets[j].Value));
    std::string keyValue = t.Value;
    t.Invalid = invalidReason(t, accepted, keyValue);
    t.Key = t.Type + std::string(1, '\0') + keyValue;
    prepared.push_back(std::move(t));
  }
  return prepared;
}

std::vector<PreparedTarget> dedupTargets(const std::vector<PreparedTarget>& prepared) {
  std::vector<PreparedTarget> kept;
  std::set<std::string> seen;
  for (const PreparedTarget& t : prepared) {
    if (t.Invalid.empty() && seen.insert(t.Key).second) kept.push_back(t);
  }
  return kept;
}

namespace {

struct ParamNames {
  std::string_view type, single, detailBatch, quoteBatch;
};
constexpr ParamNames kParamNames[] = {
    {"plain_rfq_id", "rfqId", "rfqIds", "rfqIds"},
    {"encrypted_rfq_id", "encRfqId", "encRfqIds", "encRfqIds"},
    {"rfq_url", "rfqUrl", "rfqUrls", "rfqUrls"},
    {"external_rfq_id", "rfqId", "", ""},
    {"external_rfq_url", "rfqUrl", "", ""},
    {"quote_id", "quoteId", "", "quoteIds"},
    {"quote_detail_url", "quoteUrl", "", "quoteUrls"},
};

const ParamNames* namesOf(std::string_view type) {
  for (const ParamNames& n : kParamNames) {
    if (n.type == type) return &n;
  }
  return nullptr;
}

std::expected<Json, errors::Error> paramValue(const PreparedTarget& t) {
  if (!isNumericType(t.Type)) return Json(t.Value);
  auto n = parsePositiveInt64(t.Value);
  if (!n) return std::unexpected(n.error());
  return Json(*n);
}

std::expected<Json, errors::Error> listParams(std::string_view name, const std::vector<PreparedTarget>& targets) {
  Json list = Json::array();
  for (const PreparedTarget& t : targets) {
    auto v = paramValue(t);
    if (!v) return std::unexpected(v.error());
    list.push_back(std::move(*v));
  }
  Json params = Json::object();
  params[std::string(name)] = std::move(list);
  return params;
}

}  // namespace

std::expected<Json, errors::Error> targetSingleParams(const PreparedTarget& target) {
  const ParamNames* names = namesOf(target.Type);
  if (names == nullptr) return std::unexpected(errors::New("unsupported target type"));
  auto v = paramValue(target);
  if (!v) return std::unexpected(v.error());
  Json params = Json::object();
  params[std::string(names->single)] = std::move(*v);
  return params;
}

std::expected<Json, errors::Error> targetBatchDetailParams(std::string_view type,
                                                           const std::vector<PreparedTarget>& targets) {
  const ParamNames* names = namesOf(type);
  if (names == nullptr || names->detailBatch.empty()) {
    return std::unexpected(errors::New("unsupported RFQ detail batch target type"));
  }
  return listParams(names->detailBatch, targets);
}

std::expected<Json, errors::Error> targetBatchQuoteParams(std::string_view type,
                                                          const std::vector<PreparedTarget>& targets) {
  if (targets.empty()) return std::unexpected(errors::New("RFQ quote batch targets must not be empty"));
  for (const PreparedTarget& t : targets) {
    if (t.Type != type) return std::unexpected(errors::New("RFQ quote batch targets must use one target type"));
  }
  const ParamNames* names = namesOf(type);
  if (names == nullptr || names->quoteBatch.empty()) {
    return std::unexpected(errors::New("unsupported RFQ quote batch target type"));
  }
  return listParams(names->quoteBatch, targets);
}

std::expected<std::string, errors::Error> targetBatchMapKey(const PreparedTarget& target) {
  if (!isNumericType(target.Type)) return target.Value;
  auto n = parsePositiveInt64(target.Value);
  if (!n) return std::unexpected(n.error());
  return std::to_string(*n);
}

}  // namespace sellbox::app::rfq
