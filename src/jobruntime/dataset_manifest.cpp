// Builds, checks and decodes the dataset manifest that binds a ready dataset to its sealed plan (by checksum), to the
// exact bytes of every captured object and to the checksum of every artifact. A build verifies the capture by exact
// count and membership (a skipped key never stands in for a missing item) and sums all inputs against a hard budget
// before adding, so the total cannot overflow.
#include "jobruntime/dataset_manifest.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "objectstore/durable_root.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/strict_fields.hpp"
#include "objectstore/reuse_resolver.hpp"
#include "objectstore/storage.hpp"
#include "strutil/strutil.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::jobruntime {

namespace {

namespace oc = objectcontract;
namespace om = objectmodel;

// T defaults to void, so a plain dmFail(text) suits the validators that return no value. Functions
// that return a value must name its type, because the compiler cannot deduce it from the argument.
template <class T = void>
std::expected<T, errors::Error> dmFail(std::string_view detail) {
  return std::unexpected(oc::ContractError(detail));
}

// A fixed ASCII set, so the result does not change with the process locale, and chars with the
// high bit set need no cast as they would with std::isspace.
bool dmIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Empty text counts as unpadded, which keeps front() and back() from being called on nothing.
// Callers test for emptiness themselves.
bool dmHasSurroundingSpace(std::string_view text) {
  return !text.empty() && (dmIsSpace(text.front()) || dmIsSpace(text.back()));
}

// Equal or wider coverage passes; every other comparison result counts as not covered.
bool dmCovers(oc::CoverageComparison comparison) {
  return comparison == oc::CoverageComparison::Equal || comparison == oc::CoverageComparison::CurrentCoversCandidate;
}

// Sums input sizes against the build's hard limit; the check comes before
// the addition so the total can never overflow.
struct DmBudget {
  std::int64_t total = 0;
  [[nodiscard]] bool add(std::int64_t size) {
    // Callers pass sizes of at least 1. With a limit of 100 and a total of 90, a size of 10 fits
    // exactly and 11 is refused, leaving the total at 90.
    if (size > kDatasetManifestMaxBuildInputBytes - total) return false;
    total += size;
    return true;
  }
};

// Looks only at counts and sizes, so oversized input is turned away before anything is decoded,
// read or hashed. BuildDatasetManifest relies on it to reject a null capture before dereferencing
// the pointer.
std::expected<void, errors::Error> dmPreflight(std::string_view planBytes, const om::FinalizeCapture* capture,
                                               const std::vector<DatasetManifestArtifact>& artifacts) {
  const auto planSize = static_cast<std::int64_t>(planBytes.size());
  if (planSize < 1 || planSize > kDatasetManifestMaxPlanBytes) {
    return dmFail(fmt::format("sealed StagePlan must contain 1..{} canonical bytes", kDatasetManifestMaxPlanBytes));
  }
  // A null capture counts as zero items and so fails the lower bound, with the same message as an
  // empty one.
  const auto items = capture ? static_cast<std::int64_t>(capture->Items.size()) : 0;
  if (items < 1 || items > kDatasetManifestMaxCapturedObjects) {
    return dmFail(fmt::format("FinalizeCapture must contain 1..{} items", kDatasetManifestMaxCapturedObjects));
  }
  const auto count = static_cast<std::int64_t>(artifacts.size());
  if (count < 1 || count > kDatasetManifestMaxArtifacts) {
    return dmFail(fmt::format("DatasetManifest artifacts must contain 1..{} entries", kDatasetManifestMaxArtifacts));
  }
  const std::string overLimit =
      fmt::format("DatasetManifest build input exceeds {}-byte hard limit", kDatasetManifestMaxBuildInputBytes);
  // The plan's own bytes are the first charge on the budget; objects and artifacts share what is
  // left.
  DmBudget budget{planSize};
  for (const om::FinalizeCapturedObject& item : capture->Items) {
    const std::int64_t size = item.Size;
    // The lower bound matters for the budget too: a negative size would shrink the running total
    // and make room for more input.
    if (size < 1 || size > kDatasetManifestMaxObjectBytes) {
      return dmFail(fmt::format("captured Object must contain 1..{} bytes", kDatasetManifestMaxObjectBytes));
    }
    if (!budget.add(size)) return dmFail(overLimit);
  }
  for (const DatasetManifestArtifact& artifact : artifacts) {
    const std::int64_t size = artifact.size();
    if (size < 1 || size > kDatasetManifestMaxArtifactBytes) {
      return dmFail(fmt::format("Ready artifact {} must contain 1..{} canonical bytes",
                                QuoteText(artifact.RelativePath), kDatasetManifestMaxArtifactBytes));
    }
    if (!budget.add(size)) return dmFail(overLimit);
  }
  return {};
}

// What the last pass of dmVerifyCapture needs from each object once its bytes are gone: the
// coverage it proved and the conversation IDs it holds.
struct DmCapturedProof {
  oc::ObjectCoverage coverage;
  std::set<std::string> conversationIDs;
};

// Works in stages: counts, then the identity and checksum of each item, then each object's
// coverage, then messages against their conversations. The returned map from logical key to
// checksum becomes the manifest's ObjectChecksums.
std::expected<std::map<std::string, std::string>, errors::Error> dmVerifyCapture(
    const om::FinalizeCapture& capture, const AnalysisPlan& plan, const std::set<std::string>& skippedKeys) {
  // Holds pointers into plan.Items, so the plan must stay alive and unchanged while this map is in
  // use.
  std::map<std::string, const AnalysisPlanItem*> planItems;
  for (const AnalysisPlanItem& item : plan.Items) planItems.emplace(item.LogicalKey.String(), &item);

  // Only skipped keys that are plan items reduce the expected count: a stray
  // skipped key must not let a real plan item go missing unnoticed.
  std::int64_t skippedPlanItems = 0;
  for (const std::string& key : skippedKeys) skippedPlanItems += planItems.contains(key) ? 1 : 0;
  // With plan items A, B and C and skipped keys C and X, only C counts, so exactly two captured
  // objects are expected.
  const std::int64_t expected = static_cast<std::int64_t>(plan.Items.size()) - skippedPlanItems;
  const auto captured = static_cast<std::int64_t>(capture.Items.size());
  // The checksum map must have the same size as the item list. As each distinct item is later
  // looked up in that map, equal sizes also rule out extra entries that belong to no item.
  if (captured != expected || static_cast<std::int64_t>(capture.ObjectChecksums.size()) != expected) {
    return dmFail<std::map<std::string, std::string>>(fmt::format(
        "FinalizeCapture keys and objectChecksums must exactly cover the executable StagePlan items ({} captured, {} "
        "expected)",
        captured, expected));
  }

  // Distinct keys, all in the plan and none skipped, in exactly the expected number, leave no room
  // for a missing item. Dropping the duplicate check would let one object counted twice hide an
  // absent one.
  std::set<std::string> seen;
  for (const om::FinalizeCapturedObject& item : capture.Items) {
    const std::string& text = item.LogicalKey.String();
    auto parsed = oc::ParseLogicalKey(text);
    // The text form must parse back to the same key, because from here on the maps and sets
    // identify objects by that text alone.
    if (!parsed || !(*parsed == item.LogicalKey)) {
      return dmFail<std::map<std::string, std::string>>("FinalizeCapture contains an invalid logicalKey");
    }
    if (!planItems.contains(text)) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("FinalizeCapture logicalKey {} is absent from sealed StagePlan", QuoteText(text)));
    }
    // A skipped item has no object by definition; capturing one would stand
    // in for an executable item that is missing.
    if (skippedKeys.contains(text)) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("FinalizeCapture logicalKey {} is a skipped StagePlan item", QuoteText(text)));
    }
    if (!seen.insert(text).second) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("FinalizeCapture contains duplicate logicalKey {}", QuoteText(text)));
    }
    auto entry = capture.ObjectChecksums.find(text);
    // Both checksums must be well formed as well as equal; otherwise two identical malformed
    // strings would pass.
    if (entry == capture.ObjectChecksums.end() || !oc::IsSHA256Checksum(entry->second) ||
        !oc::IsSHA256Checksum(item.Checksum) || entry->second != item.Checksum) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("FinalizeCapture checksum map does not match captured object {}", QuoteText(text)));
    }
  }

  // This is a second loop so that every key and checksum in the list has been checked before the
  // first object has to be read.
  std::map<std::string, DmCapturedProof> proofs;
  std::map<std::string, std::string> objectChecksums;
  const oc::ResourceLimits hard = oc::HardResourceLimits();
  for (const om::FinalizeCapturedObject& item : capture.Items) {
    const std::string& text = item.LogicalKey.String();
    // The capture decoded these very bytes under the store's limits, which
    // lie within the hard ones; what it found travels with them. An object
    // without that proof is read again, held to its checksum, and decoded.
    const om::FinalizeCapturedProof* proof = capture.ProofOf(item.LogicalKey);
    // Starts as an error only because the variable needs some initial value; each branch below
    // either replaces it or returns.
    std::expected<ReusableObject, errors::Error> decoded = std::unexpected(errors::Error());
    if (proof != nullptr) {
      decoded = ReusableObject{proof->ConversationIDs, proof->Coverage};
    } else {
      auto bytes = capture.ReadVerified(item);
      // A failed read is passed on unchanged, so it is not reported as an object with
      // non-canonical content.
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      decoded = decodeReusableObject(*bytes, item.LogicalKey, hard);
    }
    if (!decoded) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("captured object {} is not canonical: {}", QuoteText(text), decoded.error().Text()));
    }
    // at() cannot throw here, since the first loop rejected every key that is absent from the
    // plan.
    const AnalysisPlanItem& planItem = *planItems.at(text);
    // The argument order matters: captured coverage first, the plan's window second. An object
    // wider than its window is accepted, a narrower one is not.
    if (!dmCovers(oc::CompareObjectCoverage(decoded->Coverage, planItem.RequiredCoverage()))) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("captured object {} does not cover its sealed StagePlan window", QuoteText(text)));
    }
    // The moves empty the decoded object, so nothing below may use it. The members are given in
    // the order of DmCapturedProof, coverage first, which is the reverse of ReusableObject above.
    proofs.emplace(text, DmCapturedProof{std::move(decoded->Coverage), std::move(decoded->ConversationIDs)});
    objectChecksums.emplace(text, item.Checksum);
  }

  // Needs the proofs of all objects, so it runs after the loop above; a message may come before
  // its conversation in the capture. Items of other kinds, skipped items and messages that name no
  // conversation key have nothing to compare.
  for (const AnalysisPlanItem& item : plan.Items) {
    const std::string& text = item.LogicalKey.String();
    if (item.LogicalKey.ObjectKind() != oc::ObjectKindMessage || skippedKeys.contains(text) ||
        !item.ExpectedConversationIDsFromLogicalKey) {
      continue;
    }
    const std::string& dependency = item.ExpectedConversationIDsFromLogicalKey->String();
    auto conversation = proofs.find(dependency);
    // This also happens when the conversation item was skipped: a message that was captured cannot
    // be checked without it, so the build fails.
    if (conversation == proofs.end()) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("captured Conversation dependency {} is missing", QuoteText(dependency)));
    }
    // Present by the exact count and membership checks above.
    const DmCapturedProof& message = proofs.at(text);
    // The plan's window was checked above on its own. Here it is combined with the coverage the
    // conversation object really has, and the message is held to that result as well.
    auto effective = oc::DeriveEffectiveMessageCoverage(item.RequiredCoverage(), conversation->second.coverage);
    if (!effective) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("derive captured Message coverage {}: {}", QuoteText(text), effective.error().Text()));
    }
    if (!dmCovers(oc::CompareObjectCoverage(message.coverage, *effective))) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("captured Message object {} does not cover its latest Conversation winner", QuoteText(text)));
    }
    for (const std::string& id : message.conversationIDs) {
      // A subset test, not equality. If the conversation holds a, b and c, a message object with a
      // and b passes, while one with a and d fails on d.
      if (!conversation->second.conversationIDs.contains(id)) {
        return dmFail<std::map<std::string, std::string>>(fmt::format(
            "captured Message object {} contains non-projected Conversation ID {}", QuoteText(text), QuoteText(id)));
      }
    }
  }
  return objectChecksums;
}

