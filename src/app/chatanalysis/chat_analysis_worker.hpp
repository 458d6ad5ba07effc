// The hidden internal worker of long chat downloads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

struct WorkerInvocation {
  bool isWorker = false;
  std::string specPath;  // cleaned absolute path
  errors::Error error;   // a wrong form (still a worker call)
};

[[nodiscard]] WorkerInvocation parseChatAnalysisWorkerInvocation(const std::vector<std::string>& args);
[[nodiscard]] errors::Error runChatAnalysisInternalWorker(const ctx::Context& context, const std::string& specPath);

}  // namespace sellbox::app
