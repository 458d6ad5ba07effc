// The monitor's live collector: gathers one target's snapshot (a store's metrics, products and four customer
// profiles, or one product tried over candidate dates) and store history through read-only catalog tools,
// writing each request and reply pair beside the snapshot. A reply refusing live data (region blocked, not live)
// is final and never asked again; other failures get a bounded second try.
#include "app/competitor/monitor/monitor_live_collector.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "app/frame/catalog/business_session.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/catalog/catalog_partitions.hpp"
#include "app/frame/commands/workflow_inputs.hpp"
#include "backend/backend.hpp"
#include "backend/kestrel/seed/seed.hpp"
#include "catalogrun/catalog_command.hpp"
#include "catalogrun/exact_source.hpp"
#include "cli/compat/catalog_compat.hpp"
#include "competitoranalysis/evidence/customer_profile.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/monitor/monitor_history.hpp"
#include "competitoranalysis/monitor/monitor_snapshot.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "executor/invocation.hpp"
#include "executor/runner.hpp"
#include "ir/command.hpp"
#include "jsonstrict/lenient.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSupplierTool = "ulvo.product.data-compass-supplier-selection";
constexpr std::string_view kShopProductTool = "ulvo.advisor.data-compass-shop-product";
constexpr std::string_view kProfileTool = "ulvo.advisor.data-compass-shop-customer-profile";
// collectProfiles builds its requests in this order and maps result i back to entry i.
constexpr std::string_view kProfileDimensions[] = {"country", "byr_identity", "source", "shop_keyword"};
// One request and at most one repeat, for collecting the present state and for the exact product
// lookup.
constexpr int kLiveAttempts = 2;
// History sends each request once; a date that fails is recorded as such in its entry.
constexpr int kHistoryAttempts = 1;
// Upper limit of threads for one batch. A batch of two requests uses two.
constexpr std::size_t kMaxWorkers = 5;

// --- the catalog as a tool source ----------------------------------------

class CatalogToolSource final : public MonitorToolSource {
 public:
  // `keepAlive` holds the backend that `runner` was taken from for as long as this source exists.
  // It is null when the catalog load supplied the runner on its own.
  CatalogToolSource(ir::Catalog catalog, std::shared_ptr<executor::Runner> runner,
                    std::shared_ptr<backend::Backend> keepAlive)
      : catalog_(std::move(catalog)), runner_(std::move(runner)), backend_(std::move(keepAlive)) {}

  // Rewrites each parameter set in place to fit the tool's schema and then validates it. Nothing
  // is sent, and the first set that fails ends the call, so a batch with one bad request is
  // refused as a whole.
  std::expected<void, errors::Error> prepare(const ctx::Context&, std::string_view tool,
                                             std::vector<Json>& params) override {
    auto match = resolve(tool);
    if (!match) return std::unexpected(match.error());
    for (Json& p : params) {
      // Adapting has to come first, because the check below is made against the schema the adapted
      // form is meant for.
      p = catalogrun::adaptLocalStoreAnalyticsSourceParamsForSchema(p, match->Tool);
      if (auto ok = catalogrun::validateLocalStoreAnalyticsCatalogInputSchema(match->Path, p, match->Tool); !ok) {
        return std::unexpected(ok.error());
      }
    }
    return {};
  }

  // Up to five worker threads call this at once on the same source, so it must not change members.
  // It resolves the tool again, which repeats the read-only check for each request.
  std::expected<std::string, errors::Error> send(const ctx::Context& context, std::string_view tool,
                                                 const Json& params) override {
    auto match = resolve(tool);
    if (!match) return std::unexpected(match.error());
    if (!runner_) return std::unexpected(errors::New("monitor tool runner is not available"));
    auto run = runner_->Run(context, executor::NewInvocation(match->Product, match->Tool, params));
    // The runner's failure wraps the actual error; only that inner error is passed on.
    if (!run) return std::unexpected(std::move(run.error().Error));
    return catalogrun::exactLocalStoreAnalyticsRunnerResponse(*run);
  }

 private:
  // Both prepare and send go through here, so a tool that changes state is refused before its
  // parameters are adapted and again before anything is sent.
  std::expected<executor::CatalogCommandMatch, errors::Error> resolve(std::string_view tool) const {
    auto match = catalogrun::resolveCatalogCommand(catalog_, runner_.get(), tool);
    if (!match) return std::unexpected(match.error());
    // The monitor only reads: nothing that changes state is ever called.
    if (ir::IsMutatingCall(match->Tool, ir::JSONValue())) {
      return std::unexpected(errors::New(fmt::format("monitor tool {} is mutating", strutil::Quote(tool))));
    }
    return match;
  }

  ir::Catalog catalog_;
  std::shared_ptr<executor::Runner> runner_;
  std::shared_ptr<backend::Backend> backend_;
};