// Two keys of one dictionary equal after lower-casing, or nothing.
std::optional<std::pair<std::string, std::string>> dmCaseCollision(const std::map<std::string, std::string>& entries) {
  std::map<std::string, std::string> byLower;
  for (const auto& [path, checksum] : entries) {
    // "Data/a.json" and "data/A.json" both become "data/a.json". The second insert fails, and the
    // pair returned carries the original spellings, the earlier one in byte order first.
    auto [it, inserted] = byLower.emplace(strutil::Lower(path), path);
    if (!inserted) return std::make_pair(it->second, path);
  }
  return std::nullopt;
}

// A dictionary of texts whose faults name the member and the key, as this
// manifest's reader always worded them.
struct DmChecksumMap : jsonstrict::fields::ValueCodec<std::map<std::string, std::string>> {
  // Only reading is replaced here; the rest of the codec comes from the base. The key is passed in
  // so that one reader can word faults for both objectChecksums and artifacts.
  template <class D>
  static jsonstrict::fields::Result<D> Read(const jsonstrict::Value& value, std::string_view key,
                                            std::map<std::string, std::string>& out) {
    if (!value.is_object()) return std::unexpected(errors::New(fmt::format("{} must be a JSON object", key)));
    // Entries already in the target must not survive and mix with the decoded ones.
    out.clear();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!it.value().is_string()) {
        return std::unexpected(errors::New(fmt::format("{}[{}] must be a string", key, QuoteText(it.key()))));
      }
      out[it.key()] = it.value().get<std::string>();
    }
    return {};
  }
};

}  // namespace

