// The QMV batch pipeline state: pipeline_state.json with each route's task id and statuses, the product manifest's
// routes, route selection and the task map, and the claim one batch invocation holds on its working directory.
// The state is bound to profile, scope and catalog revision and refused whole when any disagrees; it is held under
// an exclusive claim and checkpointed after each step, so a rerun resumes from what is recorded.
#include "app/ulvoqmv/batch_state.hpp"

#include "app/ulvoqmv/batch_routes.hpp"
#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/flow_names.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "execpipeline/batch/product_batch.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/strict.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/casemap.hpp"
#include "strutil/numparse.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::ulvoqmv {

using Json = nlohmann::ordered_json;

// This table is the file format of one route: each quoted name is the JSON key and the pointer
// beside it the member it fills. Encoding and decoding both go through it, so renaming a key here
// changes what is written and what older files are read as, and a member added to the struct but
// not here is not saved.
const auto& FieldsOf(std::type_identity<BatchRouteState>) {
  using R = BatchRouteState;
  namespace sf = jsonstrict::fields;
  // A function-local static is built on the first call and lives until the program ends, which is
  // why a reference to it can be returned.
  static const auto table = sf::Record<R>(
      "route", sf::Bytes::Frozen, sf::Member("name", &R::name), sf::Member("taskId", &R::taskId),
      sf::Member("status", &R::status), sf::Member("result_sha256", &R::result_sha256, sf::Emit::OmitEmpty),
      sf::Member("error_code", &R::error_code, sf::Emit::OmitEmpty),
      sf::Member("publish_status", &R::publish_status, sf::Emit::OmitEmpty),
      sf::Member("publish_result_sha256", &R::publish_result_sha256, sf::Emit::OmitEmpty));
  return table;
}

const auto& FieldsOf(std::type_identity<BatchPipelineState>) {
  using R = BatchPipelineState;
  namespace sf = jsonstrict::fields;
  // No member here is marked OmitEmpty, unlike the optional ones of a route, so these keys are
  // written even when their text is empty.
  static const auto table = sf::Record<R>(
      "state", sf::Bytes::Frozen, sf::Member("version", &R::version), sf::Member("profile", &R::profile),
      sf::Member("environment", &R::environment), sf::Member("toolkit", &R::toolkit),
      sf::Member("toolkit_service", &R::toolkit_service), sf::Member("scope_hash", &R::scope_hash),
      sf::Member("catalog_revision", &R::catalog_revision), sf::Member("updated_at", &R::updated_at),
      sf::Member("routes", &R::routes));
  return table;
}

