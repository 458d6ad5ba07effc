/*
 * Settles the --input path, then checks the file behind it, then its size, and returns the path
 * only when all three steps pass.
 */
#include "app/frame/commands/report_markdown_input.hpp"

#include <sys/stat.h>

#include "app/frame/reasons.hpp"
#include "validate/path.hpp"

namespace sellbox::app {

std::expected<std::string, errors::Error> checkReportMarkdownInput(std::string_view flag, pathutils::InputBound bound,
                                                                   std::string missingHint, std::string emptyHint) {
  auto path = validate::SafeInputPathForFlag(flag, "--input");
  if (!path) return path;
  auto size = pathutils::CheckInputFile(*path, {.bound = bound});
  if (!size) {
    const auto* refusal = errors::As<pathutils::InputRefusal>(size.error());
    // The null test has to come first, as the other two read refusal. An error that carries no
    // InputRefusal counts as absent too, while a refusal of another kind, such as a pipe, goes
    // back unchanged below.
    const bool absent = refusal == nullptr || refusal->kind == pathutils::InputRefusal::Kind::Missing ||
                        S_ISDIR(refusal->type);
    if (!absent) return std::unexpected(size.error());
    return std::unexpected(errors::NewValidation(
        "report markdown input does not exist",
        {errors::WithReason(frame::reasons::kInvalidParameterValue), errors::WithHint(std::move(missingHint))}));
  }
  if (*size == 0) {
    return std::unexpected(errors::NewValidation(
        "report markdown input is empty",
        {errors::WithReason(frame::reasons::kInvalidParameterValue), errors::WithHint(std::move(emptyHint))}));
  }
  return path;
}

}  // namespace sellbox::app
