#include "app/competitor/shared/command_errors.hpp"

namespace sellbox::app::competitor {

errors::Error competitorAnalysisValidationError(std::string message, std::string_view reason, std::string hint) {
  errors::Options options{errors::WithReason(std::string(reason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), options);
}

errors::Error competitorAnalysisInternalError(std::string message, std::string_view reason, std::string hint) {
  errors::Options options{errors::WithReason(std::string(reason))};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewInternal(std::move(message), options);
}

errors::Error competitorAnalysisInternalError(std::string message, std::string_view reason,
                                              const errors::Error& cause) {
  return competitorAnalysisInternalError(std::move(message), reason, cause.Text());
}

}  // namespace sellbox::app::competitor
