// Test-only writer of competitor-analysis runs for the end-to-end tests of
// the orchestrator commands: stages that the marketplace fetches and the
// browser would produce are written here with the engine's own writers.
// Reads one JSON request on stdin:
//   {"run_dir": D, "plan": {...workflow_plan.json...}, "request": "...",
//    "steps": ["snapshot", "selection_slot", "templates", "fill_notes", "report_files", "delivery_receipt"],
//    "note": "text of every analysis slot",
//    "stores": ["domain", ...], "stores_failed": false,
//    "files": {"relative/name": "content"}}
// and prints {"ok": true, ...paths} or {"ok": false, "error": "..."}.
// With "stores" the snapshot holds those stores, in place of the plan's
// count of stores that the facts alone describe: each one whose pages were
// collected, or with "stores_failed" one whose pages failed and of which
// nothing was obtained.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/report/report_fragments.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/delivery_receipt.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/state/workflow_state_init.hpp"
#include "ctx/context.hpp"

namespace ca = sellbox::competitoranalysis;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Gives each store the same fixed facts apart from its name and domain, so the report text made
// from them is predictable.
ca::ReportStoreFacts probeStore(const std::string& name, const std::string& domain) {
  ca::ReportStoreFacts s;
  s.Role = "competitor";
  s.SupplierName = name;
  s.Domain = domain;
  s.StoreURL = "https://" + domain + "/";
  s.MainProducts = "耳机";
  s.SelectionReason = "订单指数第 1";
  s.HomepageQuality = "完整";
  s.Homepage.FloorCount = 3;
  s.Homepage.TrustLayers = {"工厂认证"};
  return s;
}

