// The account identity of the reply road: resolve-id's identity file and
// the strict choice of the current seller at send time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/chatanalysis/shared/executor.hpp"
#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "jsonstrict/json.hpp"
#include <nlohmann/json.hpp>

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisResolveIDCommand(std::shared_ptr<cache::Store> store,
                                                                                GlobalFlags& flags,
                                                                                std::shared_ptr<executor::Runner> runner);

struct ResolveIDOptions {
  std::string OutputFile;
};

// The account_identity.json document of a member.list result; `resolvedAt`
// is written in UTC+08:00 to the second. Two self=true members with
// different ids are refused, as at send time, so the file never names a
// seller that sending would not accept.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> resolveID(
    const jsonstrict::Value& memberResult, std::chrono::system_clock::time_point resolvedAt);

struct ResolvedIdentityFile {
  jsonstrict::Value document;
  std::string sha256;  // "sha256:" + hex of the bytes read back from the file
};
[[nodiscard]] std::expected<ResolvedIdentityFile, errors::Error> resolveIDToFile(
    const jsonstrict::Value& memberResult, std::string_view outputPath,
    std::chrono::system_clock::time_point resolvedAt);

// The zelId text of the one self=true member of a member.list result.
[[nodiscard]] std::expected<std::string, errors::Error> currentSelfZelID(const jsonstrict::Value& memberResult);
// Calls ulvo.member.list through the executor and picks the current account.
[[nodiscard]] std::expected<std::string, errors::Error> resolveCurrentSellerZelIDForSend(
    const Executor& executor);

}  // namespace sellbox::app::chatanalysis
