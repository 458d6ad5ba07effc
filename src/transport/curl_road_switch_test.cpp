// With SELLBOX_TEST_CURL_ROAD set, every client this test program makes
// sends over libcurl alone, so the same tests cover both roads of the client.
#include <cstdlib>

#include "transport/hop.hpp"

namespace {

const bool curlRoadOnly = [] {
  bool set = std::getenv("SELLBOX_TEST_CURL_ROAD") != nullptr;
  if (set) sellbox::transport_internal::SetPlainRoad(false);
  return set;
}();

}  // namespace
