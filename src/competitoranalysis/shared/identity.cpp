/*
 * Turns text that names a store into a canonical store or into an object key. Both routes first
 * reduce the text to a bare lower-case host and then apply their own domain rule: the strict one
 * accepts a single label under the store suffix and drops the mobile part, the loose one takes any
 * sub-domain but www and keeps the host as it is. A separate check recognises the bound own store
 * by its three fixed strings.
 */
#include "competitoranalysis/shared/identity.hpp"

#include "competitoranalysis/shared/platform.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Host without port and one trailing dot, lower-cased; nullopt when the text
// (with "https://" put in front when it has no scheme) is no URL.
std::optional<std::string> storeValueHost(std::string_view text) {
  std::string t = strutil::Trim(text);
  if (t.find("://") == std::string::npos) t = "https://" + t;
  auto u = strutil::ParseURL(t);
  if (!u) return std::nullopt;
  std::string h = strutil::Lower(u->Hostname());
  // Only one dot is dropped, so a host ending in two dots still fails the suffix checks that
  // follow.
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

}  // namespace

std::string storeHostForLabel(std::string_view label) {
  return std::string(label) + ".en." + std::string(kVeltrixDomain);
}

std::expected<VeltrixStore, errors::Error> normalizeVeltrixStore(std::string_view text) {
  if (strutil::Trim(text).empty()) return std::unexpected(errors::New("missing_store_url"));
  auto hostOr = storeValueHost(text);
  if (!hostOr) return std::unexpected(errors::New("invalid_store_url"));
  const std::string& host = *hostOr;
  const std::string domain(kVeltrixDomain);
  // Has to run before the suffix check: the www host does not end in ".en." plus the domain, so it
  // would otherwise get the general invalid-domain code.
  if (host == domain || host == "www." + domain) {
    return std::unexpected(errors::New("product_or_platform_url_not_store_domain"));
  }
  const std::string suffix = ".en." + domain;
  if (!host.ends_with(suffix)) return std::unexpected(errors::New("invalid_veltrix_store_domain"));
  std::string front = host.substr(0, host.size() - suffix.size());
  // "<label>.m" is the mobile host of the same store.
  if (front.ends_with(".m")) front.resize(front.size() - 2);
  // Judged after the mobile part is gone: "shop1.m" has become "shop1" and passes, ".m" has become
  // empty, and a lone "m" had no dot before it and is still here to be refused. Any dot left over,
  // as in "a.b", means more than one label.
  if (front.empty() || front == "www" || front == "m" || front.find('.') != std::string::npos) {
    return std::unexpected(errors::New("invalid_veltrix_store_domain"));
  }
  VeltrixStore s;
  s.label = front;
  s.host = front + suffix;
  s.url = "https://" + s.host + "/";
  return s;
}

std::string domainFromShopValue(std::string_view text) {
  if (strutil::Trim(text).empty()) return "";
  auto host = storeValueHost(text);
  if (!host) return "";
  const std::string domain(kVeltrixDomain);
  // The leading dot keeps out both the bare domain and hosts that merely end in the same letters.
  if (!host->ends_with("." + domain) || *host == "www." + domain) return "";
  return *host;
}

std::string fetchObjectKey(std::string_view role, std::string_view store_value, std::string_view object_key) {
  // An explicit key wins without a look at the store value, and its letter case is kept.
  std::string key = strutil::Trim(object_key);
  if (!key.empty()) return key;
  std::string domain = domainFromShopValue(store_value);
  if (domain.empty()) return "";
  return strutil::Lower(strutil::Trim(role)) + ":" + domain;
}

bool isBoundOwnStore(std::string_view role, std::string_view object_key, std::string_view identity_mode) {
  // The comparison ignores outer spaces but not letter case, and all three values must match.
  return strutil::Trim(role) == kBoundOwnStoreRole && strutil::Trim(object_key) == kBoundOwnStoreObjectKey &&
         strutil::Trim(identity_mode) == kBoundOwnStoreIdentityMode;
}

}  // namespace sellbox::competitoranalysis
