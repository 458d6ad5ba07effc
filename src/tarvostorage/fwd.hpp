// Forward declarations of the tarvostorage types other headers name only by
// pointer or reference, so they need not include the definitions.
#pragma once

namespace sellbox::tarvostorage {

struct AccountBinding;
class Resolver;

}  // namespace sellbox::tarvostorage
