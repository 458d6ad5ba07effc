// The --json-file object of one invocation, read once: the rewrite of the
// command line before parsing stores it, and the parameter collection of the
// same invocation reads it or takes it over.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "ir/json_value.hpp"

namespace sellbox::cli {

struct DynamicJSONFileSnapshot {
  std::string Path;  // trimmed, as typed
  ir::JSONValue Object;
  std::string CleanupPath;
  errors::Error Err;
};

// One snapshot per invocation, found from any command of the tree through
// its root; guarded by a reader-writer lock.
void ClearDynamicJSONFileSnapshot(cobracmd::Command* cmd);
void storeDynamicJSONFileSnapshot(cobracmd::Command* cmd, DynamicJSONFileSnapshot snapshot);
// Matches when the snapshot's trimmed path equals the trimmed `path`.
[[nodiscard]] std::optional<DynamicJSONFileSnapshot> dynamicJSONFileSnapshotFor(cobracmd::Command* cmd,
                                                                                std::string_view path);
// The stored snapshot itself (shared, never changed), or null: no copy of a
// large object is made only to be read.
[[nodiscard]] std::shared_ptr<const DynamicJSONFileSnapshot> sharedDynamicJSONFileSnapshotFor(cobracmd::Command* cmd,
                                                                                             std::string_view path);

// Removes the matching snapshot and hands it over: the last reader of an
// invocation takes a large object instead of copying it. Empty when none
// matches; a snapshot still shared with another reader is copied.
[[nodiscard]] std::optional<DynamicJSONFileSnapshot> takeDynamicJSONFileSnapshotFor(cobracmd::Command* cmd,
                                                                                    std::string_view path);

}  // namespace sellbox::cli
