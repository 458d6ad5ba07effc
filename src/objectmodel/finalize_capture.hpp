// Limits and results of a finalize capture: one consistent snapshot of the
// stored objects a sealed plan names.
#pragma once

#include <cstdint>
#include <expected>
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

struct FinalizeCapturedObject {
  objectcontract::LogicalKey LogicalKey;
  std::string CanonicalObject;  // the stored object bytes, a private copy
  std::string Checksum;
  std::string ObservedThrough;
  // Set by the capture that read CanonicalObject and took Checksum of it: a
  // check downstream need not hash the bytes again. False for an object put
  // together otherwise, whose bytes are checked against Checksum.
  bool ChecksumOfBytes = false;
};

// What a capture decoded from the exact bytes of one of its objects.
struct FinalizeCapturedProof {
  objectcontract::ObjectCoverage Coverage;
  std::set<std::string> ConversationIDs;
};

struct FinalizeCapture {
  std::vector<FinalizeCapturedObject> Items;           // ascending raw key text
  std::map<std::string, std::string> ObjectChecksums;  // raw key text -> checksum
  // Raw key text -> what the capture decoded from that object's bytes, so
  // the dataset manifest need not decode them again; an object without one
  // (a capture put together otherwise) is decoded there.
  std::map<std::string, FinalizeCapturedProof> Decoded;

  // What the capture decoded from the bytes of its object of `key`; nullptr
  // when it holds no proof of that very key, and the object is decoded.
  [[nodiscard]] const FinalizeCapturedProof* ProofOf(const objectcontract::LogicalKey& key) const {
    const auto it = Decoded.find(key.String());
    return it != Decoded.end() && it->second.Coverage.LogicalKey == key ? &it->second : nullptr;
  }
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
