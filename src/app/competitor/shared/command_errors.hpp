// The validation and internal errors of the competitor-analysis commands: a
// message, the reason that sets the exit code, and a hint only when there is
// one.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::app::competitor {

[[nodiscard]] errors::Error analysisValidationError(std::string message, std::string_view reason,
                                                              std::string hint = {});
[[nodiscard]] errors::Error analysisInternalError(std::string message, std::string_view reason,
                                                            std::string hint = {});
// A step that failed under a lower layer: the cause's text rides as
// details.cause, and the hint is a step (`step`, else the cause's own, else
// one for the reason), never the cause's words.
[[nodiscard]] errors::Error analysisValidationError(std::string message, std::string_view reason,
                                                              const errors::Error& cause, std::string step = {});
[[nodiscard]] errors::Error analysisInternalError(std::string message, std::string_view reason,
                                                            const errors::Error& cause, std::string step = {});
// A run's state that could not be saved: the step names the run directory and
// the resume that picks the run up again.
[[nodiscard]] errors::Error runSaveError(std::string message, const errors::Error& cause,
                                                   std::string_view runDir);
// A command's --output file that could not be written: the step names it.
[[nodiscard]] errors::Error outputWriteError(std::string message, const errors::Error& cause,
                                                       std::string_view output);

// A rate limit a step met (`cause` carries it): the run is left as it was,
// and the same command goes again after the service's delay.
[[nodiscard]] errors::Error rateLimitedError(std::string_view what, const errors::Error& cause);

}  // namespace sellbox::app::competitor
