// Read-modify-write of a background job file shared by the starting process
// and its worker: each update holds an exclusive lock on "<job>.guard" while
// it reads, changes and atomically replaces the file, so neither process
// overwrites the other's fields.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::chatanalysis {

// RFC 3339 with seconds in the fixed +08:00 zone (job and manifest times).
[[nodiscard]] std::string jobTimestamp(std::chrono::system_clock::time_point t);

// Applies `change` to the job object under the guard and writes it back. A
// blank path does nothing; a missing or non-object file is an error and is
// left untouched.
[[nodiscard]] std::expected<void, errors::Error> modifyJobFile(
    std::string_view path, const std::function<void(jsonstrict::Value& job)>& change);

// Merges the object `fields` into `job`: a null removes its key.
void mergeJobFields(jsonstrict::Value& job, const jsonstrict::Value& fields);

// Merges `fields` (null removes a key) under the guard.
[[nodiscard]] std::expected<void, errors::Error> mergeJobFile(std::string_view path,
                                                                         const jsonstrict::Value& fields);

}  // namespace sellbox::app::chatanalysis
