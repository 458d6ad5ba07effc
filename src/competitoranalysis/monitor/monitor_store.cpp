/*
 * Resolves a store from its URL, its domain id or both into one host and label.
 */
#include "competitoranalysis/monitor/monitor_store.hpp"

#include "competitoranalysis/evidence/identity.hpp"
#include "competitoranalysis/monitor/monitor.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
std::expected<MonitorStore, errors::Error> NormalizeMonitorStore(std::string_view store_url,
                                                                std::string_view domain_id) {
  const std::string url = strutil::Trim(store_url);
  const std::string id = strutil::Lower(strutil::Trim(domain_id));
  // With no URL a valid id is enough; an invalid one falls through to normalizeVeltrixStore with
  // an empty URL.
  if (url.empty() && validMonitorStoreLabel(id)) return MonitorStore{storeHostForLabel(id), id};
  auto store = normalizeVeltrixStore(url);
  if (!store) return std::unexpected(store.error());
  // The id was trimmed and lowercased above, so " ACME " agrees with the label acme.
  if (!id.empty() && id != store->label) {
    return std::unexpected(errors::New("domain_id " + id + " does not match domain " + store->host));
  }
  return MonitorStore{store->host, store->label};
}

}  // namespace sellbox::competitoranalysis
