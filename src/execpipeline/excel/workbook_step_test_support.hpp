// Test support of the workbook steps; include only from their tests.
//
// A fixture with a fresh directory per test, a file writer and a runner of
// one step that returns the step's _output (a halt's object included).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "execpipeline/shared/flow.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {

class WorkbookStepTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"workbook-step"};

 protected:
  void SetUp() override { dir_ = tempDir_.path(); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs the step with `params`: its _output, or null with `failure` set
  // when the step failed.
  template <class Step>
  nlohmann::ordered_json run(Step step, nlohmann::ordered_json params, std::optional<errors::Error>* failure = nullptr) {
    FlowState state;
    state.Params = std::move(params);
    state.Values.emplace();
    auto r = step(ctx::Context::Background(), state);
    if (!r && !IsFlowHalted(r.error())) {
      if (failure != nullptr) *failure = r.error();
      return nullptr;
    }
    auto it = state.Values->find("_output");
    return it == state.Values->end() ? nlohmann::ordered_json() : std::any_cast<nlohmann::ordered_json>(it->second);
  }

  std::filesystem::path dir_;
};

}  // namespace sellbox::execpipeline
