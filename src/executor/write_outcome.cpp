#include "executor/write_outcome.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::executor {

bool IsRemoteWrite(const ir::Tool& tool) {
  return ir::IsMutatingTool(tool) || (tool.Idempotent.has_value() && !*tool.Idempotent);
}

namespace {

// The claims of catalog writes sit beside the program's other state.
std::optional<std::string> claimDir() {
  const char* configured = std::getenv("SELLBOX_CONFIG_DIR");
  std::string dir = strutil::Trim(configured != nullptr ? configured : "");
  if (dir.empty()) {
    auto home = pathutils::UserHomeDir();
    if (!home || home->empty()) return std::nullopt;
    dir = pathutils::JoinPath(*home, ".sellbox");
  }
  return pathutils::JoinPath(dir, "write-claims");
}

struct namedWrite {
  writeclaim::ClaimFile file;
  writeclaim::Write write;
};

// A write is named by what the caller asked: the tool and its parameters,
// members in byte order.
std::optional<namedWrite> nameOf(const ir::Product& product, const ir::Tool& tool, const nlohmann::ordered_json& params) {
  auto dir = claimDir();
  if (!dir) return std::nullopt;
  writeclaim::Write write =
      writeclaim::NameWrite(ir::ToolPath(product, tool), jsonstrict::Encode(params, {.sort_keys = true}));
  const std::string stem = strutil::SHA256Hex(write.Target + "\n" + write.Digest).substr(0, 24);
  return namedWrite{writeclaim::ClaimFile(pathutils::JoinPath(*dir, stem + ".claim")), std::move(write)};
}

writeclaim::UnknownOutcome unknownOutcomeOf(const ir::Product& product, const ir::Tool& tool) {
  const std::string command = ir::CommandString(product, tool);
  // The schema path of the tool's own group: its read commands sit beside it.
  std::string group = ir::ToolPath(product, tool);
  if (const auto dot = group.rfind('.'); dot != std::string::npos) group.resize(dot);
  writeclaim::UnknownOutcome how;
  how.What = fmt::format("`{}`", command);
  how.Resend = fmt::format(
      "First read what it changes with a read command of the same product (`sellbox schema {} --format json` "
      "lists them); only when that read shows it did not take effect, run `{}` again (once the claim in "
      "error.details.claimPath, if any, is deleted).",
      group, command);
  how.Subreason = "write_answer_lost";
  return how;
}

}  // namespace

std::expected<void, errors::Error> RefuseUnsettledWrite(const ir::Product& product, const ir::Tool& tool,
                                                        const nlohmann::ordered_json& params) {
  if (!IsRemoteWrite(tool)) return {};
  auto named = nameOf(product, tool, params);
  if (!named) return {};
  auto found = named->file.Examine();
  if (!found) return std::unexpected(found.error());
  switch (found->State) {
    case writeclaim::Standing::Free: return {};
    case writeclaim::Standing::InProgress: return std::unexpected(writeclaim::InProgressError(named->file, *found->Record));
    case writeclaim::Standing::Orphaned: break;
  }
  return std::unexpected(writeclaim::OutcomeUnknownError(named->file, *found->Record, unknownOutcomeOf(product, tool)));
}

void KeepUnsettledWrite(const errors::Error& err, const ir::Product& product, const ir::Tool& tool,
                        const nlohmann::ordered_json& params) {
  const errors::Structured* s = err.Find();
  if (s == nullptr || s->Reason != writeclaim::kReasonOutcomeUnknown || s->Subreason != "write_answer_lost") return;
  auto named = nameOf(product, tool, params);
  if (!named) return;
  if (auto begun = named->file.Begin(named->write); begun) (void)named->file.MarkSending();
}

errors::Error SettleWriteFailure(const errors::Error& err, const ir::Product& product, const ir::Tool& tool) {
  if (!err || !IsRemoteWrite(tool) || writeclaim::IsOutcomeUnknown(err) || writeclaim::RefusedOutright(err)) return err;
  return writeclaim::UnsettledWriteError(unknownOutcomeOf(product, tool), err);
}

}  // namespace sellbox::executor
