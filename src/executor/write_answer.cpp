#include "executor/write_answer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentfriendly/business_error.hpp"
#include "agentfriendly/values.hpp"
#include "errors/display.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "errors/registry.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/claim_errors.hpp"

namespace sellbox::executor {
namespace {

using Json = nlohmann::ordered_json;

// As deep as the business-failure walk looks.
constexpr int kDepth = 3;
constexpr std::size_t kQuoted = 200;

WriteAnswer unknown(std::string why) {
  WriteAnswer a;
  a.Verdict = WriteVerdict::Unknown;
  a.Error = errors::NewAPI(why, {errors::WithReason(errors::reasons::kMcpInvalidResponse)});
  a.Words = std::move(why);
  return a;
}

WriteAnswer made(std::string id) {
  WriteAnswer a;
  a.Verdict = WriteVerdict::Made;
  a.Id = std::move(id);
  return a;
}

// A value that names something: not null, not blank text, not an empty
// object or list, not false.
bool names(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_object() || v.is_array()) return !v.empty();
  return !agentfriendly::IsBlank(v);
}

// The first of `keys` that names something in `object` or the objects below
// it where services put their business data.
const Json* findNamed(const Json& object, const std::vector<std::string>& keys, int depth) {
  if (depth > kDepth || !object.is_object()) return nullptr;
  for (const auto& key : keys) {
    if (const Json* v = jsonstrict::Member(object, key); v != nullptr && names(*v)) return v;
  }
  for (const char* inner : {"data", "result", "model", "payload"}) {
    if (const Json* v = jsonstrict::Member(object, inner); v != nullptr && v->is_object()) {
      if (const Json* found = findNamed(*v, keys, depth + 1)) return found;
    }
  }
  return nullptr;
}

// A success flag the answer gives that reads as neither true nor false
// ("0", 1, null): it cannot say what happened.
std::optional<std::string> unreadableFlag(const Json& object) {
  for (const char* key : {"success", "businessSuccess", "isSuccess"}) {
    const Json* v = jsonstrict::Member(object, key);
    if (v != nullptr && !agentfriendly::BoolValue(*v)) return fmt::format("{} {}", key, jsonstrict::Encode(*v));
  }
  return std::nullopt;
}

std::string shown(std::string_view text) { return errors::QuoteUpstream(text, kQuoted); }

ServiceAnswer unusable(std::string why) {
  ServiceAnswer a;
  a.Verdict = AnswerVerdict::Unusable;
  a.Error = errors::NewAPI(why, {errors::WithReason(errors::reasons::kMcpInvalidResponse)});
  a.Words = std::move(why);
  return a;
}

// The answer carries its business data: data, result or model naming something.
bool carriesData(const Json& answer) {
  for (const char* key : {"data", "result", "model"}) {
    if (const Json* v = jsonstrict::Member(answer, key); v != nullptr && names(*v)) return true;
  }
  return false;
}

}  // namespace

std::string RefusalWords(const Json& answer) {
  static const std::vector<std::string> kWords = {"errorMsg", "message",          "msg", "error",
                                                  "detail",   "reason", "businessErrorMsg"};
  const Json* said = findNamed(answer, kWords, 0);
  if (said == nullptr) return {};
  std::string words = said->is_string() ? said->get<std::string>() : agentfriendly::AnyString(*said);
  words = strutil::Trim(words);
  return words == "<nil>" ? std::string() : words;
}

ServiceAnswer ReadServiceAnswer(const Json& answer, const ir::Product& product, const ir::Tool& tool,
                                const ReadContract& contract) {
  if (!answer.is_object()) {
    return unusable(fmt::format("the answer is no JSON object but {}", shown(jsonstrict::Encode(answer))));
  }
  if (answer.empty()) return unusable("the answer is an empty JSON object");
  if (errors::Error found = agentfriendly::DetectBusinessError(answer, product, tool)) {
    ServiceAnswer a;
    a.Words = RefusalWords(answer);
    if (const errors::Structured* s = found.Find()) a.Code = s->ServerDiag.ServerErrorCode;
    // The one reading of a limit: a quota the service names is its refusal.
    if (errors::AnswerIsRateLimit(answer)) {
      a.Verdict = AnswerVerdict::Limited;
      a.DelayMS = errors::AnswerRetryAfterMS(answer);
      a.Error = errors::NewRateLimited(a.Words.empty() ? jsonstrict::Encode(answer) : a.Words, a.DelayMS);
      return a;
    }
    a.Verdict = AnswerVerdict::Refused;
    a.Error = std::move(found);
    return a;
  }
  if (auto flag = unreadableFlag(answer); flag && !(contract.UnflaggedWithData && carriesData(answer))) {
    std::string why = fmt::format("the answer's {} says neither success nor failure", *flag);
    if (contract.UnflaggedWithData) why += " and carries no data";
    if (std::string said = RefusalWords(answer); !said.empty()) why += fmt::format(" ({})", shown(said));
    return unusable(std::move(why));
  }
  ServiceAnswer a;
  a.Verdict = AnswerVerdict::Data;
  a.Data = answer;
  return a;
}

