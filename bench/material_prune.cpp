// The collect stage's pruning of 200 picture links against a loopback CDN
// that answers every probe after 50 ms (10 links refused): with 8 probes
// in flight the ideal is 25 rounds of 50 ms. Prints the median wall time of
// five runs against that ideal; the aim is within 1.5x.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_support.hpp"
#include "execpipeline/material/material_collect.hpp"
#include "transport/loopback_http_server.hpp"

using namespace sellbox;

int main() {
  constexpr int kLinks = 200, kRefused = 10;
  constexpr auto kLatency = std::chrono::milliseconds(50);
  transport::LoopbackHTTPServerOptions options;
  options.host = "127.0.0.1";
  options.port = "0";
  auto server = transport::ListenLoopbackHTTP(options, [&](const transport::LoopbackHTTPRequest& req) {
    std::this_thread::sleep_for(kLatency);
    transport::LoopbackHTTPResponse resp;
    resp.status = req.path.starts_with("/gone") ? 404 : 200;
    return resp;
  });
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::jthread serving([&] { (void)(*server)->Serve(); });

  nlohmann::ordered_json links = nlohmann::ordered_json::array();
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(fmt::format("http://127.0.0.1:{}/{}{}.jpg", (*server)->Port(), i < kRefused ? "gone" : "img", i));
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("sellbox-prune-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string list = (dir / "image_list.json").string();

  bool ok = true;
  const double wall = bench::medianMillis(5, [&] {
    std::ofstream(list) << links.dump();
    execpipeline::FlowState state;
    // The prune warning goes to standard error: keep it off the report.
    const int saved = ::dup(2), null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    auto ran = execpipeline::validateAndPruneRemoteImageList(ctx::Context::Background(), state, list, "image_list.json");
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
    ok = ok && ran && nlohmann::json::parse(std::ifstream(list)).size() == kLinks - kRefused;
  });
  std::filesystem::remove_all(dir);
  (void)(*server)->Shutdown(std::chrono::seconds(1));
  if (!ok) {
    std::printf("pruning failed or kept the wrong links\n");
    return 1;
  }
  const double ideal = (kLinks / 8) * static_cast<double>(kLatency.count());
  std::printf("prune %d links, %d ms latency: %.0f ms (ideal 25 x 50 ms = %.0f ms): %.2fx, aim 1.5x\n", kLinks,
              static_cast<int>(kLatency.count()), wall, ideal, wall / ideal);
  return 0;
}