std::expected<std::shared_ptr<MonitorToolSource>, errors::Error> loadMonitorCommandCatalog(
    const ctx::Context& context, const WorkflowGroupInputs& inputs) {
  // The flags are dereferenced further down, so a null pointer has to end here.
  if (!inputs.flags) return std::unexpected(errors::New("monitor tool catalog is not available"));
  auto choice = resolveBackendChoice(inputs.flags);
  if (!choice) return std::unexpected(choice.error());
  // A lambda, so the ordinary catalog is loaded only on the two paths that use it: a backend other
  // than the gateway, and the gateway with the "qmv" profile.
  auto standard = [&]() -> std::expected<std::shared_ptr<MonitorToolSource>, errors::Error> {
    auto loaded = loadCommandCatalog(context, inputs.store.get(), *inputs.flags, inputs.runner);
    if (!loaded) return std::unexpected(loaded.error());
    return std::make_shared<CatalogToolSource>(std::move(loaded->catalog), loaded->runner, nullptr);
  };
  if (choice->Kind != "kestrel-gateway") return standard();
  auto resolution = businessSessionForInvocation(inputs.flags)->Resolve(context);
  if (!resolution) return std::unexpected(resolution.error());
  const std::string& profile = resolution->Active.Profile;
  if (profile == "qmv") return standard();
  // Any other profile, an empty one included, is an error; there is no default to fall back on.
  if (profile != "default_jexa" && profile != "jexa") {
    return std::unexpected(errors::New("account profile is unresolved"));
  }
  // Only "jexa" hands its resolved session to the backend; "default_jexa" builds it with an empty
  // resolution.
  auto built = buildKestrelBackendWithSession(inputs.store.get(), *inputs.flags,
                                              profile == "jexa" ? *resolution : BusinessSessionResolution{});
  if (!built) return std::unexpected(built.error());
  // This path takes its commands from the seed catalog instead of loadCommandCatalog, and the
  // compatibility changes must be applied before the catalog is moved into the source.
  auto seed = backend::kestrel::loadSeedCatalog();
  if (!seed) return std::unexpected(seed.error());
  cli::ApplyCatalogCompatibility(&*seed);
  std::shared_ptr<backend::Backend> backend(std::move(*built));
  // The runner is fetched while `backend` is still held here; the next statement moves it away.
  auto runner = backend->Runner();
  return std::make_shared<CatalogToolSource>(std::move(*seed), std::move(runner), std::move(backend));
}

// --- requests --------------------------------------------------------------

using ResponseCheck = std::function<std::expected<void, errors::Error>(std::string_view)>;

// Outcome of one request after all its attempts. With `raw` set, `err` is empty; without it, `err`
// holds the last failure.
struct InvocationResult {
  std::optional<std::string> raw;  // set on success
  errors::Error err;
  int attempts = 0;
};

// Malformed text gives false instead of an exception, and `*out` is then left as it was. Pass null
// when only the validity matters.
bool monitorParsesAsJSON(std::string_view raw, Json* out) {
  Json value = jsonstrict::DecodeOrDiscarded<Json>(raw);
  if (value.is_discarded()) return false;
  if (out) *out = std::move(value);
  return true;
}

// Each attempt passes four gates in order: the call itself, valid JSON, no refusal of live data,
// and the caller's check. With two attempts, a reply that fails its check and then a good one end
// with `raw` set and `attempts` 2, while a refusal on the first ends at once with `attempts` 1.
InvocationResult invokeWithAttempts(const ctx::Context& context, MonitorToolSource& source, std::string_view tool,
                                    const Json& params, const ResponseCheck& check, int attempts) {
  InvocationResult result;
  for (int i = 0; i < attempts; ++i) {
    result.attempts = i + 1;
    auto raw = source.send(context, tool, params);
    if (!raw) {
      result.err = raw.error();
      continue;
    }
    if (!monitorParsesAsJSON(*raw, nullptr)) {
      result.err = errors::New(fmt::format("{} returned data that is not JSON", tool));
      continue;
    }
    // A blocked or not-live reply is final: asking again gets the same.
    if (std::string refused = monitorLiveDataFailure(*raw); !refused.empty()) {
      result.err = errors::New(std::move(refused));
      return result;
    }
    // An empty check accepts any JSON reply that got this far.
    if (check) {
      if (auto ok = check(*raw); !ok) {
        result.err = ok.error();
        continue;
      }
    }
    result.raw = std::move(*raw);
    // Removes the error an earlier attempt may have left, so a success never carries one.
    result.err = {};
    return result;
  }
  // Reached when the attempts are used up; `err` is that of the last one.
  return result;
}

