// Placeholder until the command lands; replaced by its implementation.
#include "app/businessdata/commands.hpp"

#include "app/businessdata/group_cmd.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::businessdata {

std::unique_ptr<cobracmd::Command> newBusinessDataResolveQueryCommand() {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "resolve-query";
  cmd->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
    return std::unexpected(errors::New("resolve-query is not built yet"));
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newBusinessDataCapabilitiesCommand() {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "capabilities";
  cmd->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
    return std::unexpected(errors::New("capabilities is not built yet"));
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newBusinessDataTranslationContractCommand() {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "translation-contract";
  cmd->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
    return std::unexpected(errors::New("translation-contract is not built yet"));
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newBusinessDataCompileQueryCommand() {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = "compile-query";
  cmd->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
    return std::unexpected(errors::New("compile-query is not built yet"));
  };
  return cmd;
}

}  // namespace sellbox::app::businessdata
