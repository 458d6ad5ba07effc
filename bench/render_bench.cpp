// Renders one JSON reply file through the render pipeline to stdout, as a
// tool command prints a reply: read, strict decode, RenderWithStats. Phase
// times go to stderr; the format "decode" stops after decoding. Used by render.py; not a test.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "jsonstrict/json.hpp"
#include "output/agentview/agentview.hpp"
#include "output/render.hpp"

namespace {

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM"); -1 when unknown.
double statusMiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

// Heap bytes in use: what the decoded reply itself takes, without the pages
// the allocator keeps after frees.
double heapInUseMiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sellbox;
  using Clock = std::chrono::steady_clock;
  if (argc < 2) {
    std::fprintf(stderr, "usage: render_bench FILE [json|markdown|table|decode]\n");
    return 2;
  }
  const std::string format = argc > 2 ? argv[2] : "json";
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = Clock::now();
  std::string text;
  if (std::FILE* f = std::fopen(argv[1], "rb")) {
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  } else {
    std::perror(argv[1]);
    return 1;
  }
  const auto t1 = Clock::now();
  auto value = jsonstrict::Decode(text);
  if (!value) {
    std::fprintf(stderr, "decode: %s\n", value.error().message.c_str());
    return 1;
  }
  // The reply bytes are gone once decoded (assigning an empty string would
  // keep the buffer).
  std::string().swap(text);
  const auto t2 = Clock::now();
  const double decodePeak = statusMiB("VmHWM");
  const double heldRSS = heapInUseMiB();
  if (format == "decode") {  // the floor: what holding the decoded reply costs
    std::fprintf(stderr, "read %.1f ms, decode %.1f ms, peak %.1f MiB, holding %.1f MiB\n", ms(t0, t1), ms(t1, t2),
                 decodePeak, heldRSS);
    return 0;
  }

  output::agentview::Install();
  output::RenderOptions options;
  options.Format = format == "markdown" ? output::Format::Markdown
                   : format == "table"  ? output::Format::Table
                                        : output::Format::JSON;
  output::RenderStats stats;
  std::ios::sync_with_stdio(false);
  auto rendered = output::RenderWithStats(std::cout, *value, options, stats);
  std::cout.flush();
  const auto t3 = Clock::now();
  if (!rendered) {
    std::fprintf(stderr, "render: %s\n", rendered.error().Text().c_str());
    return 1;
  }
  std::fprintf(stderr,
               "read %.1f ms, decode %.1f ms (peak %.1f MiB, holding %.1f MiB), render %.1f ms (peak so far %.1f MiB), "
               "stdout %lld bytes\n",
               ms(t0, t1), ms(t1, t2), decodePeak, heldRSS, ms(t2, t3), statusMiB("VmHWM"),
               static_cast<long long>(stats.StdoutBytes));
  return 0;
}
