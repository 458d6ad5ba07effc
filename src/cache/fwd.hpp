// The store's declaration, for headers that only hold or pass one.
#pragma once

namespace sellbox::cache {

class Store;

}  // namespace sellbox::cache