// Release() takes the descriptor out of the caller's wrapper, so this object alone closes it. The
// size and checksum are stored as given; nothing here compares them with the file.
DatasetManifestArtifactFile::DatasetManifestArtifactFile(pathutils::UniqueFd&& fd, std::int64_t size,
                                                         std::string checksum)
    : fd_(fd.Release()), size_(size), checksum_(std::move(checksum)) {}

DatasetManifestArtifactFile::~DatasetManifestArtifactFile() {
  // A negative value means there is no descriptor to close.
  if (fd_ >= 0) ::close(fd_);
}

// Hands the file to the callback in order, in pieces of at most 1 MiB. Reading stops at the
// recorded size, so bytes beyond it are ignored, and a size of zero never calls the callback.
errors::Error DatasetManifestArtifactFile::readEach(
    const std::function<errors::Error(std::string_view)>& chunk) const {
  std::string block(std::size_t{1} << 20, '\0');
  std::int64_t at = 0;
  while (at < size_) {
    // A size of 2,500,000 asks for 1,048,576 bytes twice and then for the remaining 402,848,
    // provided no read comes back short.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size_ - at, static_cast<std::int64_t>(block.size())));
    // pread takes its own offset and leaves the descriptor's position alone, so each call to this
    // const method starts at the beginning of the file.
    const ssize_t n = ::pread(fd_, block.data(), want, at);
    // An interrupted read moved nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::FromErrno("read", "Ready artifact scratch file", errno);
    // Without this check a truncated file would loop forever, because the offset would no longer
    // advance.
    if (n == 0) return errors::New("Ready artifact scratch file ends before its size");
    // The view points into the reused block and is valid only during the call. A callback error
    // ends the read at once and is returned as it is.
    if (errors::Error err = chunk(std::string_view(block.data(), static_cast<std::size_t>(n)))) return err;
    at += n;
  }
  return {};
}

