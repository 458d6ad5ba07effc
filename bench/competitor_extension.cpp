// An extension run inheriting 256 MiB of its parent's evidence (a shop-product
// status file naming eight 32 MiB raw files, plus the supplier results)
// against cp of the same files into a fresh directory followed by sha256sum
// of the sources and the copies, in the same run.
//
//   competitor_extension_bench [rounds]
//
// Sides alternate which goes first round by round; each figure is the median
// of its rounds. Prints one JSON object.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/extension_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"

namespace {

namespace ca = sellbox::competitoranalysis;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using sellbox::bench::check;
using sellbox::bench::median;

const sellbox::ctx::Context kExtensionContext;

ca::WorkflowPlan extensionPlan(const char* id) {
  ca::WorkflowPlan plan = ca::test::dataSummaryPlan();
  plan.RunID = id;
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  ca::test::RunFixture parent(extensionPlan("ca_20260102T030405_00000000000000aa"));

  // The parent is delivered and holds the evidence.
  ca::WorkflowStateLoad load = ca::LoadCompetitorWorkflowStateContext(kExtensionContext, parent.out());
  check(!load.Err, "load parent state");
  load.State.Stage = load.State.Status = "delivered";
  check(ca::writeJSONAtomicContext(kExtensionContext, load.State.StateFile, ca::WorkflowStateJSON(load.State))
            .has_value(),
        "deliver parent");
  std::vector<std::string> files = {"supplier_selection_results.json", "shop/shop_product_status.json"};
  json raws = json::array();
  std::string block(32u << 20, '\0');
  for (int f = 0; f < 8; ++f) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((i + f) * 2654435761u) >> 24);
    const std::string name = "raw/r" + std::to_string(f) + ".json";
    parent.write("shop/" + name, block);
    raws.push_back(name);
    files.push_back("shop/" + name);
  }
  parent.write("supplier_selection_results.json", "{\"accepted_count\":8}\n");
  parent.write("shop/shop_product_status.json",
               json{{"requests", json::array({{{"status", "success_with_data"}, {"raw_files", raws}}})}}.dump(2));
  const std::map<std::string, std::string> artifacts = {
      {"supplier_selection_results", parent.path("supplier_selection_results.json")},
      {"shop_product_status", parent.path("shop/shop_product_status.json")}};

  const fs::path copies = fs::path(parent.out()).parent_path() / (fs::path(parent.out()).filename().string() + "-cp");
  std::string sources, copied;
  for (const auto& f : files) {
    sources += " '" + parent.path(f) + "'";
    copied += " '" + (copies / fs::path(f).filename()).string() + "'";
  }
  const std::string command = "mkdir -p '" + copies.string() + "' && cp" + sources + " '" + copies.string() +
                              "' && sha256sum" + sources + copied + " > /dev/null";

  std::vector<double> ours, tool;
  const auto extendOnce = [&] {
    ca::test::RunFixture child(extensionPlan("ca_20260102T030405_00000000000000bb"));
    ours.push_back(sellbox::bench::medianMillis(1, [&] {
      auto written = ca::WriteCompetitorWorkflowExtensionReceiptContext(kExtensionContext, child.out(), parent.out(),
                                                                        artifacts, child.plan(), parent.plan());
      if (!written) std::fprintf(stderr, "%s\n", written.error().Text().c_str());
      check(written.has_value(), "extension");
    }));
  };
  const auto toolOnce = [&] {
    fs::remove_all(copies);
    tool.push_back(sellbox::bench::medianMillis(1, [&] { check(std::system(command.c_str()) == 0, "cp"); }));
    fs::remove_all(copies);
  };
  extendOnce();  // warms the page cache for both sides
  ours.clear();
  sellbox::bench::alternate(rounds, extendOnce, toolOnce);
  const double o = median(ours) / 1000, t = median(tool) / 1000;
  json out;
  out["rounds"] = rounds;
  out["inherited_mib"] = 256;
  out["extension_seconds"] = o;
  out["cp_sha256sum_seconds"] = t;
  out["ratio"] = o / t;
  out["aim_ratio_at_most"] = 1.5;
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
