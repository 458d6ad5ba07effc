// The allowlisted focused-query profiles: for each profile id, the
// store-analytics datasets it reads (through their local_<id> views) and the
// builder of its one read-only SQLite statement for the request's windows and
// filters. The table is fixed; no profile can be added at run time, and no
// statement carries a LIMIT (the row cap travels beside it as max_rows).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/businessdata/query_compiler.hpp"
#include "errors/error.hpp"

namespace sellbox::app::businessdata {

using QueryCompileFunc = std::function<std::expected<std::string, errors::Error>(
    const QueryRequest&, const std::vector<QueryWindow>&)>;

struct QueryProfile {
  std::vector<std::string> Datasets;  // catalog dataset ids, in table order
  QueryCompileFunc Compile;
};

// A new map of the 18 profiles on every call, keyed by profile id.
[[nodiscard]] std::map<std::string, QueryProfile> queryProfiles();

// The builders of morning_brief (exactly one current day and the seven days
// before it) and service_diagnostics; only the first can fail.
[[nodiscard]] std::expected<std::string, errors::Error> compileBusinessDataMorningBriefQuery(
    const QueryRequest& request, const std::vector<QueryWindow>& windows);
[[nodiscard]] std::expected<std::string, errors::Error> compileBusinessDataServiceQuery(
    const QueryRequest& request, const std::vector<QueryWindow>& windows);

}  // namespace sellbox::app::businessdata
