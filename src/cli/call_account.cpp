#include "cli/call_account.hpp"

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "jsonstrict/json.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::cli {

namespace {

using json = nlohmann::ordered_json;

// A failure after a mutating call went through: the change already happened
// upstream, so the error says so and nobody repeats the call. Reason and
// exit code stay those of the failure.
errors::Error completedWriteFailure(const errors::Error& err) {
  constexpr std::string_view kNote = "the remote call completed; its result could not be printed: ";
  constexpr std::string_view kHint = "Do not repeat the call: the change was made. Check the remote state, then fix the "
                                     "output problem for the next command.";
  if (const errors::Structured* s = err.Find()) {
    errors::Structured record = *s;
    record.Message = std::string(kNote) + record.Message;
    record.Hint = std::string(kHint);
    record.Retryable = false;
    record.retryableSet = true;
    record.Cause = err;
    return errors::FromStructured(std::move(record));
  }
  return errors::NewInternal(std::string(kNote) + err.Text(),
                             {errors::WithHint(std::string(kHint)), errors::WithRetryable(false), errors::WithCause(err)});
}

// `err` carrying the service's answer to a write and the claim kept for it.
errors::Error withAnswer(const errors::Error& err, const json& answer, const std::string& claimPath) {
  const errors::Structured* s = err.Find();
  if (s == nullptr) return err;
  errors::Structured record = *s;
  json details = record.Details && record.Details->is_object() ? *record.Details : json::object();
  details["answer"] = answer;
  details["claimPath"] = claimPath;
  record.Details = std::make_shared<const json>(std::move(details));
  record.Hint += fmt::format(" Its answer is in error.details.answer; the claim {} keeps this very write from being "
                             "sent again until you delete it.",
                             claimPath);
  return errors::FromStructured(std::move(record));
}

class PassThrough final : public CallAccount {
 public:
  std::expected<void, errors::Error> Around(const ctx::Context&, const Call& call, std::ostream&) override {
    call(std::nullopt);
    return {};
  }
  // Unclaimed, the call was a read or a dry run: nothing was written.
  errors::Error Unanswered(const errors::Error& err) override { return err; }
  std::expected<void, errors::Error> Answered(const std::optional<json>&) override { return {}; }
  errors::Error AfterAnswer(const errors::Error& err) override { return err; }
  errors::Error FilterFailed(const errors::Error& err) override { return err; }
};

class ClaimedWrite final : public CallAccount {
 public:
  ClaimedWrite(executor::CatalogClaim claim, const ir::Tool& tool) : claim_(std::move(claim)), tool_(tool) {}

  // The call runs behind the door, which keeps its answer for the runs
  // launched with this one and settles its claim, or keeps it by what the
  // hooks below saw.
  std::expected<void, errors::Error> Around(const ctx::Context& context, const Call& call,
                                            std::ostream& warnings) override {
    const auto send = [&](writeclaim::SentUnderClaim ticket) {
      sent_ = {};
      behindDoor_ = true;
      call(std::move(ticket));
      behindDoor_ = false;
      sent_.Answer = jsonstrict::Encode(answer_);
      return sent_;
    };
    return executor::PerformClaimedWrite(context, claim_, send, warnings);
  }

  // A write whose answer proves nothing is never left to look resendable:
  // its claim stands, named in the answer.
  errors::Error Unanswered(const errors::Error& err) override {
    errors::Error failure = executor::LostWriteFailure(err, claim_, tool_);
    sent_.Failure = failure;
    return failure;
  }

  // What the service answered, kept by the door for what may fail below.
  std::expected<void, errors::Error> Answered(const std::optional<json>& payload) override {
    if (payload) answer_ = *payload;
    return {};
  }

  // A write the service accepted is reported as made whatever fails after,
  // and nothing leads to a resend: before the door kept its answer (its
  // payload unreadable) the door marks its claim made and answers with the
  // unrecorded error, which stands for this one; after it, the claim is
  // marked made again here.
  errors::Error AfterAnswer(const errors::Error& err) override {
    if (!behindDoor_) return executor::MadeWriteFailure(claim_, answer_, err);
    if (!sent_.Unrecorded) sent_.Unrecorded = err;
    return err;
  }

  // Said as before (the call completed), with the answer and the claim that
  // keeps the same write from being sent again, marked made so that a rerun
  // says the write was made.
  errors::Error FilterFailed(const errors::Error& err) override {
    return executor::MarkedMade(claim_, answer_, withAnswer(completedWriteFailure(err), answer_, claim_.File.Path()));
  }

 private:
  executor::CatalogClaim claim_;
  const ir::Tool& tool_;
  json answer_;
  executor::SentCall sent_;
  bool behindDoor_ = false;  // the call runs inside the door's send
};

}  // namespace

std::unique_ptr<CallAccount> ReadAccount() { return std::make_unique<PassThrough>(); }

std::unique_ptr<CallAccount> WriteAccount(executor::CatalogClaim claim, const ir::Tool& tool) {
  return std::make_unique<ClaimedWrite>(std::move(claim), tool);
}

}  // namespace sellbox::cli
