#include "app/chatanalysis/chat_analysis_worker.hpp"

#include <filesystem>
#include <iostream>

#include "app/chatanalysis/download/internal_worker.hpp"

#include "app/chatanalysis/shared/reasons.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {

WorkerInvocation parseChatAnalysisWorkerInvocation(const std::vector<std::string>& args) {
  WorkerInvocation w;
  if (args.empty() || args[0] != "__internal-worker") return w;
  w.isWorker = true;
  if (args.size() != 3 || args[1] != "--spec" || strutil::Trim(args[2]).empty()) {
    w.error = errors::NewValidation("internal worker requires exactly: __internal-worker --spec <absolute-path>",
                                    {errors::WithReason(chatanalysis::reasons::kInvalidParameterValue)});
    return w;
  }
  std::filesystem::path p(args[2]);
  if (!p.is_absolute()) {
    w.error = errors::NewValidation("internal worker spec path must be absolute",
                                    {errors::WithReason(chatanalysis::reasons::kInvalidParameterValue)});
    return w;
  }
  w.specPath = p.lexically_normal().string();
  return w;
}

errors::Error runChatAnalysisInternalWorker(const ctx::Context& context, const std::string& specPath) {
  return chatanalysis::runChatAnalysisInternalWorkerSpec(context, specPath, std::cerr);
}

}  // namespace sellbox::app
