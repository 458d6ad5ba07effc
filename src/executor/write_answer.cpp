#include "executor/write_answer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentfriendly/business_error.hpp"
#include "agentfriendly/values.hpp"
#include "errors/display.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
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

WriteAnswer ReadWriteAnswer(const Json& answer, const WriteContract& contract, const ir::Product& product,
                            const ir::Tool& tool) {
  if (!answer.is_object()) {
    return unknown(fmt::format("the answer is no JSON object but {}", shown(jsonstrict::Encode(answer))));
  }
  if (answer.empty()) return unknown("the answer is an empty JSON object");
  if (errors::Error found = agentfriendly::DetectBusinessError(answer, product, tool)) {
    WriteAnswer a;
    a.Words = RefusalWords(answer);
    // The one reading of a limit: a quota the service names is its refusal.
    if (errors::AnswerIsRateLimit(answer)) {
      a.Verdict = WriteVerdict::Limited;
      a.Error = errors::NewRateLimited(a.Words.empty() ? jsonstrict::Encode(answer) : a.Words,
                                       errors::AnswerRetryAfterMS(answer));
      return a;
    }
    a.Verdict = WriteVerdict::Refused;
    a.Error = std::move(found);
    return a;
  }
  if (auto flag = unreadableFlag(answer)) {
    return unknown(fmt::format("the answer's {} says neither success nor failure", *flag));
  }
  if (!contract.Creates.empty()) {
    const Json* id = findNamed(answer, contract.Creates, 0);
    if (id == nullptr) {
      return unknown(fmt::format("the answer names no {}: {}", strutil::Join(contract.Creates, " or "),
                                 shown(jsonstrict::Encode(answer))));
    }
    return made(id->is_string() ? strutil::Trim(id->get<std::string>()) : agentfriendly::AnyString(*id));
  }
  if (contract.NeedsData) {
    static const std::vector<std::string> kData = {"data", "result", "model"};
    bool carried = false;
    for (const auto& key : kData) {
      if (const Json* v = jsonstrict::Member(answer, key); v != nullptr && names(*v)) carried = true;
    }
    if (!carried) return unknown(fmt::format("the answer carries no data: {}", shown(jsonstrict::Encode(answer))));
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
