// Forward declarations of the ir types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::ir {

struct Catalog;
struct Product;
struct Tool;

}  // namespace sellbox::ir
