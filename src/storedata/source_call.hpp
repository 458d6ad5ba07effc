// One named remote read of the analysis brief and a table of them.
#pragma once

#include <map>
#include <string>

#include "ir/json_value.hpp"

namespace sellbox::storedata {

// A call of one catalog tool: its dotted remote name ("ulvo.member.list")
// and the tool arguments, a JSON object sent unchanged (absent: none, sent
// as an empty object).
struct AnalysisBriefSourceCall {
  std::string Path;
  ir::JSONValue Params;
};

// Source name -> call. Sorted by name, which is the order the parallel
// executor hands calls out in; the order carries no other meaning.
using AnalysisBriefSourceCalls = std::map<std::string, AnalysisBriefSourceCall>;

}  // namespace sellbox::storedata
