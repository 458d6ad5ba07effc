/*
 * Builds the table of root flags as plain text rows, where even a default such as "false" or "0s"
 * is a string whose meaning depends on the type named beside it.
 */
#include "cliapi/flags.hpp"

namespace sellbox::cliapi {

std::vector<DynamicInheritedFlagSpec> DynamicInheritedFlagSpecs() {
  // The last field is Hidden, which only "token" sets.
  return {
      {"token", "string", "", "Override auth token", true},
      {"backend", "string", "",
       "Backend implementation (kestrel-gateway / remote-registry); overrides SELLBOX_BACKEND env and preferences file",
       false},
      {"async", "bool", "false", "For async tools: submit and exit, do not wait for completion", false},
      {"wait", "bool", "false", "For async tools: force wait until terminal status (overrides metadata)", false},
      {"poll-interval", "duration", "0s", "Polling interval for async tools (default: spec-declared, e.g. 5s)", false},
      {"wait-timeout", "duration", "0s", "Maximum wait time for async tools (default: spec-declared, e.g. 30m)", false},
  };
}

}  // namespace sellbox::cliapi
