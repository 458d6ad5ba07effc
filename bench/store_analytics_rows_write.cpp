// The canonical rows writer of a store-analytics bundle on one rows file of
// just under the 64 MiB per-dataset limit, against a hand-written
// write-fsync-rename of the same bytes. The writer encodes the rows
// (sorted keys, exact numbers, secrets redacted) and checks the limits
// before its atomic write; the plain side only writes bytes it was handed,
// so the ratio is the whole cost of turning rows into a bundle file.
//
//   store_analytics_rows_write_bench [directory] [rounds]
//
// Sides alternate round by round so that drift of the device hits both
// alike. Peak memory is the process's resident high-water mark during each
// side (reset before it through /proc/self/clear_refs), less the resident
// size before it: what the side needs beyond the rows it was given. Prints
// one JSON object.
#include "bench_support.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/bundle/bundle.hpp"
#include "strutil/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace sa = sellbox::storeengine;
using SabenchClock = std::chrono::steady_clock;
using sellbox::bench::median;
using sellbox::bench::millis;
using SabenchValue = sellbox::jsonstrict::Value;

constexpr std::int64_t kSabenchRows = 90'000;
// Room left under the limit for the array brackets and rounding.
constexpr std::int64_t kSabenchSlack = 64 * 1024;

bool sabenchPlainWrite(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string tmp = dir + "/." + name + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
  if (ok) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
  }
  return ok;
}

// kB from /proc/self/status ("VmHWM", "VmRSS").
long sabenchStatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

void sabenchResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

SabenchValue sabenchRow(std::int64_t n, const std::string& padding) {
  char date[16];
  std::snprintf(date, sizeof date, "2026-%02d-%02d", static_cast<int>(n / 28 % 12 + 1), static_cast<int>(n % 28 + 1));
  char product[16];
  std::snprintf(product, sizeof product, "P%09lld", static_cast<long long>(n));
  SabenchValue row = SabenchValue::object();
  row["metric_date"] = date;
  row["product_id"] = product;
  row["product_name"] = "Product " + std::to_string(n);
  row["uv"] = n % 977;
  row["pv"] = n % 3001;
  row["conversion_rate"] = 0.0125;
  row["is_main"] = n % 2 == 0;
  row["raw_json"] = padding;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const std::string dir =
      std::filesystem::canonical(base).string() + "/sa-rows-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/writer");
  std::filesystem::create_directories(dir + "/plain");

  // Pad the rows so that the whole file lands just under the limit: size
  // them once, then spread the difference over the rows.
  const std::int64_t goal = sa::kLocalStoreAnalyticsBundleMaxBytes - kSabenchSlack;
  std::int64_t pad = 256;
  std::vector<SabenchValue> rows;
  std::string bytes;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string padding(static_cast<std::size_t>(pad), 'x');
    rows.clear();
    rows.reserve(kSabenchRows);
    for (std::int64_t n = 0; n < kSabenchRows; ++n) rows.push_back(sabenchRow(n, padding));
    SabenchValue list = SabenchValue::array();
    for (const auto& r : rows) list.push_back(r);
    auto encoded = sa::encodeLocalStoreAnalyticsJSON(list);
    if (!encoded) {
      std::fprintf(stderr, "encode: %s\n", encoded.error().Text().c_str());
      return 1;
    }
    bytes = std::move(*encoded);
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (size <= sa::kLocalStoreAnalyticsBundleMaxBytes && size >= goal - kSabenchSlack) break;
    pad = std::max<std::int64_t>(1, pad + (goal - size) / kSabenchRows);
  }
  if (static_cast<std::int64_t>(bytes.size()) > sa::kLocalStoreAnalyticsBundleMaxBytes) {
    std::fprintf(stderr, "rows file of %zu bytes is over the limit\n", bytes.size());
    return 1;
  }
  // The writer's reference must name these very bytes, not only their count.
  const std::string bytesSHA256 = sellbox::strutil::SHA256Hex(bytes);
  const long rowsResidentKB = sabenchStatusKB("VmRSS");

  const std::string writerPath = dir + "/writer/store_overview.rows.json";
  std::vector<double> writerMs, plainMs;
  long writerPeakKB = 0, plainPeakKB = 0;
  bool same = true;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms both paths
    const long rssWriter = sabenchStatusKB("VmRSS");
    sabenchResetPeak();
    const auto w0 = SabenchClock::now();
    auto ref = sa::writeLocalStoreAnalyticsCanonicalRowsWithLimits(writerPath, "store_overview", rows,
                                                                   sa::kLocalStoreAnalyticsBundleMaxRows,
                                                                   sa::kLocalStoreAnalyticsBundleMaxBytes);
    const auto w1 = SabenchClock::now();
    const long writerPeak = sabenchStatusKB("VmHWM") - rssWriter;
    if (!ref) {
      std::fprintf(stderr, "writer: %s\n", ref.error().Text().c_str());
      return 1;
    }
    same = same && ref->Bytes == static_cast<std::int64_t>(bytes.size()) && ref->SHA256 == bytesSHA256;

    const long rssPlain = sabenchStatusKB("VmRSS");
    sabenchResetPeak();
    const auto p0 = SabenchClock::now();
    if (!sabenchPlainWrite(dir + "/plain", "store_overview.rows.json", bytes)) {
      std::perror("plain write");
      return 1;
    }
    const auto p1 = SabenchClock::now();
    const long plainPeak = sabenchStatusKB("VmHWM") - rssPlain;
    if (round == 0) continue;
    writerMs.push_back(millis(w1 - w0));
    plainMs.push_back(millis(p1 - p0));
    writerPeakKB = std::max(writerPeakKB, writerPeak);
    plainPeakKB = std::max(plainPeakKB, plainPeak);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const double writer = median(writerMs);
  const double plain = median(plainMs);
  nlohmann::ordered_json out = {
      {"rows", kSabenchRows},
      {"file_bytes", bytes.size()},
      {"rounds", rounds},
      {"same_bytes", same},
      {"writer_ms_median", writer},
      {"plain_ms_median", plain},
      {"ratio", plain > 0 ? writer / plain : 0.0},
      {"aim_ratio", 3.0},
      {"writer_peak_extra_mib", static_cast<double>(writerPeakKB) / 1024.0},
      {"plain_peak_extra_mib", static_cast<double>(plainPeakKB) / 1024.0},
      {"resident_with_rows_and_bytes_mib", static_cast<double>(rowsResidentKB) / 1024.0},
  };
  std::printf("%s\n", out.dump(2).c_str());
  return same ? 0 : 1;
}