namespace {

constexpr std::string_view kBsStateInvalidHint = "Repair or archive the QMV pipeline state before retrying.";

// Every fault of the state's shape is one error; the text of the first one
// is not shown to the user.
struct BsStateDialect {
  using Error = errors::Error;
  static constexpr jsonstrict::fields::Rules kRules = jsonstrict::fields::kStrict;
  static Error WrongType(const jsonstrict::fields::Mismatch&) { return shape(); }
  static Error Missing(std::string_view) { return shape(); }
  static Error Unknown(std::string_view, std::string_view) { return shape(); }
  static Error shape() {
    return validationError("QMV batch state has an invalid shape", "invalid_batch_state",
                           std::string(kBsStateInvalidHint));
  }
};

errors::Error bsInvalidManifest(std::string message, std::string hint) {
  return validationError(std::move(message), "invalid_batch_manifest", std::move(hint));
}

errors::Error bsInvalidRouteList(std::string message, std::string hint) {
  return validationError(std::move(message), "invalid_batch_route_list", std::move(hint));
}

errors::Error bsInvalidTaskMap(std::string message, std::string hint) {
  return validationError(std::move(message), "invalid_batch_task_map", std::move(hint));
}

// Covers the C0 range, DEL and the C1 range, so U+0085 counts as a control character although it
// is above ASCII.
bool bsIsControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Windows reserves these names in any letter case and with any extension, so the upper-cased part
// before the first dot is compared: "nul.tar.gz" becomes "NUL" and is reserved. Without a dot,
// find gives npos and the whole name is the stem.
bool bsIsReservedDeviceName(std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::string stem = strutil::UpperUTF8(name.substr(0, dot));
  static constexpr std::array<std::string_view, 7> kFixed = {"CON",   "PRN",     "AUX",    "NUL",
                                                             "CLOCK$", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kFixed, stem) != kFixed.end()) return true;
  // The length test leaves at least one byte after the prefix, so plain "COM" is an ordinary name
  // and the digit below is not empty.
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  // One ASCII byte must be 1 to 9, so "COM0" is allowed. "LPT10" is allowed too: its two bytes
  // "10" fail this test and match none of the superscripts, which are two bytes each in UTF-8.
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // The superscript digits one, two and three.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Checks one map entry on its own, including how its fields depend on each other: a status may
// demand a hash. A hash that is present must be well formed whatever the status is.
bool bsRouteEntryValid(const std::string& key, const BatchRouteState& r) {
  // The name is stored twice, as map key and as field, and both must agree. Task ids start at 1,
  // the same rule parseBatchTaskMap applies, so the default 0 of an unfilled entry is refused.
  if (r.name != key || r.taskId <= 0) return false;
  if (r.status != kRoutePending && r.status != kRouteDone && r.status != kRouteError) return false;
  if (!r.result_sha256.empty() && !strutil::IsSHA256Hex(r.result_sha256)) return false;
  // A finished route must say which result it finished with. A pending or failed one may lack the
  // hash.
  if (r.status == kRouteDone && r.result_sha256.empty()) return false;
  if (r.error_code.size() > 128) return false;
  // The leading empty text stands for a route with no publish status recorded.
  static constexpr std::array<std::string_view, 6> kPublish = {
      "", kPublishBlocked, kPublishPartial, kPublishAmbiguous, kPublishSucceeded, kPublishBusinessFailed};
  if (std::ranges::find(kPublish, r.publish_status) == kPublish.end()) return false;
  if (!r.publish_result_sha256.empty() && !strutil::IsSHA256Hex(r.publish_result_sha256)) return false;
  // Only "no status" and "blocked" may come without a publish result hash. For example "partial"
  // with an empty hash is refused, while "blocked" with an empty hash passes.
  if (!r.publish_status.empty() && r.publish_status != kPublishBlocked && r.publish_result_sha256.empty()) {
    return false;
  }
  return true;
}

}  // namespace

// The rule is the same on every host, so a manifest accepted on one platform is not refused on
// another. The name must be a single path component that can serve as a directory name.
bool isPortableBatchRouteName(std::string_view name) {
  // The empty name has to go first, because front() and back() below need at least one character.
  if (name.empty() || name == "." || name == "..") return false;
  // Windows drops trailing dots and spaces from names, so "shoes." and "shoes" could end up as one
  // directory.
  if (strutil::TrimSpace(name).size() != name.size() || name.back() == '.') return false;
  if (name.front() == '/' || name.front() == '\\' || pathutils::BaseName(name) != name) return false;
  // Walks code points, not bytes. The continuation bytes of UTF-8 lie in 0x80 to 0xBF, and a
  // bytewise test would take many of them for C1 controls and refuse ordinary non-English names.
  for (std::size_t i = 0; i < name.size();) {
    const strutil::Rune r = strutil::DecodeRune(name, i);
    // Advance before the validity test, so that skipping an undecodable sequence still moves the
    // loop on.
    i += r.size;
    if (!r.valid) continue;
    if (bsIsControl(r.cp)) return false;
    // The range test must come before the cast to char. Without it U+012F would be cut to 0x2F and
    // be mistaken for a slash.
    if (r.cp < 0x80 && std::string_view("/\\:<>\"|?*").find(static_cast<char>(r.cp)) != std::string_view::npos) {
      return false;
    }
  }
  return !bsIsReservedDeviceName(name);
}

Json encodeBatchPipelineState(const BatchPipelineState& state) { return jsonstrict::fields::Encode(state); }

