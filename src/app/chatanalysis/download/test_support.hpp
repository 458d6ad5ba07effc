// Test support for the download and worker tests: a worker spec written
// whole, as the launchers write theirs field by field.
#pragma once

#include <expected>
#include <string>

#include "app/chatanalysis/download/worker_launch.hpp"
#include "errors/error.hpp"

namespace sellbox::app::chatanalysis::downloadtest {

inline std::expected<void, errors::Error> WriteWorkerSpec(const std::string& path, const WorkerSpecV1& s) {
  return writeWorkerSpecV1(path, s.Schema, s.Kind, s.Runtime.Backend, s.Runtime.TimeoutSeconds,
                                       s.Runtime.Debug, s.Download ? &*s.Download : nullptr,
                                       s.FetchMessages ? &*s.FetchMessages : nullptr, s.JobFile, s.ResultFile);
}

}  // namespace sellbox::app::chatanalysis::downloadtest
