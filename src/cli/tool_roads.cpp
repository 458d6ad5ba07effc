/*
 * Keeps one borrowed pointer to the tool roads for the whole process, without a lock.
 */
#include "cli/tool_roads.hpp"

namespace sellbox::cli {

namespace {

// Null is set before any dynamic initialiser runs, so roads installed during start-up are not
// overwritten.
const ToolRoads* installedToolRoads = nullptr;

}  // namespace

void SetToolRoads(const ToolRoads* roads) { installedToolRoads = roads; }

const ToolRoads* InstalledToolRoads() { return installedToolRoads; }

}  // namespace sellbox::cli
