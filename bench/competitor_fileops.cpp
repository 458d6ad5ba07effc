// The competitor file operations against their baselines, in one run:
// writeFileAtomicContext of 64 MiB (64 KiB slices, a cancellation check
// before each, then the same temporary-fsync-rename) against
// pathutils::WriteFileAtomic of the same bytes, and fileSHA256Context of a
// 256 MiB file against the system's sha256sum on it.
//
//   competitor_fileops_bench [directory] [rounds]
//
// Sides alternate round by round, each going first in every other round,
// so that drift of the device hits both alike; each figure is the median of its rounds. Prints one JSON object.
#include "competitoranalysis/shared/fileops.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "pathutils/pathutils.hpp"

namespace {

using sellbox::bench::check;
using sellbox::bench::median;
using sellbox::bench::secondsOf;

}  // namespace

int main(int argc, char** argv) {
  namespace ca = sellbox::competitoranalysis;
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "competitor-fileops-bench";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::filesystem::create_directories(dir);
  const sellbox::ctx::Context context;

  std::string data(64u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 24);
  const std::string ours = (dir / "ours.bin").string(), plain = (dir / "plain.bin").string();
  std::vector<double> writeOurs, writePlain;
  auto writeOnce = [&] {
    writeOurs.push_back(secondsOf([&] {
      check(ca::writeFileAtomicContext(context, ours, data, 0600).has_value(), "write");
    }));
  };
  auto plainOnce = [&] {
    writePlain.push_back(secondsOf([&] {
      check(sellbox::pathutils::WriteFileAtomic(plain, data).has_value(), "plain write");
    }));
  };
  sellbox::bench::alternate(rounds, writeOnce, plainOnce);

  const std::string big = (dir / "hash.bin").string();
  {
    std::string quarter = data + data;
    check(sellbox::pathutils::WriteFileAtomic(big, quarter + quarter).has_value(), "hash input");
  }
  std::string digest;
  std::vector<double> hashOurs, hashTool;
  const std::string command = "sha256sum '" + big + "' > /dev/null";
  for (int r = 0; r < rounds; ++r) {
    hashOurs.push_back(secondsOf([&] {
      auto h = ca::fileSHA256Context(context, big);
      check(h.has_value(), "hash");
      digest = *h;
    }));
    hashTool.push_back(secondsOf([&] { check(std::system(command.c_str()) == 0, "sha256sum"); }));
  }
  std::filesystem::remove_all(dir);

  const double wo = median(writeOurs), wp = median(writePlain);
  const double ho = median(hashOurs), ht = median(hashTool);
  nlohmann::ordered_json out;
  out["rounds"] = rounds;
  out["write_64mib_seconds"] = {{"writeFileAtomicContext", wo}, {"pathutils_WriteFileAtomic", wp}, {"ratio", wo / wp}};
  out["sha256_256mib_seconds"] = {{"fileSHA256Context", ho}, {"sha256sum", ht}, {"ratio", ho / ht}};
  out["aims"] = {{"write_ratio_at_most", 1.1}, {"hash_ratio_at_most", 1.2}};
  out["digest"] = digest;
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
