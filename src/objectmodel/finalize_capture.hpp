// Limits and results of a finalize capture: one consistent snapshot of the
// stored objects a sealed plan names.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "objectcontract/logicalkey.hpp"
#include "errors/error.hpp"

namespace sellbox::objectmodel {

inline constexpr int kFinalizeCaptureMaxObjectsCeiling = 10000;
inline constexpr std::int64_t kFinalizeCaptureMaxTotalBytesCeiling = 1073741824;  // 1 GiB

struct FinalizeCaptureLimits {
  int MaxObjects = 0;
  std::int64_t MaxTotalBytes = 0;

  // MaxObjects within 1..10000, then MaxTotalBytes within 1..1 GiB; failures
  // wrap ErrInvalidObjectContract.
  [[nodiscard]] std::expected<void, errors::Error> Validate() const;

  friend bool operator==(const FinalizeCaptureLimits&, const FinalizeCaptureLimits&) = default;
};

// 2,048 objects and 256 MiB.
[[nodiscard]] FinalizeCaptureLimits DefaultFinalizeCaptureLimits();

// One captured object as the capture saw it: its size and checksum, not its
// bytes, which stay in the store and are read again where they are used
// (FinalizeCapture::ReadVerified), so a capture costs the same at any size.
struct FinalizeCapturedObject {
  objectcontract::LogicalKey LogicalKey;
  std::int64_t Size = 0;  // bytes of the canonical object
  std::string Checksum;   // of those bytes
  std::string ObservedThrough;
};

// Reads the canonical bytes of a key's object again, as the capture read them.
using FinalizeObjectReader =
    std::function<std::expected<std::string, errors::Error>(const objectcontract::LogicalKey& key)>;
// The same bytes, and whether the reader knows them to have `checksum`
// already (the very file it wrote or hashed with it, unchanged since).
struct FinalizeReadBytes {
  std::string Bytes;
  bool Vouched = false;
};
using FinalizeObjectVouchedReader = std::function<std::expected<FinalizeReadBytes, errors::Error>(
    const objectcontract::LogicalKey& key, std::string_view checksum)>;

// What a capture decoded from the exact bytes of one of its objects.
struct FinalizeCapturedProof {
  objectcontract::ObjectCoverage Coverage;
  // Emptied by the finalizer once the capture is judged for an object no
  // Message item projects from or checks against.
  std::set<std::string> ConversationIDs;
};

struct FinalizeCapture {
  std::vector<FinalizeCapturedObject> Items;           // ascending raw key text
  std::map<std::string, std::string> ObjectChecksums;  // raw key text -> checksum
  // Raw key text -> what the capture decoded from that object's bytes, so
  // the dataset manifest need not decode them again; an object without one
  // (a capture put together otherwise) is decoded there.
  std::map<std::string, FinalizeCapturedProof> Decoded;
  // Where the captured objects are read again; set by whoever made the capture.
  FinalizeObjectReader Reader;
  // Preferred to Reader when set: bytes it vouches for are not hashed again.
  FinalizeObjectVouchedReader VouchedReader;

  // What the capture decoded from the bytes of its object of `key`; nullptr
  // when it holds no proof of that very key, and the object is decoded.
  [[nodiscard]] const FinalizeCapturedProof* ProofOf(const objectcontract::LogicalKey& key) const {
    const auto it = Decoded.find(key.String());
    return it != Decoded.end() && it->second.Coverage.LogicalKey == key ? &it->second : nullptr;
  }

  // The object's bytes read again, held to its captured size and checksum.
  // No reader, a failed read, or other bytes (the store moved on since the
  // capture) is an error naming the key; never empty bytes in their place.
  [[nodiscard]] std::expected<std::string, errors::Error> ReadVerified(const FinalizeCapturedObject& object) const;
};

using FinalizeCaptureDisposition = std::string;
inline constexpr std::string_view FinalizeCaptured = "Captured";
inline constexpr std::string_view FinalizeRetryCapture = "RetryCapture";
inline constexpr std::string_view FinalizeNeedsFullRefetch = "NeedsFullRefetch";

struct FinalizeCaptureResult {
  FinalizeCaptureDisposition Disposition;
  std::optional<FinalizeCapture> Capture;                       // only for "Captured"
  std::vector<objectcontract::LogicalKey> NeedsFullRefetchKeys;  // only for "NeedsFullRefetch", ascending
};

}  // namespace sellbox::objectmodel
