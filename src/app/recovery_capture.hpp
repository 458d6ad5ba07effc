// Capture of failed invocations into the recovery store of the configuration
// directory, and the event id line that tells an agent where to look.
#pragma once

#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "recovery/recovery.hpp"

namespace sellbox::app {

// Records the failure; returns its event id, or empty when there is no error,
// the failure is not captured or the capture failed (silently). The record
// is kept in the configuration folder `configDir`.
[[nodiscard]] std::string captureRecoverySnapshot(cobracmd::Command* cmd, const errors::Error& err,
                                                  const std::string& configDir);
// True for failures that are not captured, judged on the first structured
// error of the chain: validation failures, and the MCP layer's business
// outcomes mcp_upstream_rejected, recipient_unavailable and business_error.
[[nodiscard]] bool skipRecoveryCapture(const errors::Error& err);

// What the store records about the failure (event id left for the store).
[[nodiscard]] recovery::FailureContext recoveryContextFromError(cobracmd::Command* cmd, const errors::Error& err);
// How the command was called, secrets redacted.
[[nodiscard]] recovery::Replay recoveryReplayFromCommand(cobracmd::Command* cmd);

// The words of the command path, program name first; "sellbox" alone when no
// command is known.
[[nodiscard]] std::vector<std::string> recoveryCommandPath(cobracmd::Command* cmd);
// The flags set for this run (inherited ones included) in name order as
// "--name" and, unless a switch, the value; then the positional arguments.
// Not redacted. Empty without a command.
[[nodiscard]] std::vector<std::string> recoveryCommandArguments(cobracmd::Command* cmd);
// "read", "mutate" or "unknown" after the path's last word.
[[nodiscard]] std::string recoveryOperationKind(const std::vector<std::string>& path);
// A copy with the value of every sensitive flag replaced by "<redacted>":
// the element after a sensitive "--name" (unless the flag is one of
// `switches`, given as "--name", and the element is the next flag), and the
// value part of a sensitive "--name=value".
[[nodiscard]] std::vector<std::string> redactRecoveryArguments(const std::vector<std::string>& args,
                                                               const std::set<std::string, std::less<>>& switches = {});
// Whether the word is "--name" or "--name=..." with a name that names a
// secret (the log's sensitive-key rule: token, secret, password, api-key ...).
[[nodiscard]] bool isSensitiveRecoveryFlag(std::string_view word);
// The redacted arguments joined with single blanks.
[[nodiscard]] std::string recoveryArgsSummary(cobracmd::Command* cmd);

// "RECOVERY_EVENT_ID=<id>\n" when the trimmed id is not empty.
void writeRecoveryEventID(std::ostream& w, std::string_view id);

}  // namespace sellbox::app