// Results keep request order; `params` are replaced by their adapted form.
std::vector<InvocationResult> invokeResolvedAttempts(const ctx::Context& context, MonitorToolSource& source,
                                                     std::string_view tool, std::vector<Json>& params,
                                                     const std::vector<ResponseCheck>& checks, int attempts) {
  // One slot per request, made before any thread starts. Each worker writes only the slots whose
  // index it took, so no lock is needed and the order stays that of the requests.
  std::vector<InvocationResult> results(params.size());
  if (params.empty()) return results;
  // If one parameter set is refused, nothing in the batch is sent and each result gets the same
  // error, with `attempts` set to 1.
  if (auto ok = source.prepare(context, tool, params); !ok) {
    for (auto& r : results) {
      r.err = ok.error();
      r.attempts = 1;
    }
    return results;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to exactly one worker. With seven requests and five
    // workers, 0 to 4 go out first, 5 and 6 go to whichever workers finish first, and a worker
    // stops once it draws 7 or more.
    for (std::size_t i = next++; i < params.size(); i = next++) {
      results[i] = invokeWithAttempts(context, source, tool, params[i], i < checks.size() ? checks[i] : nullptr,
                                      attempts);
    }
  };
  const std::size_t workers = std::min(params.size(), kMaxWorkers);
  // A single request runs on the calling thread and starts no other.
  if (workers == 1) {
    work();
  } else {
    // std::jthread joins when destroyed, so leaving this block waits for all workers. The lambda's
    // references stay valid because `results`, `params` and `next` outlive the pool.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(work);
  }
  return results;
}

// Runs a batch of one and hands the adapted parameters back through `params`, so that the request
// file a caller writes afterwards shows what was sent.
InvocationResult invokeOne(const ctx::Context& context, MonitorToolSource& source, std::string_view tool,
                           Json& params, const ResponseCheck& check, int attempts = kLiveAttempts) {
  std::vector<Json> batch{params};
  auto results = invokeResolvedAttempts(context, source, tool, batch, {check}, attempts);
  params = std::move(batch.front());
  return std::move(results.front());
}

// --- parameters and checks -------------------------------------------------

Json supplierParams(const ca::MonitorTarget& target) {
  return Json{{"domainId", target.DomainID}, {"statisticsType", "1d"}};
}

Json shopProductParams(std::string_view date, int pageSize, std::string_view orderBy, std::string_view domain,
                       std::string_view productName) {
  // Asks for the first page in descending order. An empty domain or product name is left out of
  // the request instead of being sent as an empty filter.
  Json p{{"statisticsType", "day"}, {"statDate", date},    {"pageNo", 1},
         {"pageSize", pageSize},    {"orderBy", orderBy},  {"orderModel", "DESC"}};
  if (!domain.empty()) p["domain"] = domain;
  if (!productName.empty()) p["productName"] = productName;
  return p;
}

// The product id is sent in the productName filter, narrowed to the owner's store when that is
// known. A filter may return other rows, so CollectMonitorTarget still looks for the id in the
// reply.
Json productParams(const ca::MonitorTarget& target, std::string_view date) {
  return shopProductParams(date, 20, "crtOrd", target.OwnerDomainID, target.ProductID);
}

// Serves both lists of five: "crtOrd" for the top products and "crtTime" for the new ones.
Json storeShopParams(const ca::MonitorTarget& target, std::string_view date, std::string_view orderBy) {
  return shopProductParams(date, 5, orderBy, target.DomainID, "");
}

Json profileParams(const ca::MonitorTarget& target, std::string_view dimension) {
  return Json{{"domainId", target.DomainID}, {"nd", "30d"}, {"terminalType", "TOTAL"}, {"dimensionType", dimension}};
}

// Accepts an object whose success is the boolean true and that has a data key. The text "true" or
// the number 1 is refused, while data may hold any value, even null.
std::expected<void, errors::Error> monitorCheckSupplier(std::string_view raw) {
  Json value;
  if (!monitorParsesAsJSON(raw, &value) || !value.is_object()) {
    return std::unexpected(errors::New("supplier selection response is not a JSON object"));
  }
  auto success = value.find("success");
  if (success == value.end() || !success->is_boolean() || !success->get<bool>()) {
    return std::unexpected(errors::New("supplier selection response success is not true"));
  }
  if (!value.contains("data")) return std::unexpected(errors::New("supplier selection response has no data"));
  return {};
}

// Host and label are moved into the lambda because it is stored and called later, possibly on a
// worker thread. It reports only whether the reply can be used; a caller that needs the item count
// inspects the reply again.
ResponseCheck shopProductCheck(std::string host, std::string label) {
  return [host = std::move(host), label = std::move(label)](std::string_view raw) -> std::expected<void, errors::Error> {
    auto inspected = ca::InspectShopProductResponse(raw, host, label);
    if (!inspected) return std::unexpected(inspected.error());
    return {};
  };
}

// Without an owner both host and label are passed empty; with one, the host is derived from the
// trimmed label.
ResponseCheck productCheck(const ca::MonitorTarget& target) {
  const std::string owner = strutil::Trim(target.OwnerDomainID);
  return shopProductCheck(owner.empty() ? "" : ca::storeHostForLabel(owner), owner);
}

