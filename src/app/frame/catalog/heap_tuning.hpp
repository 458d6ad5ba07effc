// Process heap settings for a short invocation that loads a tool catalog.
#pragma once

#include <string>
#include <vector>

namespace sellbox::app {

// Whether the invocation with these arguments (without the program name) is
// a short run: a tool call, a help or schema text, a small batch. A workflow
// run or a collect pages and fans out over many threads for as long as the
// work takes, and the internal worker is a long run of its own; they keep the
// allocator's defaults (a workflow command that turns out to be short, such
// as a one-account conversation fetch, marks itself before its catalog load).
[[nodiscard]] bool shortRunInvocation(const std::vector<std::string>& args);

// Marks the process as a short run. Without it tuneHeapForCatalogLoad does
// nothing, so the internal worker, the stdio service and in-process callers
// keep the defaults.
void allowHeapTuningForShortRun();

// Once per process, before the first catalog load of a short run: later loads
// and the commands that print a version or a help text do not pay for it.
void tuneHeapForCatalogLoad();

// Before a chat download starts its threads: by default each of its dozens
// of threads gets an arena of its own that keeps whatever was freed in it,
// and after the first large block is freed glibc serves page-sized buffers
// from those arenas too, so the process holds several times the pages in
// flight. Four arenas, and blocks of 128 KiB and more mapped on their own
// (returned when freed), keep it near what is in use; fewer would make the
// threads that decode answers side by side wait on each other's arena. Not
// for a short run: nothing happens when the catalog tuning is allowed.
void tuneHeapForDownload();

// Before a workbook edit decodes its plan: a long plan's decoded operations
// are large blocks freed before the edit makes its own (the sheet's row
// index, its written XML), and each such free would raise glibc's threshold
// for mapping a block on its own, so the edit's buffers would come from the
// heap and leave holes there that the process keeps. Blocks of 128 KiB and
// more stay mapped on their own. Nothing happens after the catalog's tuning,
// which holds a threshold of its own.
void tuneHeapForDocumentEdit();

}  // namespace sellbox::app
