// Atomic, private writes of store analytics files and the references
// (size + SHA-256 measured from disk) that bind readers to what was written.
// JSON documents go through one canonical encoder: keys in ascending byte
// order, exact numbers, secret-like keys blanked.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "jsonstrict/encoder.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsFileReference {
  std::string Path;         // "path": workspace-relative, forward slashes
  std::int64_t Bytes = 0;   // "bytes"
  std::string SHA256;       // "sha256": 64 lower-case hex digits
  std::string AdapterName;  // "adapter_name", left out when empty
  std::string AdapterRole;  // "adapter_role", left out when empty
  bool Importable = false;  // "importable", left out when false
  jsonstrict::Value Lineage = jsonstrict::Value::object();  // "lineage", left out when empty
};

// The reference as its JSON object (optional keys left out when empty).
[[nodiscard]] jsonstrict::Value localStoreAnalyticsFileReferenceJSON(const LocalStoreAnalyticsFileReference& ref);
// Reads the object form back; unknown keys and wrong types are refused.
[[nodiscard]] std::expected<LocalStoreAnalyticsFileReference, errors::Error> localStoreAnalyticsFileReferenceFromJSON(
    const jsonstrict::Value& value);

// Canonical form (numbers as exact decimal text) with the value of every
// secret-named key (logging::IsSensitiveKey) blanked whole; a non-finite
// number fails.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> normalizeAndRedactLocalStoreAnalyticsValue(
    const jsonstrict::Value& value);
// Canonical bytes: sorted keys, 2-space indent, no HTML escaping, final
// line feed.
[[nodiscard]] std::expected<std::string, errors::Error> encodeLocalStoreAnalyticsJSON(const jsonstrict::Value& value);
// The same bytes as encoding a JSON array of `elements`, without building
// the array (rows files hold up to 64 MiB of rows).
[[nodiscard]] std::expected<std::string, errors::Error> encodeLocalStoreAnalyticsJSONArray(
    const std::vector<jsonstrict::Value>& elements);
// The same bytes made element by element onto the end of a caller's
// string, so that a writer can hand them on in pieces: keys are sorted and
// judged secret once per row shape rather than once per row.
class LocalStoreAnalyticsArrayEncoder {
 public:
  LocalStoreAnalyticsArrayEncoder();
  // An array that is a member of the document at nesting level `depth`
  // (1: the document itself): its elements are indented for that level,
  // and it ends without the line feed.
  explicit LocalStoreAnalyticsArrayEncoder(int depth);
  // The element with the separator before it; a non-finite number fails
  // (what was appended of the element is then of no use).
  [[nodiscard]] std::expected<void, errors::Error> Append(std::string& out, const jsonstrict::Value& element);
  // The closing bracket and, at level 1, the final line feed ("[]\n" after
  // no element).
  void Finish(std::string& out);

 private:
  jsonstrict::Encoder encoder_;
  int depth_ = 1;
  bool first_ = true;
};

// Replaces `absolutePath` atomically (temp file in the same directory,
// 0600, fsync, rename; directory 0700) and returns Bytes and SHA256 of the
// bytes read back from disk. Path and the adapter fields are left empty.
[[nodiscard]] std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsBytesAtomic(
    const std::string& absolutePath, std::string_view bytes);
[[nodiscard]] std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsJSONAtomic(
    const std::string& absolutePath, const jsonstrict::Value& value);
// Hands a producer the bytes of a file piece by piece.
using LocalStoreAnalyticsByteSink = std::function<std::expected<void, errors::Error>(std::string_view bytes)>;
// writeLocalStoreAnalyticsBytesAtomic of the bytes that `produce` hands to
// its sink, in order, so that a large file is never whole in memory. Nothing
// replaces the target when `produce` fails; its error is returned.
[[nodiscard]] std::expected<LocalStoreAnalyticsFileReference, errors::Error> writeLocalStoreAnalyticsStreamAtomic(
    const std::string& absolutePath,
    const std::function<std::expected<void, errors::Error>(const LocalStoreAnalyticsByteSink& sink)>& produce);
// Removes the temporaries that writers killed mid-write left anywhere below
// `dir` (links are not followed). Called by the run that takes the
// directory over, such as a resume.
void removeLocalStoreAnalyticsTemporaries(const std::string& dir);
// Bytes and SHA256 of the file's current content.
[[nodiscard]] std::expected<LocalStoreAnalyticsFileReference, errors::Error> readLocalStoreAnalyticsFileReference(
    const std::string& absolutePath);

}  // namespace sellbox::storeengine
