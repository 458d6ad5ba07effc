// Freeing large decoded values, apart from json.hpp so that the many users
// of that header do not carry it.
#pragma once

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict {

// Frees a value, leaving null. Its arrays and objects are emptied depth
// first, each after its members, so that none is freed through the stack of
// moved members nlohmann's destructor builds for every container (that
// stack is what keeps a deep value off the call stack: past a depth of 64
// the rest is left to it). Much cheaper than the destructor for large
// values.
void Release(Value& value) noexcept;

}  // namespace sellbox::jsonstrict
