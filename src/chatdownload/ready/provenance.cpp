#include "chatdownload/ready/provenance.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/strict_fields.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/ready/acquisition_stats.hpp"
#include "chatdownload/ready/acquisition_stats_fields.hpp"
#include "chatdownload/shared/request_fields.hpp"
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

// A list of texts; any other JSON value (a null element too) fails with the
// reader's own words. Wrapped in OptionalWith, absent or null stay unset so
// the field rules report them.
struct ProvTextList : jsonstrict::fields::ValueCodec<std::vector<std::string>> {
  template <class D>
  static jsonstrict::fields::Result<D> Read(const jsonstrict::fields::Value& v, std::string_view /*key*/,
                                            std::vector<std::string>& out) {
    static_assert(std::is_same_v<typename D::Error, errors::Error>);
    const auto fault = [] { return std::unexpected(errors::New("cannot unmarshal into a list of strings")); };
    if (!v.is_array()) return fault();
    out.clear();
    for (const auto& item : v) {
      if (!item.is_string()) return fault();
      out.push_back(item.get<std::string>());
    }
    return {};
  }
};

// provenance_ready.json as stored: the lists and the statistics may be
// absent from a damaged or a version 2 file.
struct ProvFile {
  std::string SchemaVersion;
  std::string AnalysisRequestID;
  std::string TerminalStatus;
  bool Partial = false;
  std::optional<std::vector<std::string>> Warnings;
  std::optional<std::vector<std::string>> Failures;
  chatdownload::Request Request;
  std::optional<AcquisitionStats> Stats;
};

const auto& FieldsOf(std::type_identity<ProvFile>) {
  namespace f = jsonstrict::fields;
  using F = ProvFile;
  using List = f::OptionalWith<ProvTextList>;
  static const auto table = f::Record<F>(
      "Ready provenance", f::Bytes::Frozen, f::Member("schemaVersion", &F::SchemaVersion),
      f::Member("analysisRequestId", &F::AnalysisRequestID), f::Member("terminalStatus", &F::TerminalStatus),
      f::Member("partial", &F::Partial), f::MemberWith<List>("warnings", &F::Warnings),
      f::MemberWith<List>("failures", &F::Failures), f::Member("request", &F::Request),
      f::Member("acquisitionStats", &F::Stats, f::Emit::OmitEmpty));
  return table;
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
  const ProvFile file{p.SchemaVersion, p.AnalysisRequestID, p.TerminalStatus, p.Partial, p.Warnings, p.Failures,
                      p.Request, std::nullopt};
  auto bytes = jobruntime::MarshalPersistedJSON(jsonstrict::fields::Encode(file));
  if (!bytes) return std::unexpected(errors::Wrapf("marshal Ready provenance", bytes.error()));
  built.Bytes = std::move(*bytes);
  return built;
}

std::expected<ReadyProvenance, errors::Error> DecodeReadyProvenance(std::string_view data) {
  ProvFile file;
  auto decoded = oc::DecodeStrictFields(data, file);
  if (!decoded) return std::unexpected(errors::Wrapf("decode Ready provenance", decoded.error()));

  if (file.SchemaVersion == kReadyProvenanceSchemaV1) {
    if (file.Stats) return provFail("Ready provenance v1 cannot contain acquisitionStats");
  } else if (file.SchemaVersion == kReadyProvenanceSchemaV2) {
    SELLBOX_TRY(validateAcquisitionStats(file.Stats));
    if (file.Stats->FailedWorkItems != static_cast<std::int64_t>(file.Failures ? file.Failures->size() : 0)) {
      return provFail("Ready acquisitionStats failedWorkItems does not match provenance failures");
    }
  } else {
    return provFail("Ready provenance has an unsupported schemaVersion");
  }
  const bool listsPresent = file.Warnings.has_value() && file.Failures.has_value();
  ReadyProvenance p{std::move(file.SchemaVersion),  std::move(file.AnalysisRequestID),
                    std::move(file.TerminalStatus), file.Partial,
                    std::move(file.Warnings).value_or(std::vector<std::string>{}),
                    std::move(file.Failures).value_or(std::vector<std::string>{}),
                    std::move(file.Request)};
  SELLBOX_TRY(provValidateFields(p, listsPresent));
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
