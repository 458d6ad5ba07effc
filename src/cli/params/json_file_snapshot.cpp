/*
 * Holds stored snapshots in one process-wide map, so what is stored through one command can be
 * read through another with the same root. Each public function resolves the root first, and a
 * null command does nothing or gives an empty result. Lookups take the lock shared, while storing,
 * clearing and taking hold it exclusively. An entry stays until it is cleared, taken or replaced
 * by a later store for the same root.
 */
#include "cli/params/json_file_snapshot.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {

namespace {

// Snapshots keyed by the root command of the invocation that stored them.
struct SnapshotRegistry {
  std::shared_mutex mu;
  // The keys are bare addresses: the map compares them but neither owns nor reads the commands.
  std::map<const cobracmd::Command*, std::shared_ptr<const DynamicJSONFileSnapshot>> byRoot;
};

SnapshotRegistry& registry() {
  static SnapshotRegistry r;
  return r;
}

const cobracmd::Command* rootOf(cobracmd::Command* cmd) { return cmd ? &cmd->Root() : nullptr; }

}  // namespace

void ClearDynamicJSONFileSnapshot(cobracmd::Command* cmd) {
  const cobracmd::Command* root = rootOf(cmd);
  if (!root) return;
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.byRoot.erase(root);
}

void storeDynamicJSONFileSnapshot(cobracmd::Command* cmd, DynamicJSONFileSnapshot snapshot) {
  const cobracmd::Command* root = rootOf(cmd);
  if (!root) return;
  // Made non-const so that its last reader may take the object over.
  std::shared_ptr<const DynamicJSONFileSnapshot> stored =
      std::make_shared<DynamicJSONFileSnapshot>(std::move(snapshot));
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.byRoot[root] = std::move(stored);
}

std::shared_ptr<const DynamicJSONFileSnapshot> sharedDynamicJSONFileSnapshotFor(cobracmd::Command* cmd,
                                                                                 std::string_view path) {
  const cobracmd::Command* root = rootOf(cmd);
  if (!root) return nullptr;
  auto& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.byRoot.find(root);
  if (it == r.byRoot.end() || strutil::TrimView(it->second->Path) != strutil::TrimView(path)) return nullptr;
  // The pointer is copied under the lock, so the reader's snapshot outlives a later clear or
  // replacement.
  return it->second;
}

std::optional<DynamicJSONFileSnapshot> takeDynamicJSONFileSnapshotFor(cobracmd::Command* cmd,
                                                                     std::string_view path) {
  const cobracmd::Command* root = rootOf(cmd);
  if (!root) return std::nullopt;
  std::shared_ptr<const DynamicJSONFileSnapshot> taken;
  {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    auto it = r.byRoot.find(root);
    // A different path leaves the entry in place for a later caller.
    if (it == r.byRoot.end() || strutil::TrimView(it->second->Path) != strutil::TrimView(path)) return std::nullopt;
    taken = std::move(it->second);
    r.byRoot.erase(it);
  }
  // The entry is already erased, so no lookup can hand out another reference. A count above one
  // means an earlier reader still holds the object, which must then stay intact.
  if (taken.use_count() != 1) return *taken;
  // The only reference left: the object (stored non-const) moves out.
  return std::move(const_cast<DynamicJSONFileSnapshot&>(*taken));
}

std::optional<DynamicJSONFileSnapshot> dynamicJSONFileSnapshotFor(cobracmd::Command* cmd, std::string_view path) {
  const cobracmd::Command* root = rootOf(cmd);
  if (!root) return std::nullopt;
  auto& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.byRoot.find(root);
  if (it == r.byRoot.end() || strutil::TrimView(it->second->Path) != strutil::TrimView(path)) return std::nullopt;
  return *it->second;
}

}  // namespace sellbox::cli
