#include "execpipeline/selfexe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "errors/error.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

namespace fs = std::filesystem;

struct SelfExeFixture : ::testing::Test {
  strutil::ScopedTempDir tempDir_{"execpipeline-self"};
  fs::path dir;
  std::string self = fs::read_symlink("/proc/self/exe").string();

  void SetUp() override {
    dir = tempDir_.path();
    ::unsetenv("SELLBOX_BIN");
  }
  void TearDown() override {
    ::unsetenv("SELLBOX_BIN");
  }
  fs::path Write(const std::string& name, const std::string& content, bool executable = true) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    if (executable) fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // The error of resolveSellboxBinary with SELLBOX_BIN=value.
  errors::Error ResolveFails(const std::string& value) {
    ::setenv("SELLBOX_BIN", value.c_str(), 1);
    auto r = resolveSellboxBinary();
    EXPECT_FALSE(r.has_value()) << value;
    return r ? errors::Error{} : r.error();
  }
};

TEST_F(SelfExeFixture, RunningTestBinaryIsAcceptedAndFoundWithoutTheVariable) {
  EXPECT_TRUE(validateSellboxBinary(self).has_value());
  auto found = resolveSellboxBinary();
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, self);

  // A relative SELLBOX_BIN that passes comes back absolute.
  fs::copy_file(self, dir / "sellbox");
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  ::setenv("SELLBOX_BIN", " ./sellbox ", 1);
  auto rel = resolveSellboxBinary();
  fs::current_path(old);
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  EXPECT_EQ(*rel, (dir / "sellbox").string());
}

TEST_F(SelfExeFixture, BrokenVariableFailsWithCauseAndNeverFallsBack) {
  const std::string big_text(70000, 'x');
  std::string cut_elf(70000, '\0');
  {
    std::ifstream in(self, std::ios::binary);
    in.read(cut_elf.data(), static_cast<std::streamsize>(cut_elf.size()));
  }
  struct Case {
    std::string value;
    std::string message;
    std::string cause;  // "" when none
  } cases[] = {
      {Write("tool.CMD", "@echo off").string(), "SELLBOX_BIN must point to a native sellbox executable", ""},
      {(dir / "wrapper.Bat").string(), "SELLBOX_BIN must point to a native sellbox executable", ""},
      {dir.string(), "SELLBOX_BIN does not point to an executable regular file", "not a regular file"},
      {Write("plain", big_text, false).string(), "SELLBOX_BIN does not point to an executable regular file",
       "not executable"},
      {Write("text", big_text).string(), "SELLBOX_BIN does not point to an executable regular file",
       "unrecognized or foreign executable format \"none\" for linux (expected a native ELF binary)"},
      {Write("small", "#!/bin/sh\n").string(), "SELLBOX_BIN does not point to an executable regular file",
       "file is 10 bytes; a native sellbox binary must be at least 65536 bytes (0-byte or truncated file "
       "suspected)"},
      // Cut short, the file loses its section header table first.
      {Write("cut", cut_elf).string(), "SELLBOX_BIN does not point to an executable regular file",
       "elf header or program/section tables unreadable (truncated or corrupt): *"},
  };
  for (const auto& c : cases) {
    errors::Error err = ResolveFails(c.value);
    const errors::Structured* s = err.Self();
    ASSERT_NE(s, nullptr) << c.value;
    EXPECT_EQ(s->Message, c.message) << c.value;
    EXPECT_EQ(s->Category, errors::Category::Discovery);
    EXPECT_EQ(s->Reason, "provider_binary_missing");
    EXPECT_EQ(errors::ExitCode(err), 52);
    EXPECT_EQ(s->Hint, "Set SELLBOX_BIN to the current native sellbox executable and retry.");
    const std::string cause = s->Cause ? s->Cause.Text() : "";
    if (c.cause.ends_with("*")) {
      EXPECT_TRUE(cause.starts_with(c.cause.substr(0, c.cause.size() - 1))) << cause;
    } else {
      EXPECT_EQ(cause, c.cause) << c.value;
    }
  }
}

}  // namespace
}  // namespace sellbox::execpipeline
