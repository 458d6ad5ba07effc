/*
 * Derives a per-request guard file path, and reads, writes and checks the small JSON record stored
 * there, which ties one turn to a single requirement hash and as-of date. The path comes from a
 * hash over the workspace fingerprint and the trace identity, so the same inputs lead back to the
 * same file. A record is either attempted, with no plan hash, or frozen, with one; the reader
 * rejects other combinations. The check works on a record already read and compares it with the
 * values of the current call.
 */
#include "app/storeengine/plans/plan_guard.hpp"
#include "pathutils/pathutils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/storeengine/atomic_files.hpp"
#include "app/storeengine/workspace.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::storeengine {
namespace {

// These two words are stored in the guard file and compared again on reading, so changing either
// makes existing records with that status invalid.
constexpr std::string_view kSawsPgAttempted = "attempted";
constexpr std::string_view kSawsPgFrozen = "frozen";

// The per-user cache directory: $XDG_CACHE_HOME, else ~/.cache.
std::expected<std::string, errors::Error> sawsPgUserCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An empty variable counts as unset and falls through to HOME.
  if (xdg != nullptr && *xdg != '\0') {
    // A relative value is an error and does not fall back to HOME, since the location would
    // otherwise shift with the working directory.
    if (xdg[0] != '/') return std::unexpected(errors::New("path in $XDG_CACHE_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(errors::New("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return std::string(home) + "/.cache";
}

// Both refusals share one reason and differ in the subreason, so a caller that must tell them
// apart has to look at the subreason.
errors::Error sawsPgRefusal(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason("invalid_parameter_value"), errors::WithSubreason(std::move(subreason))});
}

// Builds the record for both statuses, always under the V2 schema; V1 is accepted on reading but
// not written here.
jsonstrict::Value sawsPgGuardJSON(std::string_view status, std::string_view requirementHash, std::string_view asOf,
                                  std::string_view planHash) {
  jsonstrict::Value out = jsonstrict::Value::object();
  out["schema"] = std::string(kLocalStoreAnalyticsTurnPlanGuardSchemaV2);
  out["status"] = std::string(status);
  out["requirement_hash"] = std::string(requirementHash);
  out["as_of"] = std::string(asOf);
  // An attempted record is built with an empty hash and so has no plan_hash key. The reader then
  // leaves PlanHash empty, which is what it demands for that status.
  if (!planHash.empty()) out["plan_hash"] = std::string(planHash);
  return out;
}

}  // namespace

// Returns the first non-blank value in the order the names are given, trimmed. With
// {"userRequestId", "traceId"}, a userRequestId of "  " is skipped and traceId is used; if no name
// yields text the result is empty.
std::string localStoreAnalyticsTraceString(const std::map<std::string, std::string>& trace,
                                           std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = trace.find(std::string(name));
    if (it == trace.end()) continue;
    std::string value = strutil::Trim(it->second);
    if (!value.empty()) return value;
  }
  return {};
}

// A missing trace, conversation or request is not an error: the result is a default location on
// which HasIdentity was not set here. Callers should test that flag before using Path. An error
// means only that the cache directory could not be resolved.
std::expected<localStoreAnalyticsTurnPlanGuardLocation, errors::Error> localStoreAnalyticsTurnPlanGuardPath(
    const localStoreAnalyticsWorkspace& workspace, std::string_view planOutputPath) {
  std::optional<backend::kestrel::TraceObject> trace = backend::kestrel::LoadMcpTraceContext();
  if (!trace) return localStoreAnalyticsTurnPlanGuardLocation{};
  const std::string conversation = localStoreAnalyticsTraceString(*trace, {"conversationId"});
  const std::string request = localStoreAnalyticsTraceString(*trace, {"userRequestId", "traceId"});
  if (conversation.empty() || request.empty()) return localStoreAnalyticsTurnPlanGuardLocation{};
  // The connection is optional; when empty it still takes its place in the hashed material below.
  const std::string connection = localStoreAnalyticsTraceString(*trace, {"connectId"});

  std::string material = workspace.Fingerprint;
  // The NUL before each part keeps the boundaries distinct: without it, "ab" then "c" and "a" then
  // "bc" would give the same hash. Changing the order, the parts or the trimming moves the path,
  // and guards already on disk would no longer be found.
  for (const std::string& part : {connection, conversation, request, strutil::Trim(planOutputPath)}) {
    material.push_back('\0');
    material += part;
  }
  auto cache = sawsPgUserCacheDir();
  if (!cache) return std::unexpected(errors::Wrapf("resolve local store analytics plan guard cache", cache.error()));
  localStoreAnalyticsTurnPlanGuardLocation location;
  location.HasIdentity = true;
  // Only the path is computed; this function creates neither the directory nor the file.
  location.Path = *cache + "/sellbox/local-store-analytics/frozen-plans/" + strutil::SHA256Hex(material) + ".json";
  return location;
}

