// Declarations of the runner and what it takes and returns, for headers that
// only pass them along.
#pragma once

namespace sellbox::executor {

class Runner;
struct Invocation;
struct Result;

}  // namespace sellbox::executor