bool isWindowsReservedDatasetManifestSegment(std::string_view segment) {
  // Windows reserves device names even with an extension, so only the part before the first dot
  // counts: "con.tar.gz" is judged as "CON". Without a dot the whole segment is taken.
  const std::string base = strutil::Upper(segment.substr(0, segment.find('.')));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  // "com1.json" is reserved; "COM0" fails the digit range and "COM10" the length, so both pass as
  // ordinary names.
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

// Used both on the plan's ID before a build and on every manifest, so an ID the manifest would
// refuse stops the build before any object is read.
std::expected<void, errors::Error> validateDatasetManifestAnalysisRequestID(std::string_view id) {
  if (id.empty() || id.size() > kDatasetManifestMaxRequestIDBytes || dmHasSurroundingSpace(id)) {
    return dmFail(fmt::format("analysisRequestId must contain 1..{} canonical path-segment bytes",
                              kDatasetManifestMaxRequestIDBytes));
  }
  if (errors::Error err = validatePathSegment(id)) {
    return dmFail(fmt::format("invalid analysisRequestId: {}", err.Text()));
  }
  return {};
}

std::expected<void, errors::Error> validateDatasetManifestArtifactPath(std::string_view path) {
  // The emptiness test must stay first, since front() and back() below it are undefined on empty
  // text. The path must equal its own cleaned form, so each file has one accepted spelling.
  if (path.empty() || path.size() > kDatasetManifestMaxArtifactPathBytes || dmHasSurroundingSpace(path) ||
      path.front() == '/' || path.find('\\') != std::string_view::npos || cleanSlashPath(path) != path || path == "." ||
      path.back() == '/') {
    return dmFail(fmt::format("Ready artifact path {} is unsafe or non-canonical", QuoteText(path)));
  }
  // Compared in lower case, because on a case-insensitive file system another spelling would name
  // the same file. Only the whole path is compared, so that name inside a subdirectory is not
  // caught here.
  if (strutil::Lower(path) == kDatasetManifestFileName) return dmFail("Ready artifact cannot replace dataset_manifest.json");
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    const std::size_t slash = path.find('/', pos);
    const std::string_view segment =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // Catches a drive prefix such as "C:" at the start, which the leading slash test does not see.
    if (first && segment.size() >= 2 && segment[1] == ':') {
      return dmFail(fmt::format("Ready artifact path {} must be relative", QuoteText(path)));
    }
    // A trailing dot is refused because Windows drops it, which would make "report." and "report"
    // the same file. The emptiness test comes first so that back() is defined.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.size() > kDatasetManifestMaxArtifactSegmentBytes || segment.back() == '.') {
      return dmFail(fmt::format("Ready artifact path {} contains a relative segment", QuoteText(path)));
    }
    if (errors::Error err = validatePathSegment(segment)) {
      return dmFail(fmt::format("invalid Ready artifact path {}: {}", QuoteText(path), err.Text()));
    }
    // The segment check judges trimmed text; a padded segment would name a
    // file that no store ref can reach.
    if (dmHasSurroundingSpace(segment)) {
      return dmFail(fmt::format("invalid Ready artifact path {}: path segment {} has surrounding white space",
                                QuoteText(path), QuoteText(segment)));
    }
    if (isWindowsReservedDatasetManifestSegment(segment)) {
      return dmFail(fmt::format("Ready artifact path {} contains a Windows-reserved segment", QuoteText(path)));
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
    first = false;
  }
  return {};
}

