// Test-only: the optimize state root pointed at a test's own folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/shared/test_support.hpp"

namespace sellbox::execpipeline::testsupport {

// Points the optimize state root at `root` from construction and puts the
// earlier root back on destruction; a fixture member after its temp folder.
class OptimizeRootAt {
 public:
  explicit OptimizeRootAt(const std::filesystem::path& root) : saved_(optimizeStateBaseDir()) {
    optimizeStateBaseDir() = [dir = root.string()] { return dir; };
  }

 private:
  RestoreOnExit<std::function<std::string()>> saved_;
};

}  // namespace sellbox::execpipeline::testsupport
