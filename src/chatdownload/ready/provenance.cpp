#include "chatdownload/ready/provenance.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/ready/acquisition_stats.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::chatdownload {

namespace oc = objectcontract;

namespace {

std::unexpected<errors::Error> provFail(std::string_view detail) {
  return std::unexpected(oc::ContractError(detail));
}

bool provIsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Non-empty and unchanged by trimming. Unicode blanks count too: the request
// normaliser trims exactly those from a plain text field, so it is the rule.
bool provCanonicalText(std::string_view text) {
  if (text.empty()) return false;
  if (provIsSpace(static_cast<unsigned char>(text.front())) || provIsSpace(static_cast<unsigned char>(text.back()))) {
    return false;
  }
  Request probe;
  probe.PolicyProfile = std::string(text);
  return NormalizeRequest(probe).PolicyProfile == text;
}

std::string provQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

jsonstrict::Value provRequestJSON(const Request& request) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["analysisRequestId"] = request.AnalysisRequestID;
  jsonstrict::Value scope = jsonstrict::Value::object();
  scope["domain"] = request.Scope.Domain;
  scope["accountIds"] = jsonstrict::Value::array();
  for (const auto& id : request.Scope.AccountIDs) scope["accountIds"].push_back(id);
  out["scope"] = std::move(scope);
  jsonstrict::Value range = jsonstrict::Value::object();
  range["startDate"] = request.TimeRange.StartDate;
  range["endDate"] = request.TimeRange.EndDate;
  range["timezone"] = request.TimeRange.Timezone;
  out["timeRange"] = std::move(range);
  jsonstrict::Value include = jsonstrict::Value::object();
  include["conversations"] = request.Include.Conversations;
  include["messages"] = request.Include.Messages;
  out["include"] = std::move(include);
  out["policyProfile"] = request.PolicyProfile;
  return out;
}

jsonstrict::Value provJSON(const ReadyProvenance& provenance) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schemaVersion"] = provenance.SchemaVersion;
  out["analysisRequestId"] = provenance.AnalysisRequestID;
  out["terminalStatus"] = provenance.TerminalStatus;
  out["partial"] = provenance.Partial;
  out["warnings"] = jsonstrict::Value::array();
  for (const auto& w : provenance.Warnings) out["warnings"].push_back(w);
  out["failures"] = jsonstrict::Value::array();
  for (const auto& f : provenance.Failures) out["failures"].push_back(f);
  out["request"] = provRequestJSON(provenance.Request);
  return out;
}

// The field rules; `listsPresent` is false when a decoded file lacked
// warnings or failures (or held null there).
std::expected<void, errors::Error> provValidateFields(const ReadyProvenance& p, bool listsPresent) {
  if (p.AnalysisRequestID != p.Request.AnalysisRequestID) {
    return provFail("Ready provenance analysisRequestId does not match request");
  }
  if (p.TerminalStatus != "ready" && p.TerminalStatus != "partial_ready") {
    return provFail("Ready provenance terminalStatus must be ready or partial_ready");
  }
  if (p.Partial != (p.TerminalStatus == "partial_ready")) {
    return provFail("Ready provenance partial does not match terminalStatus");
  }
  if (!listsPresent) return provFail("Ready provenance warnings and failures must be arrays");
  for (const auto& w : p.Warnings) {
    if (!provCanonicalText(w)) return provFail("Ready provenance warnings must be canonical non-empty strings");
  }
  for (std::size_t i = 0; i < p.Failures.size(); ++i) {
    if (!provCanonicalText(p.Failures[i])) {
      return provFail("Ready provenance failures must be canonical non-empty strings");
    }
    if (i > 0 && !(p.Failures[i - 1] < p.Failures[i])) {
      return provFail("Ready provenance failures must be sorted and unique");
    }
  }
  if (p.Failures.empty() == p.Partial) return provFail("Ready provenance failures do not match partial");
  if (NormalizeRequest(p.Request) != p.Request) return provFail("Ready provenance request is not canonical");
  auto endDay = parseAnalysisDate(p.Request.TimeRange.EndDate);
  if (!endDay) return provFail("Ready provenance request timeRange.endDate is invalid");
  auto valid = ValidateRequest(*endDay + std::chrono::hours(24), p.Request);
  if (!valid) return provFail("Ready provenance request is invalid: " + valid.error().Text());
  return {};
}

// A list member that must be a JSON array of strings; null or absent leave
// *present false so the field rules report it.
oc::StrictRecord::Assign provStringList(std::vector<std::string>* out, bool* present) {
  return [out, present](std::string_view raw) -> std::expected<void, errors::Error> {
    auto value = jsonstrict::Decode(raw);
    if (!value) return std::unexpected(errors::New(value.error().message));
    if (value->is_null()) return {};
    if (!value->is_array()) return std::unexpected(errors::New("cannot unmarshal into a list of strings"));
    out->clear();
    for (const auto& item : *value) {
      if (!item.is_string()) return std::unexpected(errors::New("cannot unmarshal into a list of strings"));
      out->push_back(item.get<std::string>());
    }
    *present = true;
    return {};
  };
}

}  // namespace

std::expected<void, errors::Error> validateReadyProvenanceFields(const ReadyProvenance& provenance) {
  return provValidateFields(provenance, true);
}

std::expected<void, errors::Error> validateReadyProvenance(const ReadyProvenance& provenance) {
  if (provenance.SchemaVersion != kReadyProvenanceSchemaV1) {
    return provFail("Ready provenance has an unsupported schemaVersion");
  }
  return validateReadyProvenanceFields(provenance);
}