// The identity is compared first, so a state from another account scope or catalog revision is
// reported as a mismatch even if its routes are faulty as well. The first failing check decides
// the error.
std::expected<void, errors::Error> validateBatchPipelineState(const BatchPipelineState& state,
                                                              const ReceiptIdentity& identity) {
  // Scope hash and catalog revision must be non-blank as well as equal. Otherwise an empty value
  // in the file would match an empty value in the identity and bind the state to nothing.
  const bool identityOK = state.version == 1 && state.profile == kQMVProfile &&
                          state.environment == kQMVEnvironment && state.environment == identity.Environment &&
                          state.toolkit == kQMVToolkit && state.toolkit_service == kQMVToolkitService &&
                          !strutil::Blank(state.scope_hash) && state.scope_hash == identity.ScopeHash &&
                          !strutil::Blank(state.catalog_revision) && state.catalog_revision == identity.CatalogRevision;
  if (!identityOK) {
    return std::unexpected(validationError("QMV batch state does not match this invocation",
                                           "batch_state_identity_mismatch",
                                           "Use the pipeline state from the current QMV account scope and Catalog "
                                           "revision."));
  }
  if (state.routes.empty()) {
    return std::unexpected(validationError("QMV batch state contains no routes", "invalid_batch_state",
                                           "Import a non-empty task map for the split manifest."));
  }
  // Blank is told apart from unparsable only to give its own message; both carry the code
  // invalid_batch_state.
  if (strutil::Blank(state.updated_at)) {
    return std::unexpected(validationError("QMV batch state has no checkpoint timestamp", "invalid_batch_state",
                                           std::string(kBsStateInvalidHint)));
  }
  if (!strutil::ParseRFC3339(state.updated_at)) {
    return std::unexpected(validationError("QMV batch state has an invalid checkpoint timestamp",
                                           "invalid_batch_state", std::string(kBsStateInvalidHint)));
  }
  for (const auto& [key, route] : state.routes) {
    if (!bsRouteEntryValid(key, route)) {
      return std::unexpected(validationError("QMV batch state contains an invalid route", "invalid_batch_state",
                                             std::string(kBsStateInvalidHint)));
    }
  }
  return {};
}

std::expected<BatchPipelineState, errors::Error> decodeBatchPipelineState(std::string_view bytes,
                                                                         const ReceiptIdentity& identity) {
  // Repeats are looked for in the raw text, because a decoded object may no longer show them.
  // Other faults found here are passed over on purpose: text that is not JSON fails in DecodeAny
  // just below and is reported as a shape error.
  if (auto dup = jsonstrict::RejectDuplicateKeys(bytes);
      !dup && dup.error().kind == jsonstrict::DecodeErrorKind::DuplicateKey) {
    return std::unexpected(
        validationError("QMV batch state is invalid", "invalid_batch_state", std::string(kBsStateInvalidHint)));
  }
  auto doc = jsonstrict::DecodeAny(bytes);
  if (!doc) return std::unexpected(BsStateDialect::shape());
  BatchPipelineState state;
  state.version = 0;  // a file without a version is no state of ours
  if (!doc->is_object()) return std::unexpected(BsStateDialect::shape());
  if (auto read = jsonstrict::fields::Decode<BsStateDialect>(*doc, state); !read) {
    return std::unexpected(read.error());
  }
  // The decoded state leaves this function only after it has passed the identity and route checks,
  // so callers need not repeat them.
  if (auto valid = validateBatchPipelineState(state, identity); !valid) return std::unexpected(valid.error());
  return state;
}

// The result does not pass validateBatchPipelineState yet. The caller has to fill in routes, and
// checkpointBatchPipelineState sets updated_at when it writes.
BatchPipelineState newBatchPipelineState(const ReceiptIdentity& identity) {
  BatchPipelineState state;
  state.version = 1;
  state.profile = identity.Profile;
  state.environment = identity.Environment;
  state.toolkit = std::string(kQMVToolkit);
  state.toolkit_service = std::string(kQMVToolkitService);
  state.scope_hash = identity.ScopeHash;
  state.catalog_revision = identity.CatalogRevision;
  return state;
}