// Run by MarshalCanonicalDatasetManifest and, through it, by the decoder, so written and read
// manifests meet the same rules. It stops at the first fault.
std::expected<void, errors::Error> validateDatasetManifest(const DatasetManifest& manifest) {
  if (manifest.SchemaVersion != 1) return dmFail("DatasetManifest.schemaVersion must be 1");
  if (auto valid = validateDatasetManifestAnalysisRequestID(manifest.AnalysisRequestID); !valid) return valid;
  if (!oc::IsSHA256Checksum(manifest.StagePlanChecksum)) {
    return dmFail("stagePlanChecksum must be a canonical SHA-256 checksum");
  }
  const auto objects = static_cast<std::int64_t>(manifest.ObjectChecksums.size());
  if (objects < 1 || objects > kDatasetManifestMaxEntries) {
    return dmFail(fmt::format("objectChecksums must contain 1..{} entries", kDatasetManifestMaxEntries));
  }
  for (const auto& [key, checksum] : manifest.ObjectChecksums) {
    if (!oc::ParseLogicalKey(key)) return dmFail(fmt::format("invalid objectChecksums logicalKey {}", QuoteText(key)));
    if (!oc::IsSHA256Checksum(checksum)) {
      return dmFail(fmt::format("objectChecksums[{}] must be a canonical SHA-256 checksum", QuoteText(key)));
    }
  }
  const auto artifacts = static_cast<std::int64_t>(manifest.Artifacts.size());
  if (artifacts < 1 || artifacts > kDatasetManifestMaxEntries) {
    return dmFail(fmt::format("artifacts must contain 1..{} entries", kDatasetManifestMaxEntries));
  }
  for (const auto& [path, checksum] : manifest.Artifacts) {
    if (auto valid = validateDatasetManifestArtifactPath(path); !valid) return valid;
  }
  // Two such paths would overwrite each other on a case-insensitive file system.
  if (auto collision = dmCaseCollision(manifest.Artifacts)) {
    return dmFail(fmt::format("artifacts paths {} and {} collide case-insensitively", QuoteText(collision->first),
                              QuoteText(collision->second)));
  }
  // A separate loop, so path and collision faults are reported before any bad artifact checksum.
  for (const auto& [path, checksum] : manifest.Artifacts) {
    if (!oc::IsSHA256Checksum(checksum)) {
      return dmFail(fmt::format("artifacts[{}] must be a canonical SHA-256 checksum", QuoteText(path)));
    }
  }
  return {};
}