ResponseCheck profileCheck(std::string dimension) {
  return [dimension = std::move(dimension)](std::string_view raw) -> std::expected<void, errors::Error> {
    auto inspected = ca::InspectCustomerProfileResponse(raw, dimension);
    if (!inspected) return std::unexpected(inspected.error());
    return {};
  };
}

// --- files -----------------------------------------------------------------

std::string monitorJoinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// Writes a pair such as mcp-requests/supplier.json and supplier.json. The request goes first, and
// if that fails the reply is not written, so a call never adds a reply without its request.
std::expected<void, errors::Error> writeMonitorInvocationFiles(const ctx::Context& context, const std::string& dir,
                                                               std::string_view name, const Json& params,
                                                               std::string_view raw) {
  const std::string file = std::string(name) + ".json";
  if (auto ok = ca::writeJSONAtomicContext(context, monitorJoinPath(monitorJoinPath(dir, "mcp-requests"), file), params); !ok) {
    return ok;
  }
  return ca::WriteRawJSONAtomicContext(context, monitorJoinPath(dir, file), raw);
}

// Files the redacted form of the reply, while the snapshot is built from the reply as received. If
// redaction fails, neither file is written.
std::expected<void, errors::Error> writeMonitorShopProductInvocationFiles(const ctx::Context& context,
                                                                          const std::string& dir,
                                                                          std::string_view name, const Json& params,
                                                                          std::string_view raw) {
  auto redacted = ca::RedactMonitorShopProductShowcase(raw);
  if (!redacted) return std::unexpected(redacted.error());
  return writeMonitorInvocationFiles(context, dir, name, params, *redacted);
}

