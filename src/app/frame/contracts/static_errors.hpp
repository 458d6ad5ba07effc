// One constructor or normaliser per failure that hand-written commands meet
// again and again, so the same situation always gives the same reason, hint
// and exit code. Normalisers return their input unchanged when they do not
// recognise it (and nothing for no input), so callers can chain them.
// The catalog-load normaliser, normalizeSchemaLoadError, lives in
// unknown_guidance.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::app {

// A required flag left out: "<flag> is required", reason
// `missing_required_parameter` (33), whatever the command; `subreason` keeps
// a finer name where a family had one.
[[nodiscard]] errors::Error newMissingRequiredFlagError(std::string_view flag, std::string_view hint,
                                                        std::string_view subreason = {});
// A value outside a flag's choices: "<flag> must be one of a|b|c (got "x")",
// reason `invalid_parameter_value` (30), the hint naming the choices.
[[nodiscard]] errors::Error newInvalidChoiceError(std::string_view flag, std::string_view given,
                                                  const std::vector<std::string>& choices,
                                                  std::string_view subreason = {});
[[nodiscard]] errors::Error newMissingEventIDError();
// "first and second cannot be used together"; flag names or short
// descriptions of an input source.
[[nodiscard]] errors::Error newMutuallyExclusiveFlagsError(std::string_view first, std::string_view second);
[[nodiscard]] errors::Error newMissingRecoverySelectorError();
// `given` is the refused text ("" when --outcome was left out, which is a
// missing flag).
[[nodiscard]] errors::Error newInvalidRecoveryOutcomeError(std::string_view given);
[[nodiscard]] errors::Error newUnsupportedShellError(std::string_view shell);
[[nodiscard]] errors::Error newMissingRegistryURLError();
[[nodiscard]] errors::Error newDynamicCatalogAuthRequiredError();
// A local store-analytics prepare that prepared nothing (status failed):
// a success envelope would tell a caller that checks the exit code that the
// bundle exists. `details`, the result as printed, carries the `failures`
// source failures, so the agent can report which sources failed and why.
// `command` names the prepare in the message.
[[nodiscard]] errors::Error newPreparedNothingError(std::string_view command, std::size_t failures,
                                                    const nlohmann::ordered_json& details);

// A discovery error for the runtime loader's configuration error found in
// the chain (kept as cause); anything else unchanged.
[[nodiscard]] errors::Error normalizeRuntimeConfigError(const errors::Error& err);
// A schema path that is malformed (`invalid_schema_path`) or names nothing
// (`schema_path_not_found`), raised where the path is resolved: the reason,
// not the wording, decides the exit. A non-empty `suggestion` is the one
// name offered, and the message is then the hint as well.
[[nodiscard]] errors::Error newInvalidSchemaPathError(std::string_view message);
[[nodiscard]] errors::Error newSchemaPathNotFoundError(std::string_view message, std::string_view suggestion = {});
// `recovery_history_empty` when the error itself is a not-exist failure; the
// store names an unknown event itself.
[[nodiscard]] errors::Error normalizeRecoveryLookupError(const errors::Error& err);

// A workflow input file that cannot be used: missing, unreadable or with
// content that does not decode. A blank `hint` counts as none; it replaces
// the hint of a missing file. A structured input comes back as its inner
// error (re-hinted when it is a missing file and a hint is given).
[[nodiscard]] errors::Error classifyInputFileError(std::string_view path, const errors::Error& err,
                                                   std::string_view hint = {});
// Permission denied, or a failed file operation on a path, in the chain.
[[nodiscard]] bool inputFileAccessError(const errors::Error& err);

}  // namespace sellbox::app
