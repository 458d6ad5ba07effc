// Forward declarations of the docs types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::docs {

struct Chunk;
struct ChunkOptions;
struct DocumentType;
struct PlanRefusal;

}  // namespace sellbox::docs
