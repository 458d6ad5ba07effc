// The validation and internal errors of the competitor-analysis commands: a
// message, the reason that sets the exit code, and a hint only when there is
// one.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::app::competitor {

[[nodiscard]] errors::Error competitorAnalysisValidationError(std::string message, std::string_view reason,
                                                              std::string hint = {});
[[nodiscard]] errors::Error competitorAnalysisInternalError(std::string message, std::string_view reason,
                                                            std::string hint = {});
// A step that failed inside the program: the cause's text is the hint.
[[nodiscard]] errors::Error competitorAnalysisInternalError(std::string message, std::string_view reason,
                                                            const errors::Error& cause);

}  // namespace sellbox::app::competitor
