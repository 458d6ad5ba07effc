#include "app/chatanalysis/collect/chat_error_type.hpp"

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "errors/rate_limit.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {

namespace {

// Whether the service itself turned the call away somewhere in the chain:
// its words came back as a refusal, not as a fault of this program.
bool chatServiceRefused(const errors::Error& err, int depth = 0) {
  if (!err || depth > 32) return false;
  if (const errors::Structured* own = err.Self()) {
    const std::string& r = own->Reason;
    if (r == errors::reasons::kMcpUpstreamRejected || r == errors::reasons::kGatewayError ||
        r == errors::reasons::kBusinessError || r == errors::reasons::kBackendBusinessError ||
        r == errors::reasons::kSourceBusinessFailure) {
      return true;
    }
    if (own->Cause && chatServiceRefused(own->Cause, depth + 1)) return true;
  }
  for (const errors::Error& cause : err.Causes()) {
    if (chatServiceRefused(cause, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::string chatErrorType(const errors::Error& err) {
  if (!err) return "";
  if (chatIsInvalidSourceContract(err)) return reasons::kSourceContractInvalid;
  const std::string text = strutil::Lower(err.Text());
  const auto has = [&text](const char* needle) { return text.find(needle) != std::string::npos; };
  if (has("permission denied") || has("do not belong to the same company")) return "permission_denied";
  if (has("quota") || has("limit")) return "quota_or_limit";
  if (has("timeout") || has("deadline")) return "timeout";
  if (has("checkpoint")) return "invalid_checkpoint";
  // A limit or a refusal in the service's own words (which need not say
  // "quota" or "limit") is the service's answer, never this program's fault.
  if (errors::FindRateLimit(err)) return "quota_or_limit";
  if (chatServiceRefused(err)) return "service_refused";
  return "sellbox_error";
}

}  // namespace sellbox::app::chatanalysis
