/*
 * Routes brief formatting through one process-wide std::function that starts out wrapping
 * formatBrief. The slot is handed out by reference, so an assignment changes later calls, and
 * formatAnalysisBriefBrief turns an emptied slot into an error instead of std::bad_function_call.
 */
#include "app/analysisbrief/collect/fetch_all.hpp"

#include "app/analysisbrief/brief/brief_format.hpp"

namespace sellbox::app::analysisbrief {

FormatBriefFunc& formatBriefSlot() {
  static FormatBriefFunc fn = [](const jsonstrict::Value& result, const std::string& base)
      -> std::expected<jsonstrict::Value, errors::Error> { return formatBrief(result, base); };
  return fn;
}

std::expected<jsonstrict::Value, errors::Error> formatAnalysisBriefBrief(const jsonstrict::Value& result,
                                                                         const std::string& tier2BaseDir) {
  const FormatBriefFunc& fn = formatBriefSlot();
  if (!fn) return std::unexpected(errors::New("analysis brief formatting is not available in this build"));
  return fn(result, tier2BaseDir);
}

}  // namespace sellbox::app::analysisbrief