// Works in two passes: first every dir is collected and trimmed, then the normalised names are
// checked one by one. A single bad entry refuses the whole manifest, so no partial route list is
// returned.
std::expected<std::vector<std::string>, errors::Error> batchManifestRoutesOf(const Json& manifest) {
  if (!manifest.is_object()) {
    return std::unexpected(bsInvalidManifest("QMV split manifest must be an object",
                                             "Provide a split_manifest.json object with products[].dir."));
  }
  const Json* products = jsonstrict::Member(manifest, "products");
  // The order matters: the pointer is tested before it is used, and the type before the size. The
  // upper limit is inclusive, so 5000 products pass and 5001 do not.
  if (products == nullptr || !products->is_array() || products->empty() ||
      products->size() > kBatchManifestMaxRoutes) {
    return std::unexpected(bsInvalidManifest("QMV split manifest has an invalid products array",
                                             "Provide between 1 and 5000 products[].dir entries."));
  }
  std::vector<std::string> dirs;
  dirs.reserve(products->size());
  for (const Json& product : *products) {
    // An item that is not an object and an object without "dir" both give a null pointer here and
    // so share one error.
    const Json* dir = product.is_object() ? jsonstrict::Member(product, "dir") : nullptr;
    if (dir == nullptr || !dir->is_string() || strutil::Blank(dir->get_ref<const std::string&>())) {
      return std::unexpected(bsInvalidManifest("QMV split manifest contains an invalid route",
                                               "Every products[] item must contain one non-empty dir string."));
    }
    dirs.emplace_back(strutil::TrimSpace(dir->get_ref<const std::string&>()));
  }
  // The name and collision checks below run on the normalised names, because those are what is
  // returned and later used as keys.
  auto routes = execpipeline::NormalizeProductBatchRoutes(dirs);
  if (!routes) {
    return std::unexpected(
        bsInvalidManifest("QMV split manifest routes are ambiguous", "Make every products[].dir basename unique."));
  }
  // Maps the lower-cased name to the name as written, so that a collision can be reported with
  // both spellings.
  std::map<std::string, std::string> folded;
  for (const std::string& route : *routes) {
    if (!isPortableBatchRouteName(route)) {
      return std::unexpected(bsInvalidManifest(
          "QMV split manifest contains an unsafe route",
          "Use regular route directory names that cannot escape work_dir on any supported platform."));
    }
    // With "Shoes" followed by "shoes", the second emplace finds the key "shoes" taken and
    // it->second is "Shoes". On a case-insensitive filesystem the two would share one directory.
    auto [it, fresh] = folded.emplace(strutil::LowerUTF8(route), route);
    if (!fresh) {
      return std::unexpected(bsInvalidManifest(
          fmt::format("QMV split manifest routes {} and {} collide on a supported platform",
                      strutil::Quote(it->second), strutil::Quote(route)),
          "Use route names that are unique even on case-insensitive filesystems."));
    }
  }
  return *routes;
}

// A missing manifest and one that is not valid JSON both end as batch_manifest_unreadable. Faults
// in its content come from batchManifestRoutesOf as invalid_batch_manifest.
std::expected<std::vector<std::string>, errors::Error> loadBatchManifestRoutes(const Dependencies& deps,
                                                                               const std::string& workDir) {
  const std::string path = joinFlowPath(workDir, execpipeline::kSplitManifestFile);
  auto doc = readStrictJSON(*deps.Reader, path, kBatchManifestReadLimit);
  if (!doc) {
    return std::unexpected(validationError("cannot read QMV split manifest", "batch_manifest_unreadable",
                                           "Provide work_dir/split_manifest.json from the split workflow."));
  }
  return batchManifestRoutesOf(*doc->decoded);
}

