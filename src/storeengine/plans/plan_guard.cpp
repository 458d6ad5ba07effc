/*
 * Keeps one small JSON record per agent turn and plan output path, and compares it with the inputs
 * of a later plan request. The path function derives the file name from the trace context. The
 * reader, the check and the two writers then work with that file, which carries the decision from
 * one command to the next. An attempt record holds the requirement hash and as-of date, and a
 * frozen record adds the plan hash. Test HasIdentity before using Path, because a missing turn
 * identity is an ordinary result and not an error.
 */
#include "storeengine/plans/plan_guard.hpp"
#include "pathutils/pathutils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "storeengine/atomic_files.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/workspace.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {

// The writer sorts the keys.
const auto& FieldsOf(std::type_identity<LocalStoreAnalyticsTurnPlanGuard>) {
  namespace f = jsonstrict::fields;
  using G = LocalStoreAnalyticsTurnPlanGuard;
  // Encode and Decode both go through this table, so a key renamed here changes what is written
  // and what is accepted. As a function-local static it is built once, and the returned reference
  // stays valid.
  static const auto table = f::Record<G>(
      "plan guard", f::Bytes::Free, f::Member("schema", &G::Schema), f::Member("status", &G::Status),
      f::Member("requirement_hash", &G::RequirementHash), f::Member("as_of", &G::AsOf),
      f::Member("plan_hash", &G::PlanHash, f::Emit::OmitEmpty));
  return table;
}

namespace {

// These words are stored in guard files and compared on reading, so changing one makes existing v2
// guards with that status invalid.
constexpr std::string_view kSawsPgAttempted = "attempted";
constexpr std::string_view kSawsPgFrozen = "frozen";

// The per-user cache directory: $XDG_CACHE_HOME, else ~/.cache.
std::expected<std::string, errors::Error> sawsPgUserCacheDir() {
  // Unset and empty both fall through to HOME. A relative value such as "cache" is an error even
  // when HOME is set.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return std::unexpected(errors::New("path in $XDG_CACHE_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(errors::New("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return std::string(home) + "/.cache";
}

errors::Error sawsPgRefusal(std::string message, std::string subreason) {
  return errors::NewValidation(std::move(message),
                               {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason(std::move(subreason))});
}

// Unknown keys and members that are no text refused, in the file's order.
struct SawsPgDialect {
  using Error = std::string;
  static constexpr jsonstrict::fields::Rules kRules{.order = jsonstrict::fields::Order::Document,
                                                    .unknown = jsonstrict::fields::UnknownKeys::Refuse,
                                                    .null_record_empty = false};
  // All members in the table are strings, so a mismatch that expects an object concerns the whole
  // document, for example a top-level array.
  static Error WrongType(const jsonstrict::fields::Mismatch& m) {
    if (m.expected == jsonstrict::fields::Expect::Object) return "plan guard is not a JSON object";
    return "field " + strutil::Quote(m.field) + " must be a string";
  }
  static Error Missing(std::string_view key) { return "field " + strutil::Quote(key) + " is missing"; }
  static Error Unknown(std::string_view /*record*/, std::string_view key) { return "unknown field " + strutil::Quote(key); }
};

// Both writers come through here, so new guards carry the v2 schema and v1 is only read. The
// initializer is positional and all five members are strings: a swapped pair would still compile,
// so keep the struct's order.
jsonstrict::Value sawsPgGuardJSON(std::string_view status, std::string_view requirementHash, std::string_view asOf,
                                  std::string_view planHash) {
  return jsonstrict::fields::Encode(LocalStoreAnalyticsTurnPlanGuard{
      std::string(kLocalStoreAnalyticsTurnPlanGuardSchemaV2), std::string(status), std::string(requirementHash),
      std::string(asOf), std::string(planHash)});
}

}  // namespace

// A blank value does not end the search: with userRequestId "  " and traceId "t1", asking for both
// in that order gives "t1". An empty result means that no name had a usable value.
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

std::expected<LocalStoreAnalyticsTurnPlanGuardLocation, errors::Error> localStoreAnalyticsTurnPlanGuardPath(
    const LocalStoreAnalyticsWorkspace& workspace, std::string_view planOutputPath) {
  std::optional<backend::kestrel::TraceObject> trace = backend::kestrel::LoadMcpTraceContext();
  if (!trace) return LocalStoreAnalyticsTurnPlanGuardLocation{};
  const std::string conversation = localStoreAnalyticsTraceString(*trace, {"conversationId"});
  const std::string request = localStoreAnalyticsTraceString(*trace, {"userRequestId", "traceId"});
  // Conversation and request are both required. The connection may be empty and then still takes
  // its place in the hashed material.
  if (conversation.empty() || request.empty()) return LocalStoreAnalyticsTurnPlanGuardLocation{};
  const std::string connection = localStoreAnalyticsTraceString(*trace, {"connectId"});

  // The NUL before each part keeps the boundaries visible: without it, "ab" then "c" would hash
  // like "a" then "bc". Changing the parts, their order or the separator moves the file name, and
  // earlier guards are no longer found.
  std::string material = workspace.Fingerprint;
  for (const std::string& part : {connection, conversation, request, strutil::Trim(planOutputPath)}) {
    material.push_back('\0');
    material += part;
  }
  // Resolved only once the identity is known, so a run outside a turn does not fail for lack of a
  // cache directory.
  auto cache = sawsPgUserCacheDir();
  if (!cache) return std::unexpected(errors::Wrapf("resolve local store analytics plan guard cache", cache.error()));
  LocalStoreAnalyticsTurnPlanGuardLocation location;
  location.HasIdentity = true;
  location.Path = *cache + "/sellbox/local-store-analytics/frozen-plans/" + strutil::SHA256Hex(material) + ".json";
  return location;
}