std::expected<BuiltReadyProvenance, errors::Error> buildReadyProvenance(const std::map<std::string, bool>& failedKeys,
                                                                        const std::vector<std::string>& warnings,
                                                                        const Request& request) {
  BuiltReadyProvenance built;
  ReadyProvenance& p = built.Provenance;
  p.Request = NormalizeRequest(request);
  for (const auto& [key, failed] : failedKeys) {
    if (failed) p.Failures.push_back(key);  // std::map iterates in byte order
  }
  p.Partial = !p.Failures.empty();
  p.TerminalStatus = p.Partial ? "partial_ready" : "ready";
  p.Warnings = warnings;
  p.SchemaVersion = std::string(kReadyProvenanceSchemaV1);
  p.AnalysisRequestID = p.Request.AnalysisRequestID;
  SELLBOX_TRY(validateReadyProvenance(p));
  auto bytes = jobruntime::MarshalPersistedJSON(provJSON(p));
  if (!bytes) return std::unexpected(errors::Wrapf("marshal Ready provenance", bytes.error()));
  built.Bytes = std::move(*bytes);
  return built;
}

std::expected<ReadyProvenance, errors::Error> DecodeReadyProvenance(std::string_view data) {
  ReadyProvenance p;
  bool warningsPresent = false;
  bool failuresPresent = false;
  bool statsPresent = false;
  AcquisitionStats stats;
  Request& r = p.Request;

  oc::StrictRecord scope;
  scope.String("domain", &r.Scope.Domain).StringList("accountIds", &r.Scope.AccountIDs);
  oc::StrictRecord range;
  range.String("startDate", &r.TimeRange.StartDate)
      .String("endDate", &r.TimeRange.EndDate)
      .String("timezone", &r.TimeRange.Timezone);
  oc::StrictRecord include;
  include.Bool("conversations", &r.Include.Conversations).Bool("messages", &r.Include.Messages);
  oc::StrictRecord request;
  request.String("analysisRequestId", &r.AnalysisRequestID)
      .Record("scope", scope)
      .Record("timeRange", range)
      .Record("include", include)
      .String("policyProfile", &r.PolicyProfile);
  oc::StrictRecord top;
  top.String("schemaVersion", &p.SchemaVersion)
      .String("analysisRequestId", &p.AnalysisRequestID)
      .String("terminalStatus", &p.TerminalStatus)
      .Bool("partial", &p.Partial)
      .Field("warnings", provStringList(&p.Warnings, &warningsPresent))
      .Field("failures", provStringList(&p.Failures, &failuresPresent))
      .Record("request", request)
      .Record("acquisitionStats", AcquisitionStatsRecord(&stats), &statsPresent);
  auto decoded = oc::DecodeStrictJSON(data, top);
  if (!decoded) return std::unexpected(errors::Wrapf("decode Ready provenance", decoded.error()));

  if (p.SchemaVersion == kReadyProvenanceSchemaV1) {
    if (statsPresent) return provFail("Ready provenance v1 cannot contain acquisitionStats");
  } else if (p.SchemaVersion == kReadyProvenanceSchemaV2) {
    std::optional<AcquisitionStats> present;
    if (statsPresent) present = stats;
    SELLBOX_TRY(validateAcquisitionStats(present));
    if (stats.FailedWorkItems != static_cast<std::int64_t>(p.Failures.size())) {
      return provFail("Ready acquisitionStats failedWorkItems does not match provenance failures");
    }
  } else {
    return provFail("Ready provenance has an unsupported schemaVersion");
  }
  SELLBOX_TRY(provValidateFields(p, warningsPresent && failuresPresent));
  p.Request = NormalizeRequest(p.Request);
  return p;
}

std::expected<void, errors::Error> validateReadyArtifactSet(const jobruntime::DatasetManifest& manifest) {
  const auto& artifacts = manifest.Artifacts;
  if (artifacts.size() != 2 && artifacts.size() != 3) {
    return provFail("chat-analysis Ready must contain the legacy two artifacts or the provenance-bound three artifacts");
  }
  for (std::string_view name : {kConversationsReadyFileName, kMessagesReadyFileName}) {
    if (!artifacts.contains(std::string(name))) {
      return provFail("chat-analysis Ready is missing artifact " + provQuote(name));
    }
  }
  if (artifacts.size() == 3 && !artifacts.contains(std::string(kProvenanceReadyFileName))) {
    return provFail("chat-analysis Ready is missing artifact " + provQuote(kProvenanceReadyFileName));
  }
  return {};
}

std::expected<void, errors::Error> ValidateReadyContract(const jobruntime::ReadySnapshot& snapshot) {
  SELLBOX_TRY(validateReadyArtifactSet(snapshot.Manifest));
  if (snapshot.ArtifactRefs.size() != snapshot.Manifest.Artifacts.size()) {
    return provFail("chat-analysis Ready artifact refs do not match its manifest");
  }
  for (const auto& [name, checksum] : snapshot.Manifest.Artifacts) {
    (void)checksum;
    auto it = snapshot.ArtifactRefs.find(name);
    const std::string want = "ready/" + snapshot.Manifest.AnalysisRequestID + "/" + name;
    if (it == snapshot.ArtifactRefs.end() || it->second != want) {
      return provFail("chat-analysis Ready artifact " + provQuote(name) + " has an invalid ref");
    }
  }
  return {};
}

}  // namespace sellbox::chatdownload
