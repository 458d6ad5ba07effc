// The context's declaration, for headers that only take one by reference.
#pragma once

namespace sellbox::ctx {

class Context;

}  // namespace sellbox::ctx
