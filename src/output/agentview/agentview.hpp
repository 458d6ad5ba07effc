// Agent Markdown views: compact Markdown of a JSON payload that an agent
// reads cheaply. Known commands get a built-in profile (a titled table with
// Chinese column labels); everything else goes through the fallback view,
// which lays any payload out as Markdown tables.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "output/markdown.hpp"

namespace sellbox::output::agentview {

// What selects a profile; an empty field never matches.
struct Match {
  std::string CommandPath;  // dotted command path
  std::string RPCName;      // the tool's remote name (not its surface name)
};

struct View {
  std::string Title;                 // blank: no heading
  std::string Rows;                  // row selector ("$.data")
  std::vector<std::string> Columns;  // field names or dotted paths; empty: derived from the rows
  int Limit = 0;                     // 0 or less: 30
  std::string Empty;                 // blank: "No results"
};

struct Profile {
  int Version = 1;
  std::string ID;
  agentview::Match Match;
  std::string Locale;
  std::string DefaultView;
  std::map<std::string, std::string> FieldLabels;
  std::map<std::string, View> Views;
};

// The first built-in profile whose command path equals the trimmed command
// path or whose RPC name equals the trimmed RPC name (exact comparison);
// nullptr when none. The registry is built on first use and read-only
// afterwards, so this is safe from any thread.
[[nodiscard]] const Profile* Lookup(std::string_view commandPath, std::string_view rpcName);

// Renders the payload through its profile, or the fallback view when no
// profile matches or the profile cannot render it. Never fails. Numbers print
// as their JSON text.
[[nodiscard]] MarkdownRendering RenderMarkdown(const nlohmann::ordered_json& payload, std::string_view commandPath,
                                               std::string_view rpcName);

// Registers RenderMarkdown as the Markdown renderer of the output writers
// and the render pipeline; call once at start-up.
void Install();

}  // namespace sellbox::output::agentview