// Both input forms end in one vector and go through the same trimming, empty and duplicate checks.
// The names are not compared with the manifest here; selectBatchRoutes passes them on together
// with the manifest's routes.
std::expected<std::vector<std::string>, errors::Error> parseBatchRouteList(const Dependencies& deps,
                                                                           std::string_view value,
                                                                           std::string_view label) {
  const std::string_view text = strutil::TrimSpace(value);
  std::vector<std::string> names;
  // A blank value is not an error but means that no names were given. A file holding an empty JSON
  // array gives the same result.
  if (text.empty()) return names;
  if (text.front() == '@') {
    // Spaces after the sign are dropped, so "@ routes.json" reads routes.json.
    auto doc = readStrictJSON(*deps.Reader, strutil::TrimSpace(text.substr(1)), kBatchRouteListReadLimit);
    if (!doc) {
      return std::unexpected(validationError("cannot read QMV batch route list", "batch_route_list_unreadable",
                                             "Pass a comma-separated list or @path to one JSON string array."));
    }
    const Json& list = *doc->decoded;
    if (!list.is_array()) {
      return std::unexpected(
          bsInvalidRouteList("QMV batch route list must be an array", "Use a JSON array of route names."));
    }
    for (const Json& e : list) {
      if (!e.is_string()) {
        return std::unexpected(
            bsInvalidRouteList("QMV batch route list contains a non-string", "Use only route-name strings."));
      }
      names.push_back(e.get<std::string>());
    }
  } else {
    names = strutil::Split(text, ",");
  }
  std::set<std::string, std::less<>> seen;
  // Trimming comes before both tests, so "a, b,a" yields "a" and "b" and then fails on the second
  // "a". Order is kept, since the set only remembers what was seen.
  for (std::string& name : names) {
    name = std::string(strutil::TrimSpace(name));
    if (name.empty()) {
      return std::unexpected(bsInvalidRouteList(fmt::format("{} contains an empty route", label),
                                                "Remove empty and duplicate route names."));
    }
    if (!seen.insert(name).second) {
      return std::unexpected(bsInvalidRouteList(fmt::format("{} contains a duplicate route", label),
                                                "Remove empty and duplicate route names."));
    }
  }
  return names;
}

// Errors in the text of the list come back unchanged from parseBatchRouteList. An unusable index,
// size or name is reported as invalid_batch_selection.
std::expected<batchSelection, errors::Error> selectBatchRoutes(const Dependencies& deps,
                                                              const std::vector<std::string>& routes,
                                                              std::string_view dirs, int batchIndex, int batchSize) {
  auto list = parseBatchRouteList(deps, dirs, "--dirs");
  if (!list) return std::unexpected(list.error());
  auto chosen = execpipeline::SelectProductBatchRoutes(routes, *list, batchIndex, batchSize);
  if (!chosen) {
    return std::unexpected(
        validationError("QMV batch selection is invalid", "invalid_batch_selection",
                        "Use a valid 1-based --batch-index, positive --batch-size, and manifest route names."));
  }
  return batchSelection{std::move(chosen->Routes), static_cast<int>(chosen->BatchTotal)};
}