// Has three outcomes: an empty optional when no file exists, a validated guard, or an error. A
// damaged record is therefore reported and not mistaken for a turn without a guard.
std::expected<std::optional<localStoreAnalyticsTurnPlanGuard>, errors::Error> readLocalStoreAnalyticsTurnPlanGuard(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means "no guard yet"; other failures, such as denied permission, are
    // returned as errors.
    if (errno == ENOENT) return std::optional<localStoreAnalyticsTurnPlanGuard>{};
    return std::unexpected(errors::FromErrno("open", path, errno));
  }
  auto read = pathutils::ReadDescriptor(fd, path);
  if (!read) return std::unexpected(read.error());
  const std::string& text = *read;

  auto decodeFailure = [](std::string cause) {
    return std::unexpected(errors::Wrapf("decode local store analytics plan guard", errors::New(std::move(cause))));
  };
  auto decoded = jsonstrict::Decode(text);
  if (!decoded) {
    const auto kind = decoded.error().kind;
    // Extra content after the first JSON value gets its own message; other decode errors carry the
    // decoder's text.
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(errors::New("local store analytics plan guard contains trailing JSON"));
    }
    return decodeFailure(decoded.error().message);
  }
  if (!decoded->is_object()) return decodeFailure("plan guard is not a JSON object");
  localStoreAnalyticsTurnPlanGuard guard;
  for (auto it = decoded->begin(); it != decoded->end(); ++it) {
    // Maps each key to its member, and a key outside the five fails the read, even when its value
    // is null. A new field must be added here before a writer emits it.
    std::string* field = nullptr;
    if (it.key() == "schema") field = &guard.Schema;
    else if (it.key() == "status") field = &guard.Status;
    else if (it.key() == "requirement_hash") field = &guard.RequirementHash;
    else if (it.key() == "as_of") field = &guard.AsOf;
    else if (it.key() == "plan_hash") field = &guard.PlanHash;
    else return decodeFailure("unknown field " + strutil::Quote(it.key()));
    // Null acts like a missing field and leaves the member as it was. A null plan_hash is thus
    // fine for an attempted record, while a null requirement_hash fails the length test below.
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) return decodeFailure("field " + strutil::Quote(it.key()) + " must be a string");
    *field = it.value().get<std::string>();
  }
  // V1 records are treated as frozen whatever status they carry. This has to precede validation,
  // where a V1 record without a 64-character plan hash is then rejected.
  if (guard.Schema == kLocalStoreAnalyticsTurnPlanGuardSchemaV1) guard.Status = std::string(kSawsPgFrozen);
  const bool schemaKnown =
      guard.Schema == kLocalStoreAnalyticsTurnPlanGuardSchemaV1 || guard.Schema == kLocalStoreAnalyticsTurnPlanGuardSchemaV2;
  // Status and plan hash must agree: frozen needs a hash of exactly 64 characters, attempted needs
  // none. An attempted record that has a hash is as invalid as a frozen one without.
  const bool valid = schemaKnown && guard.RequirementHash.size() == 64 && !strutil::Blank(guard.AsOf) &&
                     ((guard.Status == kSawsPgFrozen && guard.PlanHash.size() == 64) ||
                      (guard.Status == kSawsPgAttempted && guard.PlanHash.empty()));
  if (!valid) return std::unexpected(errors::New("local store analytics plan guard is invalid"));
  return guard;
}

// Records the requirement and date before a plan hash is known; passing no hash is what keeps the
// record valid as attempted.
std::expected<void, errors::Error> writeLocalStoreAnalyticsTurnPlanAttemptGuard(const std::string& path,
                                                                               std::string_view requirementHash,
                                                                               std::string_view asOf) {
  auto written = writeLocalStoreAnalyticsJSONAtomic(path, sawsPgGuardJSON(kSawsPgAttempted, requirementHash, asOf, {}));
  if (!written) return std::unexpected(errors::Wrapf("write local store analytics plan attempt guard", written.error()));
  return {};
}

// The plan hash must have 64 characters. It is not checked here, and a record with another length
// is refused by the reader later.
std::expected<void, errors::Error> writeLocalStoreAnalyticsTurnPlanGuard(const std::string& path,
                                                                        std::string_view requirementHash,
                                                                        std::string_view asOf, std::string_view planHash) {
  auto written = writeLocalStoreAnalyticsJSONAtomic(path, sawsPgGuardJSON(kSawsPgFrozen, requirementHash, asOf, planHash));
  if (!written) return std::unexpected(errors::Wrapf("write local store analytics plan guard", written.error()));
  return {};
}

errors::Error localStoreAnalyticsPlanAlreadyFrozenError() {
  return sawsPgRefusal("this Kestrel turn already contains a frozen plan for a different requirement or as-of date",
                       "plan_already_frozen");
}

// The check below does not compare plan hashes, so a caller holding a newly computed hash has to
// compare it with PlanHash itself and return this error on a difference.
errors::Error localStoreAnalyticsPlanFrozenHashMismatchError() {
  return sawsPgRefusal("the deterministic plan no longer matches this Kestrel turn's frozen plan",
                       "plan_frozen_hash_mismatch");
}

// Compares both values exactly, without trimming, and ignores the status. Success means the same
// requirement and date, not that a plan is frozen, so the caller still has to look at Status.
std::expected<void, errors::Error> checkLocalStoreAnalyticsTurnPlanGuard(const localStoreAnalyticsTurnPlanGuard& guard,
                                                                        std::string_view requirementHash,
                                                                        std::string_view asOf) {
  if (guard.RequirementHash != requirementHash || guard.AsOf != asOf) {
    return std::unexpected(localStoreAnalyticsPlanAlreadyFrozenError());
  }
  return {};
}

}  // namespace sellbox::app::storeengine
