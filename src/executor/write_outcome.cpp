#include "executor/write_outcome.hpp"

#include <fmt/format.h>

#include "ir/command.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::executor {

bool IsRemoteWrite(const ir::Tool& tool) {
  return ir::IsMutatingTool(tool) || (tool.Idempotent.has_value() && !*tool.Idempotent);
}

errors::Error SettleWriteFailure(const errors::Error& err, const ir::Product& product, const ir::Tool& tool) {
  if (!err || !IsRemoteWrite(tool) || writeclaim::IsOutcomeUnknown(err) || writeclaim::RefusedOutright(err)) return err;
  const std::string command = ir::CommandString(product, tool);
  // The schema path of the tool's own group: its read commands sit beside it.
  std::string group = ir::ToolPath(product, tool);
  if (const auto dot = group.rfind('.'); dot != std::string::npos) group.resize(dot);
  writeclaim::UnknownOutcome how;
  how.What = fmt::format("`{}`", command);
  how.Resend = fmt::format(
      "First read what it changes with a read command of the same product (`sellbox schema {} --format json` "
      "lists them); run `{}` again only when that read shows it did not take effect.",
      group, command);
  how.Subreason = "write_answer_lost";
  return writeclaim::UnsettledWriteError(how, err);
}

}  // namespace sellbox::executor
