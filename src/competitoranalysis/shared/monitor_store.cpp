/*
 * Turns what an agent typed, a store URL or a bare label, into one host and label pair. A
 * non-blank URL decides the store and the id then serves as a cross-check; the label rule is
 * applied just to an id that stands alone.
 */
#include "competitoranalysis/shared/monitor_store.hpp"

#include <fmt/format.h>

#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/platform.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

bool validMonitorStoreLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  // Upper case fails here, which is why NormalizeMonitorStore lowers the id first.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(label[0])) return false;
  for (char c : label) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

std::expected<MonitorStore, errors::Error> NormalizeMonitorStore(std::string_view store_url,
                                                                std::string_view domain_id) {
  const std::string url = strutil::Trim(store_url);
  const std::string id = strutil::Lower(strutil::Trim(domain_id));
  // " Acme-1 " has become "acme-1" by now and passes. With both arguments blank the label check
  // fails and the empty URL goes on to normalizeVeltrixStore.
  if (url.empty() && validMonitorStoreLabel(id)) return MonitorStore{storeHostForLabel(id), id};
  auto store = normalizeVeltrixStore(url);
  if (!store) {
    // A monitor target is typed by the agent: the code alone names no form
    // it could give instead.
    const std::string domain(kVeltrixDomain);
    return std::unexpected(errors::New(fmt::format(
        "{}: {} is not a store address; give the store as <store>.en.{} or https://<store>.en.{}/ (its mobile host "
        "<store>.m.en.{} is the same store), or only its domain_id <store>",
        store.error().Text(), url.empty() ? std::string("\"\"") : strutil::Quote(url), domain, domain, domain)));
  }
  // The id is compared exactly, in its trimmed lower-case form; a blank id skips the check.
  if (!id.empty() && id != store->label) {
    return std::unexpected(errors::New("domain_id " + id + " does not match domain " + store->host));
  }
  return MonitorStore{store->host, store->label};
}

}  // namespace sellbox::competitoranalysis
