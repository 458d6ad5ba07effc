// What accounts for one tool call. A read and a claimed write take the same
// road (call, answer, post hooks, rendering); they differ only in what this
// object does at each step: a read passes its failures through, a write keeps
// its answer, says it was made whatever fails after, and records how it ended.
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "ctx/fwd.hpp"
#include "errors/error.hpp"
#include "executor/write_outcome.hpp"
#include "ir/model.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::cli {

class CallAccount {
 public:
  virtual ~CallAccount() = default;

  // Runs `call` (the call and the printing of its answer) under whatever
  // the account needs around it, handing it the ticket a claimed write is
  // sent with (none for a read); an error here is the command's: `call` did
  // not run, or its write was made and what followed could not record it.
  using Call = std::function<void(std::optional<writeclaim::SentUnderClaim> ticket)>;
  [[nodiscard]] virtual std::expected<void, errors::Error> Around(const ctx::Context& context, const Call& call,
                                                                  std::ostream& warnings) = 0;
  // The call failed before an answer came.
  [[nodiscard]] virtual errors::Error Unanswered(const errors::Error& err) = 0;
  // The answer came (`payload`, none when the call gave none); the account
  // holds it for what may fail after.
  [[nodiscard]] virtual std::expected<void, errors::Error> Answered(
      const std::optional<nlohmann::ordered_json>& payload) = 0;
  // A failure once the answer came: its payload unreadable, a post hook,
  // writing the output.
  [[nodiscard]] virtual errors::Error AfterAnswer(const errors::Error& err) = 0;
  // The caller's own --jq or --fields failed over the answer.
  [[nodiscard]] virtual errors::Error FilterFailed(const errors::Error& err) = 0;
};

// The account of a call that changes nothing remote (or a dry run): its
// failures stand as they are.
[[nodiscard]] std::unique_ptr<CallAccount> ReadAccount();

// The account of a write of `tool` sent under `claim`.
[[nodiscard]] std::unique_ptr<CallAccount> WriteAccount(executor::CatalogClaim claim, const ir::Tool& tool);

}  // namespace sellbox::cli
