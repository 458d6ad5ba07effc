// The reading of a write's answer by what the write must leave: the id it
// creates (a page, a product, a task, a submission key) or nothing. The
// business-failure detection decides what a refusal is; the rest of an
// answer after a write either shows the write made or shows nothing, and an
// answer that shows nothing is never taken for a refusal: the write may
// have been made, so its claim must stand.
#pragma once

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
