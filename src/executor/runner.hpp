// Everything that can run a tool invocation.
#pragma once

namespace sellbox::executor {

class Runner {
 public:
  virtual ~Runner() = default;
};

}  // namespace sellbox::executor
