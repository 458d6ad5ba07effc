// The public payload of a download result: fixed keys, nulls for an absent
// Ready identity, the unified runtime error, and the named Ready refs, each
// checked to stay inside the request's Ready directory.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "agentcontract/outcome_counts.hpp"
#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/download_run.hpp"
#include "jobruntime/ready.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
namespace {

// Text of nothing but spaces counts as absent too and becomes null, so "" and "   " give the same
// payload; other text is passed on untrimmed.
jsonstrict::Value dlprojTextOrNull(const std::string& text) {
  if (strutil::Blank(text)) return nullptr;
  return text;
}

// Equal to its slash-path cleaning: no empty or "." segment, and ".." only
// in front (where lexical cleaning keeps it), unless the whole path is ".".
bool dlprojCleanRelative(std::string_view ref) {
  if (ref == ".") return true;
  const std::vector<std::string> segments = strutil::Split(ref, "/");
  // True until the first ordinary name: "../ready/x" passes here, while the ".." in
  // "ready/ca-1/../ca-2" comes after a name and fails. A trailing slash fails as well, through the
  // empty last segment.
  bool leading = true;
  for (const std::string& segment : segments) {
    if (segment.empty() || segment == ".") return false;
    if (segment == "..") {
      if (!leading) return false;
      continue;
    }
    leading = false;
  }
  return true;
}

}  // namespace

std::expected<void, errors::Error> validateDownloadReadyRef(std::string_view analysisRequestID, std::string_view ref) {
  auto manifestRef = jobruntime::ReadyManifestRef(analysisRequestID);
  if (!manifestRef) return std::unexpected(manifestRef.error());
  // The empty test has to come first, because front() on an empty view is undefined.
  if (ref.empty() || strutil::Untrimmed(ref) || ref.find('\\') != std::string_view::npos || ref.front() == '/' ||
      !dlprojCleanRelative(ref)) {
    return std::unexpected(errors::New("Ready ref must be a canonical runtime-relative path"));
  }
  // Drops the file name: "ready/ca-1/dataset_manifest.json" gives "ready/ca-1".
  const std::string dir = manifestRef->substr(0, manifestRef->rfind('/'));
  // The added slash keeps "ready/ca-10/c.json" out of "ready/ca-1" and refuses the directory
  // itself. A prefix test is enough because a ".." after a name was already refused.
  if (!strutil::StartsWith(ref, dir + "/")) {
    return std::unexpected(errors::New("Ready ref must remain under " + strutil::Quote(dir)));
  }
  return {};
}

DownloadResultProjection downloadProjectionOf(const jobruntime::DownloadResult& result) {
  // What the runtime result cannot tell stays empty, and the time limit and partial flag keep
  // their defaults until the caller sets them.
  return {.Status = result.Status,
          .AnalysisRequestID = result.AnalysisRequestID,
          .RunID = result.RunID,
          .ReadyManifestRef = result.ReadyManifestRef,
          .ReadyToken = result.ReadyToken,
          .RuntimeMode = result.RuntimeMode,
          .Error = result.Error,
          .Warnings = {},
          .ReadyRefs = {},
          .PlannedAndFailed = std::nullopt};
}

std::expected<jsonstrict::Value, errors::Error> projectDownloadResult(
    const DownloadResultProjection& result) {
  jsonstrict::Value payload = jsonstrict::Value::object();
  payload["status"] = result.Status;
  payload["analysisRequestId"] = result.AnalysisRequestID;
  payload["runId"] = result.RunID;
  payload["readyManifestRef"] = dlprojTextOrNull(result.ReadyManifestRef);
  payload["readyToken"] = dlprojTextOrNull(result.ReadyToken);
  payload["runtimeMode"] = result.RuntimeMode;
  if (auto error = unifyDownloadRuntimeErrorPayload(result.Error)) {
    payload["error"] = std::move(*error);
  } else {
    payload["error"] = nullptr;
  }
  payload["maxRunSeconds"] = result.MaxRunSeconds;
  payload["partial"] = result.Partial;
  payload["warnings"] = jsonstrict::Value::array();
  for (const std::string& warning : result.Warnings) payload["warnings"].push_back(warning);
  // With 5 planned and 2 failed the counts read total 5, made 3, failed 2, so failed must not
  // exceed planned. Without the pair the key is left out, not null.
  if (result.PlannedAndFailed) {
    const auto [planned, failed] = *result.PlannedAndFailed;
    payload[agentcontract::kOutcomeCountsKey] = agentcontract::OutcomeCountsJSON(
        {.total = planned, .made = planned - failed, .failed = failed, .reason = "all_message_days_failed"});
  }
  // Runs after the fixed keys are in place, so contains() stops a ref named "status" from
  // overwriting the status, and a repeated name from replacing the earlier ref.
  for (const auto& [name, ref] : result.ReadyRefs) {
    if (name.empty() || strutil::Untrimmed(name) || payload.contains(name)) {
      return std::unexpected(errors::New("invalid download Ready result field " + strutil::Quote(name)));
    }
    if (auto valid = validateDownloadReadyRef(result.AnalysisRequestID, ref); !valid) {
      return std::unexpected(
          errors::Wrapf("project download Ready result field " + strutil::Quote(name), valid.error()));
    }
    payload[name] = ref;
  }
  return payload;
}

}  // namespace sellbox::app::chatanalysis
