#include "objectmodel/finalize_capture.hpp"

#include <fmt/format.h>

#include "objectcontract/errorkind.hpp"

namespace sellbox::objectmodel {

std::expected<void, errors::Error> FinalizeCaptureLimits::Validate() const {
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

FinalizeCaptureLimits DefaultFinalizeCaptureLimits() { return FinalizeCaptureLimits{2048, 268435456}; }

}  // namespace sellbox::objectmodel
