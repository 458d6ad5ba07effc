// Test-only: the process-wide slots a test replaces (proxy calls, the state
// root, clocks, sleeps) are put back as they were when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace sellbox::execpipeline::testsupport {

// Holds the slot's value from construction and writes it back on
// destruction; a fixture member restores after TearDown.
template <class Slot>
class RestoreOnExit {
 public:
  explicit RestoreOnExit(Slot& slot) : slot_(slot), saved_(slot) {}
  ~RestoreOnExit() { slot_ = std::move(saved_); }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  Slot& slot_;
  Slot saved_;
};

}  // namespace sellbox::execpipeline::testsupport