std::expected<std::map<std::string, std::int64_t>, errors::Error> parseBatchTaskMap(
    const Dependencies& deps, std::string_view value, const std::vector<std::string>& routes) {
  const std::string_view text = strutil::TrimSpace(value);
  // The map is accepted only from a file. Empty text is tested before front() is called, and a
  // lone "@" is refused here, before any read is tried.
  if (text.empty() || text.front() != '@' || strutil::Blank(text.substr(1))) {
    return std::unexpected(
        validationError("--task-map must use @path on the first batch fetch", "missing_batch_task_map",
                        "Pass --task-map @route-taskids.json once; later polling resumes from QMV state."));
  }
  // Reading and decoding are separate steps so that an unreadable file and invalid JSON give
  // different error codes.
  auto bytes = deps.Reader->ReadFile(strutil::TrimSpace(text.substr(1)), kBatchTaskMapReadLimit);
  if (!bytes) {
    return std::unexpected(validationError("cannot read QMV task map", "batch_task_map_unreadable",
                                           "Provide a readable JSON object keyed by manifest route name."));
  }
  auto doc = decodeJSONText(*bytes);
  if (!doc) {
    return std::unexpected(
        bsInvalidTaskMap("QMV task map is invalid JSON", "Provide one JSON object keyed by manifest route name."));
  }
  if (!doc->is_object()) {
    return std::unexpected(
        bsInvalidTaskMap("QMV task map must be an object", "Map each manifest route name to one positive integer taskId."));
  }
  std::map<std::string, std::int64_t> out;
  // Iterators are used because the route name is the member's key, which a plain range-for over a
  // JSON object does not give.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // A number written with a fraction or exponent (12.0, 1e3) is no task
    // id even when its value is whole.
    const std::optional<std::int64_t> id =
        it->is_number_float() ? std::nullopt : strutil::ParseInt64(scalarID(*it));
    // Covers text that does not parse as an int64 as well as zero and negative numbers.
    if (!id || *id <= 0) {
      return std::unexpected(
          bsInvalidTaskMap("QMV task map contains an invalid taskId", "Map each route to one positive int64 taskId."));
    }
    out[it.key()] = *id;
  }
  // Equal size plus every key being in the manifest proves the two sets equal, as map keys are
  // distinct. For routes a and b, a map with a and c has the right size but fails on c, and a map
  // with only a fails on size.
  const std::set<std::string, std::less<>> manifest(routes.begin(), routes.end());
  bool covers = out.size() == manifest.size();
  for (const auto& [route, id] : out) covers = covers && manifest.contains(route);
  if (!covers) {
    return std::unexpected(validationError("QMV task map does not cover the split manifest",
                                           "batch_task_map_route_mismatch",
                                           "Provide exactly one taskId for every manifest route."));
  }
  return out;
}

// Compares both names and ids. Were another id accepted for a recorded route, the hashes and
// statuses already stored would be taken as results of a different task. For example state a=11
// against map a=12 is refused.
std::expected<void, errors::Error> ensureStateTaskMapMatches(const BatchPipelineState& state,
                                                             const std::map<std::string, std::int64_t>& taskMap) {
  bool same = state.routes.size() == taskMap.size();
  for (const auto& [route, entry] : state.routes) {
    const auto it = taskMap.find(route);
    // The end test stands before the dereference, so a route absent from the map makes the result
    // false without reading through an end iterator.
    same = same && it != taskMap.end() && it->second == entry.taskId;
  }
  if (!same) {
    return std::unexpected(validationError("QMV task map conflicts with checkpointed state",
                                           "batch_task_map_identity_mismatch",
                                           "Omit --task-map when resuming, or use the original task map."));
  }
  return {};
}

// Order does not count: manifest routes b, a match stored routes a, b. A route added to or removed
// from the manifest since the state was written is refused.
std::expected<void, errors::Error> reconcileBatchRoutes(const BatchPipelineState& state,
                                                        const std::vector<std::string>& routes) {
  // Sorts a copy, because the caller's vector is in manifest order.
  std::vector<std::string> sorted = routes;
  std::ranges::sort(sorted);
  std::vector<std::string> stored;
  stored.reserve(state.routes.size());
  for (const auto& [route, entry] : state.routes) stored.push_back(route);  // a map: already sorted
  if (stored != sorted) {
    return std::unexpected(validationError("QMV batch state routes do not match split_manifest.json",
                                           "batch_route_set_mismatch",
                                           "Use the original work_dir and task map for this batch."));
  }
  return {};
}

// The same path names the state file and is what the claim is taken on, so all users must build it
// here.
std::string batchStatePath(const std::string& workDir) {
  return joinFlowPath(workDir, ".sellbox/ulvo-qmv/pipeline_state.json");
}

