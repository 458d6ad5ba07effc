#include "competitoranalysis/monitor/monitor_runtime.hpp"

namespace sellbox::competitoranalysis {

std::string monitorPOSIXShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace sellbox::competitoranalysis
