#include "app/chatanalysis/collect/chat_error_type.hpp"

#include "app/chatanalysis/shared/conversation_filter_support.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {

std::string chatErrorType(const errors::Error& err) {
  if (!err) return "";
  if (chatIsInvalidSourceContract(err)) return reasons::kSourceContractInvalid;
  const std::string text = strutil::Lower(err.Text());
  const auto has = [&text](const char* needle) { return text.find(needle) != std::string::npos; };
  if (has("permission denied") || has("do not belong to the same company")) return "permission_denied";
  if (has("quota") || has("limit")) return "quota_or_limit";
  if (has("timeout") || has("deadline")) return "timeout";
  if (has("checkpoint")) return "invalid_checkpoint";
  return "sellbox_error";
}

}  // namespace sellbox::app::chatanalysis