namespace {

// While exists is false, state is only a default value without any identity, so exists has to be
// looked at first.
struct BsLoaded {
  bool exists = false;
  BatchPipelineState state;
};

// A missing file is no state.
std::expected<BsLoaded, errors::Error> bsLoadBatchPipelineState(const Dependencies& deps, const std::string& path) {
  auto bytes = deps.Reader->ReadFile(path, kBatchStateReadLimit);
  if (!bytes) {
    // Only a file that is truly absent counts as a fresh start. If a permission or read error did
    // too, recorded progress would be ignored and could be overwritten by the next checkpoint.
    if (errors::Is(bytes.error(), errors::Condition::NotExist)) return BsLoaded{};
    return std::unexpected(validationError("cannot read QMV batch state", "batch_state_unreadable",
                                           "Inspect the QMV pipeline state and its permissions before retrying."));
  }
  auto state = decodeBatchPipelineState(*bytes, deps.Identity);
  if (!state) return std::unexpected(state.error());
  return BsLoaded{true, std::move(*state)};
}

}  // namespace

// On success the claim is still held and the caller must call release; dropping the handle does
// not remove it. On failure after the claim was taken, this function gives it back itself.
std::expected<BatchStateHandle, errors::Error> acquireBatchState(const Dependencies& deps,
                                                                const std::string& workDir) {
  const std::string path = batchStatePath(workDir);
  if (auto ok = deps.PathValidator->ValidateReceipt(path); !ok) return std::unexpected(ok.error());
  // The claim comes before the load. In the other order another invocation could write a
  // checkpoint in between, and this one would go on from an outdated state. Failures other than an
  // existing claim are passed on unchanged.
  if (auto claimed = deps.ReceiptWriter->AcquireClaim(path); !claimed) {
    if (errors::Is(claimed.error(), errors::Condition::Exist)) {
      return std::unexpected(validationError("another QMV batch invocation owns this pipeline", "batch_claim_exists",
                                             "Inspect pipeline_state.json and its claim before retrying."));
    }
    return std::unexpected(claimed.error());
  }
  auto writer = deps.ReceiptWriter;
  // Captures its own copies of the writer and the path, because it is called after this function
  // has returned and must not refer to its locals.
  auto release = [writer, path](bool keep) -> std::expected<void, errors::Error> {
    // Keeping the claim reports success without touching it. The next acquireBatchState on this
    // directory then fails with batch_claim_exists until the claim is removed.
    if (keep) return {};
    return writer->ReleaseClaim(path);
  };
  auto loaded = bsLoadBatchPipelineState(deps, path);
  if (!loaded) {
    // The caller gets no handle on this path and so could not release the claim later. If the
    // release fails too, both errors are joined, so that the leftover claim does not go unnoticed.
    if (auto released = release(false); !released) {
      return std::unexpected(errors::Join({loaded.error(), released.error()}));
    }
    return std::unexpected(loaded.error());
  }
  return BatchStateHandle{path, loaded->exists, std::move(loaded->state), std::move(release)};
}

// Rewrites the whole document, not just one route, so state must hold all routes, including those
// outside the current selection.
std::expected<void, errors::Error> checkpointBatchPipelineState(const Dependencies& deps, const std::string& path,
                                                                BatchPipelineState& state) {
  // Stamped before encoding, because a file without a timestamp is refused on the next load. The
  // caller's state keeps the new time even when the write fails.
  state.updated_at = flowTimestamp(deps);
  if (auto written = deps.ReceiptWriter->WriteJSON(path, encodeBatchPipelineState(state)); !written) {
    return std::unexpected(
        validationError("cannot persist QMV batch state", "batch_state_persist_failed",
                        "Do not retry remote mutations until the QMV pipeline state has been reconciled."));
  }
  return {};
}

// Gives a code and not the error's message. The more specific subreason wins; a blank one falls
// through, so subreason " " with reason "timeout" gives "timeout".
std::string safeBatchErrorCode(const errors::Error& err) {
  if (!err) return "";
  // An error without structured details gives a null pointer here, and one whose subreason and
  // reason are both blank falls out of the block; both end at the general code below.
  if (const errors::Structured* s = err.Find()) {
    if (const std::string subreason = errors::WrittenSubreason(*s); !strutil::Blank(subreason)) {
      return strutil::Trim(subreason);
    }
    if (!strutil::Blank(s->Reason)) return strutil::Trim(s->Reason);
  }
  return "batch_route_failed";
}

}  // namespace sellbox::app::ulvoqmv
