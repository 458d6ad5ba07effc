/*
 * Builds the doctor command group and holds the directory check its subcommands share. The factory
 * hangs export, path, env and binary under one parent, which on its own only prints a deprecation
 * notice and help. The directory check returns either a yes or no answer or a finished check
 * record that the caller can pass on unchanged.
 */
#include "app/system/doctor_cmd.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <ostream>

#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {

// Callers test the outer result first, then the bool. A regular file gives false, not an error.
// The caller supplies the record for a missing path because its severity differs: a missing
// configuration folder warns, a missing workspace root fails.
std::expected<bool, CheckResult> doctorCheckIsDirectory(const std::string& path, const std::string& name,
                                                        std::string_view cannot, CheckResult missing) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later library calls may overwrite errno.
    const int e = errno;
    if (e == ENOENT) return std::unexpected(std::move(missing));
    return std::unexpected(
        CheckResult{name, "fail", fmt::format("{}: {}", cannot, errors::FromErrno("stat", path, e).Text()), "", {}});
  }
  return S_ISDIR(st.st_mode);
}

std::unique_ptr<cobracmd::Command> newDoctorCommand(const GlobalFlags& flags, DoctorDeps deps) {
  auto cmd =
      newNoArgsCommand("doctor", "Diagnose and fix common environment problems",
                       "Active problem-solving toolkit for the Tarvo Desktop environment.\n\n"
                       "Unlike 'sellbox health' (passive checks), doctor subcommands actively\n"
                       "diagnose known failure modes and provide agent-actionable recommendations.\n\n"
                       "  sellbox doctor export   Diagnose file export (PDF/DOCX) failures\n"
                       "  sellbox doctor path     Diagnose path resolution issues\n"
                       "  sellbox doctor env      Diagnose runtime environment problems\n"
                       "  sellbox doctor binary   Diagnose the sellbox binary itself (resolution + integrity)\n\n"
                       "DEPRECATED: Running 'sellbox doctor' without a subcommand previously ran\n"
                       "health checks. Use 'sellbox health' instead for environment health checks.");
  cmd->Run = [](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    c.ErrOrStderr() << "DEPRECATED: 'sellbox doctor' without a subcommand is deprecated. Use 'sellbox health' for "
                       "environment checks.\n";
    // Flushed so that the notice precedes the help when both streams share a terminal.
    c.ErrOrStderr().flush();
    c.Help();
    return {};
  };
  // Keeps the subcommands in the order they are added, which is the order of the help text.
  cmd->SetSortCommands(false);
  cmd->AddCommand(newDoctorExportCommand(flags, deps));
  cmd->AddCommand(newDoctorPathCommand(flags));
  cmd->AddCommand(newDoctorEnvCommand(flags, deps));
  cmd->AddCommand(newDoctorBinaryCommand(flags));
  attachStaticContract(cmd.get(), StaticCommandContract{});
  return cmd;
}

}  // namespace sellbox::app
