// The four stateless handlers of the pre-parse phase.
#pragma once

#include <memory>

#include "pipeline/engine.hpp"

namespace sellbox::pipeline::handlers {

[[nodiscard]] std::unique_ptr<Handler> AliasHandler();
[[nodiscard]] std::unique_ptr<Handler> StickyHandler();
[[nodiscard]] std::unique_ptr<Handler> ParamNameHandler();
[[nodiscard]] std::unique_ptr<Handler> ParamValueHandler();

}  // namespace sellbox::pipeline::handlers
