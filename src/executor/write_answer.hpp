// The one reading of the service's answers. A read's answer is data, the
// service's refusal (its words and code), a limit with its delay, an answer
// the program cannot use, or no answer at all (the call was lost on its
// way); the business-failure detection decides what a refusal is.
//
// A write's answer is read the same way, then by what the write must leave:
// the id it creates (a page, a product, a task, a submission key) or
// nothing. An answer after a write that shows nothing is never taken for a
// refusal: the write may have been made, so its claim must stand.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/error.hpp"
#include "ir/model.hpp"
#include "writeclaim/door.hpp"

namespace sellbox::executor {

enum class AnswerVerdict {
  Data,      // the service answered with data
  Refused,   // the service turned the call down (exit 11 with its words)
  Limited,   // a rate limit turned it away; it may be asked again after the delay
  Unusable,  // an answer the program cannot use: empty, not JSON, no success it can read (exit 12)
  Lost,      // no answer came (transport, time-out, cancellation): asking again may help
};

struct ServiceAnswer {
  AnswerVerdict Verdict = AnswerVerdict::Unusable;
  // Data: the answer as decoded.
  nlohmann::ordered_json Data;
  // Refused or Limited: the service's words ("" when it gave none);
  // Unusable: why the answer cannot be used, with the service's words where
  // it gave any; Lost: the failure's text.
  std::string Words;
  // The error code the service gave with a refusal or a limit ("" when none).
  std::string Code;
  // Limited: the delay the service asked for, when it named one.
  std::optional<std::int64_t> DelayMS;
  // What a command that cannot go on ends with: the refusal (exit 11), the
  // rate-limited error with its delay, mcp_invalid_response (exit 12) with
  // the cause, or the call's own failure. Empty for Data.
  errors::Error Error;

  [[nodiscard]] bool IsData() const { return Verdict == AnswerVerdict::Data; }
  // Refused or Limited: the service answered and said no; not a passing
  // fault to ask again at once.
  [[nodiscard]] bool Declined() const { return Verdict == AnswerVerdict::Refused || Verdict == AnswerVerdict::Limited; }
};

// What a read needs of an answer beyond a success it can read.
struct ReadContract {
  // An answer whose success flag reads as neither success nor failure
  // (`success:"0"`, null) is data when it carries business data (data,
  // result or model: true, a number, a text or a non-empty object or list);
  // false: such an answer is never usable.
  bool UnflaggedWithData = true;
};

// The decoded answer of `tool`.
[[nodiscard]] ServiceAnswer ReadServiceAnswer(const nlohmann::ordered_json& answer, const ir::Product& product,
                                              const ir::Tool& tool, const ReadContract& contract = {});
// The tool's text answer, or the runner's failure for the call (which
// already carries the refusal the runner found in the gateway's envelope,
// the tool's text, its result flags or an isError result).
[[nodiscard]] ServiceAnswer ReadServiceAnswer(const std::expected<std::string, errors::Error>& outcome,
                                              const ir::Product& product, const ir::Tool& tool,
                                              const ReadContract& contract = {});
// The runner's failure for a read, by its structured record: a refusal, a
// limit, an unusable answer, or a lost call. Never by its text.
[[nodiscard]] ServiceAnswer ReadCallFailure(const errors::Error& failure);

// What a write's answer must show for the write to be made.
struct WriteContract {
  // The members naming what the write creates: one of them present and not
  // blank, at the answer's top or in its data, result, model or payload
  // objects (three levels down). Empty: the write creates nothing to name.
  std::vector<std::string> Creates;
  // The answer must carry its business data (data, result or model: true, a
  // number, a text or a non-empty object or list): a bare success, or an
  // empty data object, shows nothing.
  bool NeedsData = false;
};

// The door's own verdicts (Made, Refused: exit 11 with the service's words,
// Limited, Unknown), so a reading here is what the door settles by.
using WriteVerdict = writeclaim::Verdict;

struct WriteAnswer {
  WriteVerdict Verdict = WriteVerdict::Unknown;
  // Made: the created member's value as text ("" when the contract names none).
  std::string Id;
  // Refused or Limited: the service's words ("" when it gave none);
  // Unknown: why the answer shows nothing.
  std::string Words;
  // Refused: the structured refusal (mcp_upstream_rejected or the call's own
  // refusal); Limited: the rate-limited error with its delay; Unknown: the
  // cause an unknown-outcome error names. Empty when Made.
  errors::Error Error;
};

// The tool's text answer (or the call's failure) of a write of `tool`.
// A failure is a limit or a refusal only where it proves nothing was
// written (writeclaim::RefusedOutright); any other is unknown.
[[nodiscard]] WriteAnswer ReadWriteAnswer(const std::expected<std::string, errors::Error>& outcome,
                                          const WriteContract& contract, const ir::Product& product,
                                          const ir::Tool& tool);
// The same of an answer already decoded.
[[nodiscard]] WriteAnswer ReadWriteAnswer(const nlohmann::ordered_json& answer, const WriteContract& contract,
                                          const ir::Product& product, const ir::Tool& tool);

// The service's words in a refusing answer: the first message it gives
// (errorMsg, message, msg, error, detail, reason, businessErrorMsg) at its
// top or in its data, result, model or payload objects; "" when none.
[[nodiscard]] std::string RefusalWords(const nlohmann::ordered_json& answer);

}  // namespace sellbox::executor
