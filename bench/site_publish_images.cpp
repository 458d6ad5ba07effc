// The image step of publishing over twenty images whose uploader answers
// after a fixed latency L, against the floor its five workers set: four
// rounds of one upload, 4 x L, where L is measured by a direct call of the
// same uploader in the same run.
//
//   site_publish_images_bench [latency ms] [rounds] [directory]
//
// Every round starts from a freshly built dist directory (images, a page and
// a script that refer to them), since a run deletes the images it uploaded.
// Each figure is the median of its rounds. Prints one JSON object; the ratio
// should stay below 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "sitebuilder/publish.hpp"

namespace {

using sellbox::bench::check;
namespace fs = std::filesystem;
namespace sb = sellbox::sitebuilder;

constexpr int kPublishBenchImages = 20;

void publishBenchWrite(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  check(static_cast<bool>(out), "write fixture");
}

// dist/index.html, dist/assets/app.js and twenty 64 KiB images they name.
void publishBenchProject(const fs::path& project) {
  fs::remove_all(project);
  fs::create_directories(project / "dist" / "assets");
  std::string page = "<html><body>";
  std::string script = "const images=[";
  for (int i = 0; i < kPublishBenchImages; ++i) {
    const std::string name = "photo" + std::to_string(i) + "-a1b2.png";
    publishBenchWrite(project / "dist" / "assets" / name, std::string(64 * 1024, static_cast<char>('a' + i)));
    page += "<img src=\"./assets/" + name + "\">";
    script += "\"/assets/" + name + "\",";
  }
  publishBenchWrite(project / "dist" / "index.html", page + "</body></html>");
  publishBenchWrite(project / "dist" / "assets" / "app.js", script + "];");
}

}  // namespace

int main(int argc, char** argv) {
  const auto latency = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 100);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path dir =
      fs::absolute(argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "site-publish-images-bench");
  const sellbox::ctx::Context context;

  const sb::ImageUploadFunc uploader = [latency](
                                           const sellbox::ctx::Context&, const std::string& name,
                                           std::string_view) -> std::expected<std::string, sellbox::errors::Error> {
    std::this_thread::sleep_for(latency);
    return "https://cdn.example/web-app/" + name;
  };

  const double direct = sellbox::bench::medianMillis(
      rounds, [&] { check(uploader(context, "photo.png", "x").has_value(), "direct call"); });

  double run = 0;
  {
    std::vector<double> ms;
    for (int round = 0; round < rounds; ++round) {
      const fs::path project = dir / ("round-" + std::to_string(round));
      publishBenchProject(project);
      const auto start = std::chrono::steady_clock::now();
      auto uploaded = sb::uploadDistImagesWithUploader(context, project.string(), uploader);
      ms.push_back(sellbox::bench::millis(std::chrono::steady_clock::now() - start));
      check(uploaded.has_value() && *uploaded == kPublishBenchImages, "image step");
    }
    run = sellbox::bench::median(std::move(ms));
  }
  fs::remove_all(dir);

  const double floor = 4 * direct;
  nlohmann::ordered_json out;
  out["images"] = kPublishBenchImages;
  out["workers"] = sb::kMaxImageUploadWorkers;
  out["latency_ms"] = latency.count();
  out["direct_call_ms"] = direct;
  out["floor_4x_ms"] = floor;
  out["run_ms"] = run;
  out["ratio"] = run / floor;
  out["aim"] = 1.5;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
