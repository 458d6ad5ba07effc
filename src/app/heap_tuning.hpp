// Process heap settings for an invocation that loads a tool catalog.
#pragma once

namespace sellbox::app {

// Once per process, before the first catalog load: later loads and the
// commands that print a version or a help text do not pay for it.
void tuneHeapForCatalogLoad();

}  // namespace sellbox::app
