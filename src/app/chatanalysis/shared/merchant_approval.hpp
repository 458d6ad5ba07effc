// The refusal of a change the merchant has not approved with --yes: one
// message form and reason for every command that changes something online.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/chatanalysis/shared/reasons.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis {

// "confirmation_required: <change> requires --yes after merchant approval";
// `hint`, when given, says how to obtain that approval.
inline errors::Error merchantApprovalRequired(std::string_view change, std::string hint = "") {
  errors::Options options = {errors::WithReason(reasons::kConfirmationRequired)};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(
      fmt::format("confirmation_required: {} requires --yes after merchant approval", change), options);
}

}  // namespace sellbox::app::chatanalysis
