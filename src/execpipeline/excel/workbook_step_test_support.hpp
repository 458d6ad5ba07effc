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
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "docs/package/zip.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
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

  // A workbook written as its XML parts, so that its cells can be formulas
  // without a cached value: each sheet its name and the XML of its rows.
  std::string writeWorkbookParts(const std::string& name,
                                 const std::vector<std::pair<std::string, std::string>>& sheets) {
    std::string list, rels;
    std::vector<docs::ZipEntry> parts;
    for (std::size_t i = 1; i <= sheets.size(); ++i) {
      list += fmt::format("<sheet name=\"{}\" r:id=\"rId{}\"/>", sheets[i - 1].first, i);
      rels += fmt::format("<Relationship Id=\"rId{}\" Target=\"worksheets/sheet{}.xml\"/>", i, i);
      parts.push_back({fmt::format("xl/worksheets/sheet{}.xml", i),
                       "<worksheet><sheetData>" + sheets[i - 1].second + "</sheetData></worksheet>"});
    }
    parts.push_back({"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets>" + list + "</sheets></workbook>"});
    parts.push_back({"xl/_rels/workbook.xml.rels", "<Relationships>" + rels + "</Relationships>"});
    auto bytes = docs::writeZipArchive(parts);
    EXPECT_TRUE(bytes.has_value());
    return write(name, bytes.value_or(""));
  }
  // Cells of such a workbook: a text, and a formula with no cached value.
  static std::string textCell(std::string_view ref, std::string_view text) {
    return fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", ref, text);
  }
  static std::string formulaCell(std::string_view ref, std::string_view formula) {
    return fmt::format("<c r=\"{}\"><f>{}</f></c>", ref, formula);
  }

  std::filesystem::path dir_;
};

}  // namespace sellbox::execpipeline
