// Command-level facts of one catalog tool: confirmation, standard input,
// paging and idempotency. Explicit catalog values win; otherwise they are
// inferred from fixed parameter names of the input and output schemas.
#pragma once

#include <string>
#include <vector>

#include "ir/model.hpp"

namespace sellbox::overlay {

struct ResolvedCommandMetadata {
  std::string SourceKind;  // "dynamic" for catalog commands
  bool RequiresYes = false;
  bool SupportsStdin = false;
  bool Paginated = false;
  std::string CursorParam;
  std::string LimitParam;
  bool Idempotent = false;
  std::string IdempotencyKeyParam;
  std::string PrimaryContentFlag;  // left empty here
  std::vector<std::string> Aliases;
  bool operator==(const ResolvedCommandMetadata&) const = default;
};

// RequiresYes: every call of the tool writes (ir::IsMutatingCall without
// arguments; a Sensitive tool always needs --yes). Pure; never fails.
[[nodiscard]] ResolvedCommandMetadata ResolveCommandMetadata(const ir::Product& product, const ir::Tool& tool);

}  // namespace sellbox::overlay