// Found by argument-dependent lookup through the type_identity tag, so it must stay in the
// namespace of DatasetManifest. Persisted manifests are compared byte for byte on decoding, so
// renaming or reordering members here can make existing ones unreadable.
static const auto& FieldsOf(std::type_identity<DatasetManifest>) {
  namespace f = jsonstrict::fields;
  using M = DatasetManifest;
  // std::map already holds the dictionaries in ascending byte order.
  static const auto table = f::Record<M>(
      "DatasetManifest", f::Bytes::Frozen, f::Member("schemaVersion", &M::SchemaVersion),
      f::Member("analysisRequestId", &M::AnalysisRequestID), f::Member("stagePlanChecksum", &M::StagePlanChecksum),
      f::MemberWith<DmChecksumMap>("objectChecksums", &M::ObjectChecksums),
      f::MemberWith<DmChecksumMap>("artifacts", &M::Artifacts));
  return table;
}

std::expected<std::string, errors::Error> MarshalCanonicalDatasetManifest(const DatasetManifest& manifest) {
  if (auto valid = validateDatasetManifest(manifest); !valid) return std::unexpected(valid.error());
  auto bytes = oc::MarshalCanonicalJSON(jsonstrict::fields::Encode(manifest), oc::CanonicalMemberOrder::Stored);
  if (!bytes) return std::unexpected(bytes.error());
  // The decoder applies the same limit, so a manifest that it would refuse for its size is never
  // returned.
  if (static_cast<std::int64_t>(bytes->size()) > kDatasetManifestMaxBytes) {
    return dmFail<std::string>(fmt::format("DatasetManifest exceeds {}-byte safety limit", kDatasetManifestMaxBytes));
  }
  return bytes;
}

std::expected<DatasetManifest, errors::Error> DecodePersistedDatasetManifest(std::string_view data) {
  if (data.empty() || static_cast<std::int64_t>(data.size()) > kDatasetManifestMaxBytes) {
    return dmFail<DatasetManifest>(fmt::format("DatasetManifest must contain 1..{} bytes", kDatasetManifestMaxBytes));
  }
  const oc::ResourceLimits defaults = oc::DefaultResourceLimits();
  // Runs on the raw text, because once the JSON is parsed into an object a repeated key has
  // already lost one of its values.
  if (auto r = oc::RejectDuplicateJSONKeys(data, defaults.MaxJSONDepth, defaults.MaxJSONTokens); !r) {
    return std::unexpected(r.error());
  }
  // These names must be kept in step with the member table in FieldsOf.
  static constexpr std::string_view kMembers[] = {"schemaVersion", "analysisRequestId", "stagePlanChecksum",
                                                  "objectChecksums", "artifacts"};
  if (auto fields = oc::DecodeExactObjectFields(data, kMembers, kMembers, "DatasetManifest"); !fields) {
    return std::unexpected(fields.error());
  }
  DatasetManifest manifest;
  if (auto r = oc::DecodeStrictFields(data, manifest); !r) {
    return dmFail<DatasetManifest>(fmt::format("decode DatasetManifest: {}", r.error().Text()));
  }
  // Encoding the decoded value again also runs the full validation. The comparison then refuses
  // any other spelling of the same content, even one extra trailing newline, so a manifest's
  // checksum depends only on its value.
  auto canonical = MarshalCanonicalDatasetManifest(manifest);
  if (!canonical) return std::unexpected(canonical.error());
  if (*canonical != data) return dmFail<DatasetManifest>("persisted DatasetManifest is not exact canonical bytes");
  return manifest;
}