// Describes the same run twice, as report facts and as an analysis result, and hands both to the
// engine's artifact writer. The facts reach it through the hooks at the end, so a change to the
// stores here has to be made in both descriptions.
std::expected<void, sellbox::errors::Error> publishSnapshot(const std::string& dir, const ca::WorkflowPlan& plan,
                                                            const std::vector<std::string>& named, bool failed) {
  const bool product = plan.Mode == "product";
  // Generated stores are used only when the mode is not product and no store is named: a count of
  // 3 gives 3 stores, but 0 as soon as one domain is listed.
  const int stores = product || !named.empty() ? 0 : static_cast<int>(plan.Parameters.Count);
  ca::ReportFacts facts;
  facts.SchemaVersion = std::string(ca::kReportFactsSchema);
  for (const std::string& domain : named) {
    if (!failed) {
      facts.Stores.push_back(probeStore(domain, domain));
      continue;
    }
    ca::ReportStoreFacts s;  // named, nothing of it known
    s.Role = "competitor";
    s.SupplierName = s.Domain = domain;
    s.StoreURL = "https://" + domain + "/";
    facts.Stores.push_back(std::move(s));
  }
  // Counts from 1, as the number is part of the name and the domain: the first store is 竞店1 at
  // s1.en.veltrix.com.
  for (int i = 1; i <= stores; ++i) {
    // Appended piece by piece: "literal" + a temporary trips a false
    // -Wrestrict of g++ 12.
    const std::string n = std::to_string(i);
    std::string name = "竞店", domain = "s";
    name += n;
    domain.append(n).append(".en.veltrix.com");
    facts.Stores.push_back(probeStore(name, domain));
  }
  // Each key is also the file name of its fragment, so "top_products" ends up in
  // report_fragments/top_products.md.
  const std::map<std::string, std::string> fragments = {
      {"follow_up", "## 后续可选分析\n\n- 是否开启监控？\n"},
      {"key_metrics_raw", "| 店铺 | 指数 |\n|---|---|\n| 甲 | 1 |\n"},
      {"key_metrics_derived", "| 店铺 | 趋势 |\n|---|---|\n| 甲 | 升 |\n"},
      {"customer_profile", "| 画像 |\n|---|\n| 美国 |\n"},
      {"product_richness", "| 品类 |\n|---|\n| 耳机 |\n"},
      {"top_products", "| 商品 |\n|---|\n| T1 |\n"}};
  ca::AnalysisResult r;
  r.Metadata.Mode = product ? "product" : "benchmark";
  r.Metadata.CreatedAt = "2026-12-17T00:00:00Z";
  r.Coverage.Status = "complete";
  // These are the counts without named stores: 1 for a product run, otherwise the number of
  // generated stores, with nothing failed.
  r.Coverage.Required = r.Coverage.Attempted = r.Coverage.Complete = product ? 1 : stores;
  // Named stores replace the counts above. Two failed ones give Required 2, Attempted 2, Complete
  // 0 and Failed 2; two collected ones give Complete 2 and Failed 0.
  if (!named.empty()) {
    r.Coverage.Required = r.Coverage.Attempted = static_cast<int>(named.size());
    r.Coverage.Complete = failed ? 0 : r.Coverage.Required;
    r.Coverage.Failed = failed ? r.Coverage.Required : 0;
    if (failed) r.Coverage.Status = "failed";
  }
  // Only named stores get an entry in the result itself; generated ones appear in the facts and
  // the coverage counts.
  for (const std::string& domain : named) {
    ca::StoreBenchmark store;
    store.Candidate.SupplierName = domain;
    store.Candidate.StoreURL = "https://" + domain + "/";
    // A run started with its stores named collects those.
    if (!plan.Parameters.CompetitorURLs.empty()) store.Candidate.Source = "explicit_url";
    store.Status.StoreURL = store.Candidate.StoreURL;
    store.Status.Status = failed ? "failed" : "ok";
    if (failed) store.Status.Errors = {"page load failed"};
    r.Stores.push_back(std::move(store));
  }
  // The single product matches the coverage of 1 set above for this mode.
  if (product) {
    ca::Product item;
    item.ProductURL = plan.Parameters.ProductURL;
    item.Title = "TWS 耳机";
    r.Products.push_back(item);
  }
  ca::ArtifactReportHooks h;
  // Ignores the analysis result it is given and returns the facts built above. They are captured
  // by value, like the fragments below, so the hooks do not depend on this function's locals.
  h.buildReportFacts = [facts](const ca::AnalysisResult&) -> std::expected<ca::AnyValue, sellbox::errors::Error> {
    return ca::reportFactsValue(facts);
  };
  // Names the fragments under the directory passed in, while the next hook writes them under the
  // staging directory. The relative part must stay the same in both, or the paths would not match
  // the files.
  h.fragmentPaths = [fragments](const std::string& d, const ca::AnyValue&) {
    std::map<std::string, std::string> out;
    for (const auto& [id, text] : fragments) out[id] = d + "/report_fragments/" + id + ".md";
    return out;
  };
  h.writeFragments = [fragments](const sellbox::ctx::Context& c, const std::string& staging,
                                 const ca::AnalysisResult&) -> std::expected<void, sellbox::errors::Error> {
    // Stops at the first write that fails and passes its error on to the artifact writer.
    for (const auto& [id, text] : fragments) {
      if (auto w = ca::writeFileAtomicContext(c, staging + "/report_fragments/" + id + ".md", text, 0600); !w) return w;
    }
    return {};
  };
  h.fragmentDescriptors = [](const std::string& d, const std::map<std::string, std::string>& map,
                             const std::vector<ca::ArtifactManifestFile>& files) {
    // Copies path, size and hash into the entry type that reportFragmentDescriptors takes.
    std::vector<ca::ReportFragmentManifestEntry> manifest;
    for (const ca::ArtifactManifestFile& f : files) manifest.push_back({f.Path, f.Size, f.SHA256});
    return ca::reportFragmentDescriptors(d, map, manifest);
  };
  // The result is moved in and must not be used after this call. Of what comes back, only success
  // or the error is kept.
  auto published = ca::WriteArtifactsContext(sellbox::ctx::Context(), dir, std::move(r), h);
  if (!published) return std::unexpected(published.error());
  return {};
}

