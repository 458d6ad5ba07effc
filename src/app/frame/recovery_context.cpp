/*
 * Decodes a command's recovery annotation from JSON, giving up with nullopt at the first value
 * that is absent or malformed, so callers never see a half-filled context.
 */
#include "app/frame/recovery_context.hpp"

#include <nlohmann/json.hpp>

#include "app/frame/annotations.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
std::optional<LocalStoreAnalyticsRecoveryContext> localStoreAnalyticsRecoveryContextForCommand(
    const cobracmd::Command* cmd) {
  if (cmd == nullptr) return std::nullopt;
  const auto it = cmd->Annotations.find(std::string(kLocalStoreAnalyticsRecoveryContext));
  if (it == cmd->Annotations.end()) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the next check turns into
  // nullopt.
  const nlohmann::json doc = nlohmann::json::parse(it->second, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // Nullopt marks a wrong type; a missing or null key reads as an empty string and is refused by
  // the final check.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto v = doc.find(key);
    if (v == doc.end() || v->is_null()) return std::string();
    if (!v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  const auto manifest = text("manifest_path");
  const auto root = text("workspace_root");
  if (!manifest || !root) return std::nullopt;
  LocalStoreAnalyticsRecoveryContext out{*manifest, *root, {}};
  if (const auto v = doc.find("resume_argv"); v != doc.end() && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& arg : *v) {
      // One non-string argument rejects the whole context, since a shortened argv would resume a
      // different command.
      if (!arg.is_string()) return std::nullopt;
      out.ResumeArgv.push_back(arg.get<std::string>());
    }
  }
  if (out.ManifestPath.empty() || out.WorkspaceRoot.empty() || out.ResumeArgv.empty()) return std::nullopt;
  return out;
}

}  // namespace sellbox::app