std::expected<std::map<std::string, std::string>, errors::Error> checksumDatasetManifestArtifacts(
    const std::vector<DatasetManifestArtifact>& artifacts) {
  std::map<std::string, std::string> byLower;
  std::map<std::string, std::string> out;
  for (const DatasetManifestArtifact& artifact : artifacts) {
    if (auto valid = validateDatasetManifestArtifactPath(artifact.RelativePath); !valid) {
      return std::unexpected(valid.error());
    }
    // An exact repeat of a path also collides here, so the emplace into the result below never
    // drops an entry.
    auto [it, inserted] = byLower.emplace(strutil::Lower(artifact.RelativePath), artifact.RelativePath);
    if (!inserted) {
      return dmFail<std::map<std::string, std::string>>(
          fmt::format("Ready artifact paths {} and {} collide case-insensitively", QuoteText(it->second),
                      QuoteText(artifact.RelativePath)));
    }
    // A file-backed artifact brings the checksum stored with it and is not read again; one held in
    // memory is hashed here.
    out.emplace(artifact.RelativePath, artifact.File ? artifact.File->checksum() : ChecksumBytes(artifact.CanonicalBytes));
  }
  return out;
}

// Decodes the plan afresh from its bytes and requires value, bytes and checksum to agree. The
// decoded copy is returned, so the capture is judged against exactly what the checksum covers.
std::expected<AnalysisPlan, errors::Error> validateSealedStagePlanForDatasetManifest(const SealedAnalysisPlan& sealed) {
  const std::string bytes = sealed.CanonicalBytes();
  const AnalysisPlanLimits limits{kDatasetManifestMaxPlanBytes, 10000, 65536};
  auto decoded = DecodePersistedAnalysisPlanWithLimits(bytes, limits, oc::HardResourceLimits());
  if (!decoded) {
    return dmFail<AnalysisPlan>(
        fmt::format("sealed StagePlan canonical bytes are invalid: {}", decoded.error().Text()));
  }
  if (!(*decoded == sealed.Plan()))
    return dmFail<AnalysisPlan>("sealed StagePlan value differs from its canonical bytes");
  if (!oc::IsSHA256Checksum(sealed.Checksum()) || sealed.Checksum() != ChecksumBytes(bytes)) {
    return dmFail<AnalysisPlan>("sealed StagePlan checksum differs from its canonical bytes");
  }
  if (auto valid = validateDatasetManifestAnalysisRequestID(decoded->AnalysisRequestID); !valid) {
    return std::unexpected(valid.error());
  }
  return decoded;
}

// The order is fixed by what each step needs: the preflight makes the capture pointer usable, and
// the verified plan is the measure for the capture. The first error ends the build, and no partial
// manifest is returned.
std::expected<BuiltDatasetManifest, errors::Error> BuildDatasetManifest(
    const SealedAnalysisPlan& sealed, const om::FinalizeCapture* capture,
    const std::vector<DatasetManifestArtifact>& artifacts, const std::set<std::string>& skippedKeys) {
  const std::string planBytes = sealed.CanonicalBytes();
  if (auto ok = dmPreflight(planBytes, capture, artifacts); !ok) return std::unexpected(ok.error());
  auto plan = validateSealedStagePlanForDatasetManifest(sealed);
  if (!plan) return std::unexpected(plan.error());
  auto objectChecksums = dmVerifyCapture(*capture, *plan, skippedKeys);
  if (!objectChecksums) return std::unexpected(objectChecksums.error());
  auto artifactChecksums = checksumDatasetManifestArtifacts(artifacts);
  if (!artifactChecksums) return std::unexpected(artifactChecksums.error());

  BuiltDatasetManifest built;
  built.Manifest.SchemaVersion = 1;
  built.Manifest.AnalysisRequestID = plan->AnalysisRequestID;
  built.Manifest.StagePlanChecksum = sealed.Checksum();
  built.Manifest.ObjectChecksums = std::move(*objectChecksums);
  built.Manifest.Artifacts = std::move(*artifactChecksums);
  // Validates the assembled manifest as a whole, including limits that the earlier steps do not
  // test, such as the encoded size.
  auto bytes = MarshalCanonicalDatasetManifest(built.Manifest);
  if (!bytes) return std::unexpected(bytes.error());
  built.CanonicalBytes = std::move(*bytes);
  // Taken over the final bytes, so it must follow the last change to them.
  built.ManifestChecksum = ChecksumBytes(built.CanonicalBytes);
  return built;
}

}  // namespace sellbox::jobruntime