std::expected<std::optional<LocalStoreAnalyticsTurnPlanGuard>, errors::Error> readLocalStoreAnalyticsTurnPlanGuard(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT also covers a missing parent directory, as on first use. Other failures, such as
    // denied permission, stay errors, since reading them as "no guard" would let a second plan
    // through.
    if (errno == ENOENT) return std::optional<LocalStoreAnalyticsTurnPlanGuard>{};
    return std::unexpected(errors::FromErrno("open", path, errno));
  }
  auto read = pathutils::ReadDescriptor(pathutils::UniqueFd(fd), path);
  if (!read) return std::unexpected(read.error());
  const std::string& text = *read;

  auto decodeFailure = [](std::string cause) {
    return std::unexpected(errors::Wrapf("decode local store analytics plan guard", errors::New(std::move(cause))));
  };
  auto decoded = jsonstrict::Decode(text);
  if (!decoded) {
    const auto kind = decoded.error().kind;
    if (kind == jsonstrict::DecodeErrorKind::Trailing || kind == jsonstrict::DecodeErrorKind::MultipleValues) {
      return std::unexpected(errors::New("local store analytics plan guard contains trailing JSON"));
    }
    return decodeFailure(decoded.error().message);
  }
  LocalStoreAnalyticsTurnPlanGuard guard;
  if (auto ok = jsonstrict::fields::Decode<SawsPgDialect>(*decoded, guard); !ok) return decodeFailure(ok.error());
  // This must come before the validity test, which compares Status. A v1 guard therefore needs a
  // plan hash of 64 characters, whatever status it states.
  if (guard.Schema == kLocalStoreAnalyticsTurnPlanGuardSchemaV1) guard.Status = std::string(kSawsPgFrozen);
  const bool schemaKnown =
      guard.Schema == kLocalStoreAnalyticsTurnPlanGuardSchemaV1 || guard.Schema == kLocalStoreAnalyticsTurnPlanGuardSchemaV2;
  // Status and plan hash have to agree: "attempted" with a plan hash is refused, and so is
  // "frozen" without one.
  const bool valid = schemaKnown && guard.RequirementHash.size() == 64 && !strutil::Blank(guard.AsOf) &&
                     ((guard.Status == kSawsPgFrozen && guard.PlanHash.size() == 64) ||
                      (guard.Status == kSawsPgAttempted && guard.PlanHash.empty()));
  if (!valid) return std::unexpected(errors::New("local store analytics plan guard is invalid"));
  return guard;
}

std::expected<void, errors::Error> writeLocalStoreAnalyticsTurnPlanAttemptGuard(const std::string& path,
                                                                               std::string_view requirementHash,
                                                                               std::string_view asOf) {
  auto written = writeLocalStoreAnalyticsJSONAtomic(path, sawsPgGuardJSON(kSawsPgAttempted, requirementHash, asOf, {}));
  if (!written) return std::unexpected(errors::Wrapf("write local store analytics plan attempt guard", written.error()));
  return {};
}

std::expected<void, errors::Error> writeLocalStoreAnalyticsTurnPlanGuard(const std::string& path,
                                                                        std::string_view requirementHash,
                                                                        std::string_view asOf, std::string_view planHash) {
  // The plan hash must have 64 characters, or the next read rejects the guard as invalid.
  auto written = writeLocalStoreAnalyticsJSONAtomic(path, sawsPgGuardJSON(kSawsPgFrozen, requirementHash, asOf, planHash));
  if (!written) return std::unexpected(errors::Wrapf("write local store analytics plan guard", written.error()));
  return {};
}

errors::Error localStoreAnalyticsPlanAlreadyFrozenError() {
  return sawsPgRefusal("this Kestrel turn already contains a frozen plan for a different requirement or as-of date",
                       "plan_already_frozen");
}

errors::Error localStoreAnalyticsPlanFrozenHashMismatchError() {
  return sawsPgRefusal("the deterministic plan no longer matches this Kestrel turn's frozen plan",
                       "plan_frozen_hash_mismatch");
}

// Neither Status nor PlanHash is looked at, so success means the same inputs, not the same
// resulting plan. An attempt guard binds the turn to its inputs just as a frozen one does.
std::expected<void, errors::Error> checkLocalStoreAnalyticsTurnPlanGuard(const LocalStoreAnalyticsTurnPlanGuard& guard,
                                                                        std::string_view requirementHash,
                                                                        std::string_view asOf) {
  if (guard.RequirementHash != requirementHash || guard.AsOf != asOf) {
    return std::unexpected(localStoreAnalyticsPlanAlreadyFrozenError());
  }
  return {};
}

}  // namespace sellbox::storeengine