json fail(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// Prepares the run directory, then writes the extra files, then runs the steps in the order given.
// The first failure ends the request and leaves on disk what earlier steps wrote. Missing required
// keys throw, and main turns that into a failed answer.
json handle(const json& req) {
  const auto context = sellbox::ctx::Context::Background();
  const std::string dir = req.at("run_dir").get<std::string>();
  // The round trip through text turns the plan into the ordered JSON type the decoder is given.
  // The request was parsed into the sorted type, so the keys arrive in alphabetical order.
  auto plan = ca::DecodeWorkflowPlan(nlohmann::ordered_json::parse(req.at("plan").dump()));
  if (!plan) return fail("plan: " + plan.error().Text());
  json out = {{"ok", true}};
  // The state file marks a run that was already set up. A later request for the same directory
  // skips this and only adds its files and steps.
  if (!fs::exists(fs::path(dir) / ca::kWorkflowStateFile)) {
    // Without a scope in the request, the scope holds just the plan's mode.
    const json scope = req.value("scope", json{{"mode", plan->Mode}});
    const json category = {{"categoryDesc", plan->CategoryDescription}};
    auto made = ca::InitializeCompetitorWorkflowRunContext(context, dir, req.value("request", "分析竞品"), scope,
                                                           &category, nullptr, *plan);
    if (!made) return fail("init: " + made.error().Text());
  }
  // Written after the run is initialized and before the steps, so a test can replace a file of the
  // run and have the steps meet its version.
  if (req.contains("files")) {
    for (const auto& [name, content] : req["files"].items()) {
      const fs::path path = fs::path(dir) / name;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content.get<std::string>();
    }
  }
  for (const auto& step : req.value("steps", json::array())) {
    const std::string name = step.get<std::string>();
    if (name == "snapshot") {
      // Without "stores" the list is empty, which makes publishSnapshot fall back on the plan's
      // count.
      const auto named = req.value("stores", std::vector<std::string>{});
      if (auto p = publishSnapshot(dir, *plan, named, req.value("stores_failed", false)); !p) {
        return fail("snapshot: " + p.error().Text());
      }
    } else if (name == "selection_slot") {
      auto slot = ca::EnsureAgentSupplierSelectionInputContext(context, dir, *plan);
      if (!slot) return fail("slot: " + slot.error().Text());
      out["selection_input"] = *slot;
    } else if (name == "templates") {
      auto paths = ca::WriteCompetitorWorkflowAnalysisTemplatesContext(context, dir, *plan);
      if (!paths) return fail("templates: " + paths.error().Text());
      out["analysis_input"] = paths->input;
      out["analysis_notes"] = paths->notes;
    } else if (name == "fill_notes") {
      // Every slot of the notes gets the request's "note" text.
      const std::string path = (fs::path(dir) / ca::kWorkflowInternalDir / ca::kAnalysisNotesFile).string();
      // The notes must exist already, from the "templates" step or from "files". A missing file
      // reads as empty text, so the first required slot is reported as lacking.
      std::ifstream in(path, std::ios::binary);
      std::string notes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const std::string& id : ca::RequiredCompetitorWorkflowAnalysisSlots(*plan)) {
        const std::string start = "<!-- workflow-slot:" + id + ":start -->";
        const std::size_t from = notes.find(start);
        const std::size_t to = notes.find("<!-- workflow-slot:" + id + ":end -->");
        if (from == std::string::npos || to == std::string::npos) return fail("notes lack slot " + id);
        // Replaces only the text between the markers and keeps the markers, so the step can be
        // repeated. With the start marker at 100, 40 characters long, and the end marker at 150,
        // it replaces the 10 characters from 140 on.
        notes.replace(from + start.size(), to - from - start.size(),
                      "\n" + req.value("note", std::string("解读")) + "\n");
      }
      // Written once, after all slots were found, so a missing slot leaves the file as it was.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << notes;
    } else if (name == "report_files") {
      // Placeholders named after the plan's report stem; each holds only "report" and its
      // extension, such as "report.md", and is not a real document of that format.
      for (const char* ext : {".md", ".html", ".xlsx"}) {
        std::ofstream(fs::path(dir) / (plan->ReportStem + ext), std::ios::binary) << "report" << ext;
      }
    } else if (name == "delivery_receipt") {
      // The statuses are fixed, so the receipt is requested as complete and passed whatever the
      // earlier steps did.
      auto receipt = ca::WriteCompetitorWorkflowDeliveryReceiptContext(context, dir, *plan, "complete", "pass", {});
      if (!receipt) return fail("receipt: " + receipt.error().Text());
      out["delivery_receipt"] = *receipt;
    } else {
      return fail("unknown step " + name);
    }
  }
  return out;
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // With exceptions turned off, bad input gives a discarded value, which is answered in JSON and
  // with status 2, apart from the 1 of a request that failed.
  json req = json::parse(input, nullptr, false);
  if (req.is_discarded()) {
    std::cout << fail("request is not JSON").dump() << "\n";
    return 2;
  }
  json out;
  // Missing keys, wrong types and file system errors throw inside handle; caught here, they still
  // give the caller a JSON answer.
  try {
    out = handle(req);
  } catch (const std::exception& e) {
    out = fail(e.what());
  }
  std::cout << out.dump() << "\n";
  // The exit status follows the "ok" of the printed answer, so a test may check either.
  return out.value("ok", false) ? 0 : 1;
}