// Underscores become hyphens: "shop_keyword" gives "profile-shop-keyword".
std::string monitorProfileFileName(std::string_view dimension) {
  std::string name = "profile-" + std::string(dimension);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// The four customer profiles as one batch; each reply kept under its
// dimension and its file pair written into `dir`.
std::expected<ca::MonitorProfileReplies, errors::Error> collectProfiles(const ctx::Context& context,
                                                                        MonitorToolSource& source,
                                                                        const ca::MonitorTarget& target,
                                                                        const std::string& dir, int attempts,
                                                                        errors::Error* refusal = nullptr) {
  // Entry i of `params` and `checks` belongs to dimension i, and each check is bound to its own
  // dimension.
  std::vector<Json> params;
  std::vector<ResponseCheck> checks;
  for (std::string_view d : kProfileDimensions) {
    params.push_back(profileParams(target, d));
    checks.push_back(profileCheck(std::string(d)));
  }
  auto results = invokeResolvedAttempts(context, source, kProfileTool, params, checks, attempts);
  ca::MonitorProfileReplies profiles;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A dimension without an answer is left out of the map and the others go on; only a failed
    // file write ends the collection with an error.
    if (!results[i].raw) {
      // Keeps the first refusal only, and leaves alone one that the caller already noted from an
      // earlier source. The history collection passes no pointer and skips this.
      if (refusal && !*refusal && !ca::monitorCollectionFailureReason(results[i].err.Text()).empty()) {
        *refusal = results[i].err;
      }
      continue;
    }
    // The map key keeps the underscores of the dimension; only the file name has hyphens.
    profiles.emplace(std::string(kProfileDimensions[i]), *results[i].raw);
    if (auto ok = writeMonitorInvocationFiles(context, dir, monitorProfileFileName(kProfileDimensions[i]), params[i],
                                              *results[i].raw);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  return profiles;
}

// --- store collection --------------------------------------------------------

std::expected<ca::MonitorCollectResult, errors::Error> monitorSnapshotResult(std::expected<nlohmann::json, errors::Error> built) {
  if (!built) return std::unexpected(built.error());
  return ca::MonitorCollectResult{std::make_shared<ca::MonitorSnapshot>(std::move(*built))};
}

std::expected<ca::MonitorCollectResult, errors::Error> collectStore(const ctx::Context& context,
                                                                    MonitorToolSource& source,
                                                                    const ca::MonitorTarget& target,
                                                                    const std::string& dir, ca::MonitorTime now,
                                                                    const std::vector<std::string>& candidates) {
  // The front of this list becomes the target date below, so it must have one.
  if (candidates.empty()) return std::unexpected(errors::New("monitor shop-product date candidates are empty"));

  // The first reply that refused live data (region blocked, not live): when no
  // source answers at all, that refusal is the store's failure, as it is for
  // a product target.
  errors::Error refusal;
  // Takes the first failure whose text carries a recognised collection reason and ignores later
  // ones. An ordinary failure, such as a reply that is not JSON, does not count.
  auto noteRefusal = [&](const InvocationResult& r) {
    if (!r.raw && !refusal && !ca::monitorCollectionFailureReason(r.err.Text()).empty()) refusal = r.err;
  };

  std::string supplier;
  Json sparams = supplierParams(target);
  // A store survives the loss of this source: `supplier` then stays empty and the snapshot builder
  // gets an empty reply. The same holds for each source below.
  auto supplierReply = invokeOne(context, source, kSupplierTool, sparams, monitorCheckSupplier);
  noteRefusal(supplierReply);
  if (auto& r = supplierReply; r.raw) {
    supplier = std::move(*r.raw);
    if (auto ok = writeMonitorInvocationFiles(context, dir, "supplier", sparams, supplier); !ok) {
      return std::unexpected(ok.error());
    }
  }

  const ResponseCheck storeCheck = shopProductCheck(target.Domain, target.DomainID);
  std::string top5;
  Json top5Params;
  std::string dataDate;
  // Walks the dates until one has products. If the first reply is valid but has no items and the
  // second has four, `dataDate` is the second date. If all are without items, `top5` keeps the
  // last reply and `dataDate` stays empty.
  for (const std::string& date : candidates) {
    Json p = storeShopParams(target, date, "crtOrd");
    auto r = invokeOne(context, source, kShopProductTool, p, storeCheck);
    noteRefusal(r);
    // Kept for the date tried last, because the request file must match the reply filed with it.
    top5Params = std::move(p);
    // A failed request ends the walk and drops the item-less reply of an earlier date, so the
    // builder sees no reply and not a shop without products.
    if (!r.raw) {
      top5.clear();
      break;
    }
    // The check has already passed this reply but threw the result away; it is inspected again for
    // the number of valid items.
    auto inspected = ca::InspectShopProductResponse(*r.raw, target.Domain, target.DomainID);
    if (!inspected) {
      top5.clear();
      break;
    }
    top5 = std::move(*r.raw);
    if (inspected->valid_item_count > 0) {
      dataDate = date;
      break;
    }
  }

  std::string new5;
  Json new5Params;
  // The new products are asked for on the date that had top products, so both lists describe the
  // same day. Without such a date no request is made.
  if (!dataDate.empty()) {
    new5Params = storeShopParams(target, dataDate, "crtTime");
    if (auto r = invokeOne(context, source, kShopProductTool, new5Params, storeCheck); r.raw) new5 = std::move(*r.raw);
  }
  if (!top5.empty()) {
    if (auto ok = writeMonitorShopProductInvocationFiles(context, dir, "shop-top5", top5Params, top5); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (!new5.empty()) {
    if (auto ok = writeMonitorShopProductInvocationFiles(context, dir, "shop-new5", new5Params, new5); !ok) {
      return std::unexpected(ok.error());
    }
  }

  // Passing `refusal` lets a refused profile count as the store's failure when no earlier source
  // was refused.
  auto profiles = collectProfiles(context, source, target, dir, kLiveAttempts, &refusal);
  if (!profiles) return std::unexpected(profiles.error());

  ca::StoreMonitorSnapshotInput input;
  input.supplier_reply = supplier;
  input.top5_reply = top5;
  input.new5_reply = new5;
  input.profile_replies = std::move(*profiles);
  // The target date is the first candidate and the product date the one that had data. They differ
  // when the walk had to go on, and the product date is empty when no date had products.
  input.target_date = candidates.front();
  input.product_date = dataDate;
  auto built = ca::BuildStoreMonitorSnapshot(target, now, input);
  // The refusal replaces the builder's error only when no snapshot could be made. If other sources
  // gave enough for one, the refusal is dropped and the snapshot returned.
  if (!built && refusal) return std::unexpected(refusal);
  return monitorSnapshotResult(std::move(built));
}

// Sums the field states up in one word. Without a field_status object the store counts as
// recovered, and one field that failed, is partial or had no supplier data is enough for
// "partial".
std::string monitorHistoryStoreStatus(const nlohmann::json& snapshot, bool current) {
  auto fields = snapshot.find("field_status");
  if (fields == snapshot.end() || !fields->is_object()) return "recovered";
  for (auto it = fields->begin(); it != fields->end(); ++it) {
    const std::string& key = it.key();
    // A gap in the new products never lowers the status, not even for the current date.
    if (key == "products.new5") continue;
    // Profiles are requested for the current date only, so their absence on a past date is no
    // loss. A failed buyer_profile field thus gives "partial" for the current date and is ignored
    // for an older one.
    if (!current && key.starts_with("buyer_profile.")) continue;
    const std::string value = ca::stringValue(it.value());
    if (value == "failed" || value == "partial" || value == "supplier_ds_unavailable") return "partial";
  }
  return "recovered";
}

// `result` must come with one entry per date in the order of `dates`, since entries are filled by
// index. One supplier reply serves all dates.
std::expected<ca::MonitorHistoryCollectResult, errors::Error> collectStoreHistory(
    const ctx::Context& context, MonitorToolSource& source, const ca::MonitorTarget& target, const std::string& dir,
    const std::vector<ca::MonitorHistoryDate>& dates, ca::MonitorHistoryCollectResult result) {
  auto fail = [&](errors::Error err) -> std::expected<ca::MonitorHistoryCollectResult, errors::Error> {
    return std::unexpected(std::move(err));
  };
  std::string supplier;
  Json sparams = supplierParams(target);
  if (auto r = invokeOne(context, source, kSupplierTool, sparams, monitorCheckSupplier, kHistoryAttempts); r.raw) {
    supplier = std::move(*r.raw);
    // Filed once under `shared`, because it belongs to no single date.
    if (auto ok = writeMonitorInvocationFiles(context, monitorJoinPath(dir, "shared"), "supplier", sparams, supplier); !ok) {
      return fail(ok.error());
    }
  }

  // There may be no current date; then neither new products nor profiles are requested.
  const auto current = std::find_if(dates.begin(), dates.end(), [](const auto& d) { return d.Current; });
  std::vector<Json> sparamsList;
  std::vector<ResponseCheck> checks;
  const ResponseCheck storeCheck = shopProductCheck(target.Domain, target.DomainID);
  // Request i belongs to date i, and the one for new products goes last. Three dates, one of them
  // current, make four requests, with the new products at index 3.
  for (const auto& d : dates) {
    sparamsList.push_back(storeShopParams(target, d.DataDate, "crtOrd"));
    checks.push_back(storeCheck);
  }
  if (current != dates.end()) {
    sparamsList.push_back(storeShopParams(target, current->DataDate, "crtTime"));
    checks.push_back(storeCheck);
  }
  auto shop = invokeResolvedAttempts(context, source, kShopProductTool, sparamsList, checks, kHistoryAttempts);

  ca::MonitorProfileReplies profiles;
  // The profiles are fetched once, into the folder of the current date.
  if (current != dates.end()) {
    auto got = collectProfiles(context, source, target, monitorJoinPath(dir, current->DataDate), kHistoryAttempts);
    if (!got) return fail(got.error());
    profiles = std::move(*got);
  }

  for (std::size_t i = 0; i < dates.size(); ++i) {
    const auto& d = dates[i];
    const std::string dateDir = monitorJoinPath(dir, d.DataDate);
    // A failed request becomes an empty reply, and the snapshot builder decides whether the date
    // can still be used.
    const std::string top5 = shop[i].raw.value_or("");
    std::string new5;
    // `d.Current` being true means the search above found a date, so `*current` can be
    // dereferenced. Comparing addresses gives the new products to the first such date if several
    // are marked, and back() is then the extra request.
    if (d.Current && &d == &*current) {
      new5 = shop.back().raw.value_or("");
      if (!new5.empty()) {
        if (auto ok = writeMonitorShopProductInvocationFiles(context, dateDir, "shop-new5", sparamsList.back(), new5);
            !ok) {
          return fail(ok.error());
        }
      }
    }
    if (!top5.empty()) {
      if (auto ok = writeMonitorShopProductInvocationFiles(context, dateDir, "shop-top5", sparamsList[i], top5); !ok) {
        return fail(ok.error());
      }
    }
    ca::StoreMonitorSnapshotInput input;
    input.supplier_reply = supplier;
    input.top5_reply = top5;
    input.new5_reply = new5;
    if (d.Current) input.profile_replies = profiles;
    input.product_date = d.DataDate;
    // The view points into `dates`, which outlives the build. It is empty for the current date,
    // which is built as an ordinary snapshot and not as history.
    input.history_date = d.Current ? std::string_view() : std::string_view(d.DataDate);
    input.history = !d.Current;
    // Each snapshot is stamped with its own capture time, not with the time of this collection.
    auto built = ca::BuildStoreMonitorSnapshot(target, d.CapturedAt, input);
    auto& entry = result.Entries[i];
    if (!built) {
      // A date that cannot be built records its error and the others go on. Only a failed file
      // write gives up the whole history.
      entry.Error = built.error().Text();
      continue;
    }
    // The status has to be read before the next line moves the snapshot's content away.
    entry.Status = monitorHistoryStoreStatus(*built, d.Current);
    entry.Snapshot = std::make_shared<ca::MonitorSnapshot>(std::move(*built));
  }
  return result;
}

}  // namespace

// --- live-data check -----------------------------------------------------------

std::string monitorLiveDataFailure(std::string_view raw) {
  // Returns an empty text when nothing in the reply refuses live data. That includes text that is
  // not a JSON object, which is left to the other checks.
  Json value;
  if (!monitorParsesAsJSON(raw, &value) || !value.is_object()) return "";
  // Looked at before the discovery data, so a reply that shows both problems is reported as a
  // region block.
  if (auto network = value.find("networkContext"); network != value.end() && network->is_object()) {
    if (auto banned = network->find("bannedRegion"); banned != network->end() && banned->is_boolean() &&
                                                     banned->get<bool>()) {
      // The reason travels in the bracketed prefix of the text; the store collection later passes
      // this text to monitorCollectionFailureReason to tell a refusal from other failures.
      return "[monitor-freshness-failure:network_region_blocked] gateway reported bannedRegion=true; real-time "
             "monitor data was not obtained";
    }
  }
  const Json* discovery = nullptr;
  // A top-level discovery object is used if it has content. An empty one is passed over in favour
  // of the one inside data.
  if (auto top = value.find("discovery"); top != value.end() && top->is_object() && !top->empty()) {
    discovery = &*top;
  } else if (auto data = value.find("data"); data != value.end() && data->is_object()) {
    if (auto inner = data->find("discovery"); inner != data->end() && inner->is_object()) discovery = &*inner;
  }
  if (!discovery) return "";
  // A key that is absent or not a boolean gives nullopt, which equals neither true nor false. A
  // reply that does not mention success is therefore not taken as failed.
  auto flag = [&](std::string_view key) -> std::optional<bool> {
    auto it = discovery->find(key);
    if (it == discovery->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  // A missing count is 0, so a seed fallback that gives no counts is treated as having no live
  // data.
  auto count = [&](std::string_view key) -> double {
    auto it = discovery->find(key);
    return it != discovery->end() && it->is_number() ? it->get<double>() : 0;
  };
  // A fallback with a liveProductCount of 3 passes, and so do zero counts without a fallback. The
  // fallback is refused only when both counts are zero.
  if (flag("success") == false ||
      (flag("seedFallback") == true && count("liveProductCount") == 0 && count("liveReportedTotal") == 0)) {
    return "[monitor-freshness-failure:live_data_unavailable] gateway returned no usable live monitor data";
  }
  return "";
}

// --- the collector ---------------------------------------------------------------

LiveMonitorCollector::LiveMonitorCollector(MonitorToolSourceLoader loader) : loader_(std::move(loader)) {}

std::expected<std::shared_ptr<MonitorToolSource>, errors::Error> LiveMonitorCollector::loadCatalog(
    const ctx::Context& context) {
  // The loader runs once for each collector, on first use, and callers on other threads wait for
  // it. A failure is kept as well: later calls return the same error without a new try.
  std::call_once(once_, [&] {
    // Calling an empty std::function would throw, so a collector without a loader gets an ordinary
    // error.
    auto loaded = loader_ ? loader_(context)
                          : std::expected<std::shared_ptr<MonitorToolSource>, errors::Error>(
                                std::unexpected(errors::New("monitor tool catalog is not available")));
    if (loaded) {
      source_ = std::move(*loaded);
    } else {
      loadErr_ = loaded.error();
    }
  });
  if (!source_) return std::unexpected(loadErr_);
  return source_;
}

std::expected<ca::MonitorCollectResult, errors::Error> LiveMonitorCollector::CollectMonitorTarget(
    const ctx::Context& context, const ca::MonitorTarget& target, const std::string& dir, ca::MonitorTime now) {
  std::error_code ec;
  const std::string requests = monitorJoinPath(dir, "mcp-requests");
  // Creates `dir` along the way, since the request folder lies inside it; the replies are written
  // there later.
  std::filesystem::create_directories(requests, ec);
  // The mode is set explicitly because a new directory takes its mode from the umask and an
  // existing one keeps what it had.
  if (ec || ::chmod(requests.c_str(), 0700) != 0) {
    // errno is read at once, before the formatting below can change it. It applies only when chmod
    // failed; otherwise the code comes from `ec`.
    const int err = ec ? ec.value() : errno;
    return std::unexpected(
        errors::WithErrno(fmt::format("create monitor request directory {}: {}", requests, std::strerror(err)), err));
  }
  auto source = loadCatalog(context);
  if (!source) return std::unexpected(source.error());
  auto candidates = ca::MonitorShopProductDateCandidates(now);
  if (!candidates) return std::unexpected(errors::Wrapf("resolve monitor shop-product date candidates", candidates.error()));
  // Any type other than product is collected as a store.
  if (target.Type != ca::kMonitorTargetProduct) return collectStore(context, **source, target, dir, now, *candidates);

  const ResponseCheck check = productCheck(target);
  // Goes to the next date only when a good reply does not contain the product. A failed request
  // ends the search at once, so a network problem is not reported as a product without data.
  for (const std::string& date : *candidates) {
    Json params = productParams(target, date);
    auto r = invokeOne(context, **source, kShopProductTool, params, check);
    if (!r.raw) return std::unexpected(r.err);
    auto found = ca::ShopProductResponseContainsProductID(*r.raw, target.ProductID);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    // Built before the files are written, so a reply that gives no snapshot leaves none behind.
    // The first candidate is the target date and `date` the day the product was found on.
    auto built = ca::BuildProductMonitorSnapshot(target, now, *r.raw, "", candidates->front(), date);
    if (!built) return std::unexpected(built.error());
    if (auto ok = writeMonitorShopProductInvocationFiles(context, dir, "product", params, *r.raw); !ok) {
      return std::unexpected(ok.error());
    }
    return ca::MonitorCollectResult{std::make_shared<ca::MonitorSnapshot>(std::move(*built))};
  }
  return std::unexpected(errors::New(fmt::format("shop_product returned no target product data from {} through {}",
                                                 candidates->front(), candidates->back())));
}

std::expected<ca::MonitorHistoryCollectResult, errors::Error> LiveMonitorCollector::CollectMonitorHistory(
    const ctx::Context& context, const ca::MonitorTarget& target, const std::string& dir,
    const std::vector<ca::MonitorHistoryDate>& dates) {
  if (dates.empty()) return std::unexpected(errors::New("monitor history recollection has no candidate dates"));
  ca::MonitorHistoryCollectResult result;
  result.Entries.resize(dates.size());
  // Dates and capture times are filled in before any request, so an entry that fails still tells
  // which day it stands for.
  for (std::size_t i = 0; i < dates.size(); ++i) {
    result.Entries[i].DataDate = dates[i].DataDate;
    result.Entries[i].CapturedAt = dates[i].CapturedAt;
  }
  auto source = loadCatalog(context);
  if (!source) return std::unexpected(source.error());
  if (target.Type != ca::kMonitorTargetProduct) {
    return collectStoreHistory(context, **source, target, dir, dates, std::move(result));
  }
  std::vector<Json> params;
  std::vector<ResponseCheck> checks;
  for (const auto& d : dates) {
    params.push_back(productParams(target, d.DataDate));
    checks.push_back(productCheck(target));
  }
  // All dates go out as one batch with a single attempt each, and reply i belongs to date i.
  auto replies = invokeResolvedAttempts(context, **source, kShopProductTool, params, checks, kHistoryAttempts);
  for (std::size_t i = 0; i < dates.size(); ++i) {
    auto& entry = result.Entries[i];
    if (!replies[i].raw) {
      // The failure stays with its date and the loop goes on.
      entry.Error = replies[i].err.Text();
      continue;
    }
    // Each date has its own folder, which keeps the pairs, all named "product", apart. Here the
    // files are written before the build, so a reply that gives no snapshot can still be looked
    // up.
    if (auto ok = writeMonitorShopProductInvocationFiles(context, monitorJoinPath(dir, dates[i].DataDate), "product",
                                                         params[i], *replies[i].raw);
        !ok) {
      return std::unexpected(ok.error());
    }
    auto built = ca::BuildProductMonitorSnapshot(target, dates[i].CapturedAt, *replies[i].raw, "", "",
                                                 dates[i].DataDate);
    if (!built) {
      entry.Error = built.error().Text();
      continue;
    }
    entry.Snapshot = std::make_shared<ca::MonitorSnapshot>(std::move(*built));
    entry.Status = "recovered";
  }
  return result;
}

std::unique_ptr<LiveMonitorCollector> newCompetitorMonitorCollector(const WorkflowGroupInputs& inputs) {
  // Nothing is loaded yet; the catalog is resolved on first use. The lambda copies `inputs`, but
  // what they merely point to must live as long as the collector.
  return std::make_unique<LiveMonitorCollector>(
      [inputs](const ctx::Context& context) { return loadMonitorCommandCatalog(context, inputs); });
}

std::expected<nlohmann::json, errors::Error> fetchCompetitorAnalysisExactProductSnapshotWithCollector(
    const ctx::Context& context, LiveMonitorCollector& collector, const ca::MonitorTarget& target,
    ca::MonitorTime now) {
  // Shares the collector's one catalog load, so calls made through the same collector do not load
  // it again.
  auto source = collector.loadCatalog(context);
  if (!source) return std::unexpected(source.error());
  // Asks for this one date and does not walk back to earlier ones as CollectMonitorTarget does. No
  // request or reply file is written either.
  auto date = ca::FrozenShopProductDate(now);
  if (!date) return std::unexpected(errors::Wrapf("resolve frozen T-2 shop-product date", date.error()));
  Json params = productParams(target, *date);
  auto r = invokeOne(context, **source, kShopProductTool, params, productCheck(target));
  if (!r.raw) return std::unexpected(r.err);
  // Target date and product date are the same day here, as no other date is tried.
  return ca::BuildProductMonitorSnapshot(target, now, *r.raw, "", *date, *date);
}

std::expected<nlohmann::json, errors::Error> fetchCompetitorAnalysisExactProductSnapshot(
    const ctx::Context& context, const WorkflowGroupInputs& inputs, const ca::MonitorTarget& target) {
  // The collector lives for this call only, so each call loads the catalog anew. To look up
  // several products, make one collector and use the function above.
  auto collector = newCompetitorMonitorCollector(inputs);
  return fetchCompetitorAnalysisExactProductSnapshotWithCollector(context, *collector, target,
                                                                  std::chrono::system_clock::now());
}

}  // namespace sellbox::app::competitor
