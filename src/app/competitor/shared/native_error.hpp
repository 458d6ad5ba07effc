// The one translation of a competitor engine failure (collection, snapshot
// lookup, monitor operation) into the structured error an agent reads.
#pragma once

#include "errors/error.hpp"

namespace sellbox::app::competitor {

// An internal-category error with the reason the failure's kind calls for:
// `timeout` (the timeout record as JSON hint, or the deadline text),
// `chrome_not_found`, `cdp_not_reachable` (exit code 50), `no_data` (30) or
// `collection_failed`. Neither timeout invites an automatic retry. A local
// file or folder fault (its errno, or a refused link) is returned as it is.
[[nodiscard]] errors::Error analysisNativeError(const errors::Error& err);

}  // namespace sellbox::app::competitor
