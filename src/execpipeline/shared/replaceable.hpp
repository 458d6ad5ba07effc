// Test-replaceable routines of the pipeline: each is made on first use and
// never destroyed, so neither start nor exit pays for it.
#pragma once

namespace sellbox::execpipeline {

// The one slot of type `Slot` that starts out holding `Default`.
template <class Slot, auto Default>
Slot& replaceableSlot() {
  static auto* slot = new Slot(Default);
  return *slot;
}

}  // namespace sellbox::execpipeline
