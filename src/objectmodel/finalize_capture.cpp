/*
 * Checks the limits of a capture and reads captured objects back, handing out bytes only if they
 * agree with the recorded size and, unless the reader vouches for them, with the recorded
 * checksum. Failures come back as contract errors that name the limit or the object's key.
 */
#include "objectmodel/finalize_capture.hpp"

#include <fmt/format.h>

#include "objectcontract/errorkind.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::objectmodel {

std::expected<void, errors::Error> FinalizeCaptureLimits::Validate() const {
  // Both ends are allowed; zero is refused and does not mean "no limit".
  if (MaxObjects < 1 || MaxObjects > kFinalizeCaptureMaxObjectsCeiling) {
    return std::unexpected(objectcontract::ContractError(
        fmt::format("FinalizeCaptureLimits.MaxObjects must be within 1..{}", kFinalizeCaptureMaxObjectsCeiling)));
  }
  if (MaxTotalBytes < 1 || MaxTotalBytes > kFinalizeCaptureMaxTotalBytesCeiling) {
    return std::unexpected(objectcontract::ContractError(fmt::format(
        "FinalizeCaptureLimits.MaxTotalBytes must be within 1..{}", kFinalizeCaptureMaxTotalBytesCeiling)));
  }
  return {};
}

// 268435456 bytes is 256 MiB.
FinalizeCaptureLimits DefaultFinalizeCaptureLimits() { return FinalizeCaptureLimits{2048, 268435456}; }

std::expected<std::string, errors::Error> FinalizeCapture::ReadVerified(const FinalizeCapturedObject& object) const {
  const std::string key = strutil::QuotePrintable(object.LogicalKey.String());
  if (!Reader && !VouchedReader) {
    return std::unexpected(
        objectcontract::ContractError("captured object " + key + " cannot be read: the capture has no reader"));
  }
  bool vouched = false;
  std::expected<std::string, errors::Error> bytes;
  // VouchedReader wins when both are set, and its failure is final: Reader is not tried
  // afterwards.
  if (VouchedReader) {
    auto read = VouchedReader(object.LogicalKey, object.Checksum);
    if (read) {
      vouched = read->Vouched;
      bytes = std::move(read->Bytes);
    } else {
      bytes = std::unexpected(read.error());
    }
  } else {
    bytes = Reader(object.LogicalKey);
  }
  if (!bytes) {
    return std::unexpected(
        objectcontract::ContractError("captured object " + key + " cannot be read: " + bytes.error().Text()));
  }
  // The size must match even for vouched bytes. It is compared first, so the hash is computed only
  // for unvouched bytes of the right length.
  if (static_cast<std::int64_t>(bytes->size()) != object.Size ||
      (!vouched && "sha256:" + strutil::SHA256Hex(*bytes) != object.Checksum)) {
    return std::unexpected(
        objectcontract::ContractError("captured object " + key + " bytes do not match its checksum"));
  }
  return bytes;
}

}  // namespace sellbox::objectmodel