ServiceAnswer ReadCallFailure(const errors::Error& failure) {
  ServiceAnswer a;
  a.Error = failure;
  a.Words = failure.Text();
  // A quota that is spent, with no time named to come back, is the
  // service's refusal: waiting a moment does not cure it.
  const errors::Structured* found = failure.Find();
  auto limit = errors::FindRateLimit(failure);
  if (limit && !limit->DelayMS && found != nullptr && found->Subreason == "quota_or_limit") limit.reset();
  if (limit) {
    a.Verdict = AnswerVerdict::Limited;
    a.Words = limit->Upstream;
    a.DelayMS = limit->DelayMS;
    if (const errors::Structured* s = failure.Find()) a.Code = s->ServerDiag.ServerErrorCode;
    return a;
  }
  const errors::Structured* s = failure.Find();
  a.Verdict = AnswerVerdict::Lost;
  if (s == nullptr) return a;
  const std::string said = strutil::Trim(s->UpstreamMessage);
  a.Code = s->ServerDiag.ServerErrorCode;
  const bool neverSent = s->Reason == errors::reasons::kGatewayUnreachable || s->Reason == errors::reasons::kRequestCanceled;
  // A refusal the service itself marks worth retrying is its word to ask again.
  const bool askAgain = s->retryableSet && s->Retryable;
  if (!neverSent && !askAgain && errors::ImpliedOutcomeOf(*s) == errors::ImpliedOutcome::Refused) {
    a.Verdict = AnswerVerdict::Refused;
    if (!said.empty()) a.Words = said;
  } else if (s->Reason == errors::reasons::kGatewayError) {
    // The gateway's envelope said success:false: with the service's words
    // (and not marked as passing) it is the service's refusal.
    a.Verdict = said.empty() ? AnswerVerdict::Unusable : askAgain ? AnswerVerdict::Lost : AnswerVerdict::Refused;
    if (!said.empty()) a.Words = said;
  } else if (s->Reason == errors::reasons::kMcpInvalidResponse || s->Reason == errors::reasons::kDecodeEnvelopeError ||
             s->Reason == errors::reasons::kDecodeDataError || s->Reason == errors::reasons::kEmptyToolResult) {
    a.Verdict = AnswerVerdict::Unusable;
  }
  return a;
}

ServiceAnswer ReadServiceAnswer(const std::expected<std::string, errors::Error>& outcome, const ir::Product& product,
                                const ir::Tool& tool, const ReadContract& contract) {
  if (!outcome) return ReadCallFailure(outcome.error());
  const std::string_view text = strutil::TrimView(*outcome);
  if (text.empty()) return unusable("the answer is empty");
  auto decoded = jsonstrict::Decode(text, {.numbers = jsonstrict::NumberMode::Exact});
  if (!decoded) return unusable(fmt::format("the answer is not JSON: {}", shown(text)));
  return ReadServiceAnswer(*decoded, product, tool, contract);
}

WriteAnswer ReadWriteAnswer(const Json& answer, const WriteContract& contract, const ir::Product& product,
                            const ir::Tool& tool) {
  // After a write, an answer with no success to read shows nothing,
  // whatever else it carries.
  ServiceAnswer read = ReadServiceAnswer(answer, product, tool, ReadContract{.UnflaggedWithData = false});
  switch (read.Verdict) {
    case AnswerVerdict::Refused:
    case AnswerVerdict::Limited: {
      WriteAnswer a;
      a.Verdict = read.Verdict == AnswerVerdict::Refused ? WriteVerdict::Refused : WriteVerdict::Limited;
      a.Words = std::move(read.Words);
      a.Error = std::move(read.Error);
      return a;
    }
    case AnswerVerdict::Unusable:
    case AnswerVerdict::Lost:
      return unknown(std::move(read.Words));
    case AnswerVerdict::Data:
      break;
  }
  if (!contract.Creates.empty()) {
    const Json* id = findNamed(answer, contract.Creates, 0);
    if (id == nullptr) {
      return unknown(fmt::format("the answer names no {}: {}", strutil::Join(contract.Creates, " or "),
                                 shown(jsonstrict::Encode(answer))));
    }
    return made(id->is_string() ? strutil::Trim(id->get<std::string>()) : agentfriendly::AnyString(*id));
  }
  if (contract.NeedsData && !carriesData(answer)) {
    return unknown(fmt::format("the answer carries no data: {}", shown(jsonstrict::Encode(answer))));
  }
  return made("");
}

WriteAnswer ReadWriteAnswer(const std::expected<std::string, errors::Error>& outcome, const WriteContract& contract,
                            const ir::Product& product, const ir::Tool& tool) {
  if (!outcome) {
    WriteAnswer a;
    a.Error = outcome.error();
    if (auto limit = errors::FindRateLimit(outcome.error())) {
      a.Verdict = WriteVerdict::Limited;
      a.Words = limit->Upstream;
    } else if (writeclaim::RefusedOutright(outcome.error())) {
      a.Verdict = WriteVerdict::Refused;
      const errors::Structured* s = outcome.error().Find();
      a.Words = s != nullptr && !s->UpstreamMessage.empty() ? s->UpstreamMessage : outcome.error().Text();
    } else {
      a.Verdict = WriteVerdict::Unknown;
      a.Words = outcome.error().Text();
    }
    return a;
  }
  const std::string_view text = strutil::TrimView(*outcome);
  if (text.empty()) return unknown("the answer is empty");
  auto decoded = jsonstrict::Decode(text);
  if (!decoded) return unknown(fmt::format("the answer is not JSON: {}", shown(text)));
  return ReadWriteAnswer(*decoded, contract, product, tool);
}

}  // namespace sellbox::executor
