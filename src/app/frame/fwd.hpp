// Declarations of the frame's types that command constructors and family
// headers name without using: the global flags, the inputs a workflow group
// hands its commands, and the envelope's output statistics.
#pragma once

namespace sellbox::app {

struct GlobalFlags;
struct WorkflowGroupInputs;
struct EnvelopeOutputStats;

}  // namespace sellbox::app
