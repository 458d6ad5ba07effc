// Durable object writes against a hand-written write-fsync-rename loop of the
// same bytes, in one run. Both sides give the same guarantee (temporary file
// beside the target, file flushed, renamed over it, directory flushed), so
// the ratio is the cost of the store's confinement and bookkeeping.
//
//   durable_write_bench [directory] [writes] [bytes]
//
// Rounds alternate between the two sides so that drift of the device hits
// both alike. Prints one line per side and the ratio.
#include "objectstore/durable_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace dr = sellbox::objectstore;
using Clock = std::chrono::steady_clock;

bool benchPlainWrite(int dirfd, const std::string& name, const std::string& bytes, bool syncDir) {
  std::string tmp = "." + name + ".tmp";
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) == 0;
  if (ok && syncDir) ok = ::fsync(dirfd) == 0;
  return ok;
}

double benchMicros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  int writes = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::size_t size = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 4096;
  constexpr int kRounds = 20;
  int perRound = std::max(1, writes / kRounds);

  std::string base = std::filesystem::canonical(dir).string() + "/durable-bench-" + std::to_string(::getpid());
  auto root = dr::openRuntimeStorageDurableObjectRoot(base + "/store");
  if (!root) {
    std::fprintf(stderr, "open store: %s\n", root.error().Text().c_str());
    return 1;
  }
  std::filesystem::create_directories(base + "/plain/objects/message/d/a");
  int plainDir = ::open((base + "/plain/objects/message/d/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string bytes(size, 'x');
  // Warm both paths (directory creation, page cache) before timing.
  (void)(*root)->writeAtomic("objects/message/d/a/k0.json", bytes);
  (void)benchPlainWrite(plainDir, "k0.json", bytes, true);

  Clock::duration durable{}, plain{}, plainNoDirSync{};
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      std::string name = "k" + std::to_string(i % 16) + ".json";
      if (auto err = (*root)->writeAtomic("objects/message/d/a/" + name, bytes)) {
        std::fprintf(stderr, "durable write: %s\n", err.Text().c_str());
        return 1;
      }
    }
    auto t1 = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      if (!benchPlainWrite(plainDir, "k" + std::to_string(i % 16) + ".json", bytes, true)) {
        std::perror("plain write");
        return 1;
      }
    }
    auto t2 = Clock::now();
    for (int i = 0; i < perRound; ++i) {
      if (!benchPlainWrite(plainDir, "k" + std::to_string(i % 16) + ".json", bytes, false)) {
        std::perror("plain write");
        return 1;
      }
    }
    auto t3 = Clock::now();
    durable += t1 - t0;
    plain += t2 - t1;
    plainNoDirSync += t3 - t2;
  }
  ::close(plainDir);
  (void)(*root)->close();
  std::filesystem::remove_all(base);

  double n = static_cast<double>(perRound) * kRounds;
  std::printf("durable object write        %9.1f us/write\n", benchMicros(durable) / n);
  std::printf("plain write+fsync+rename+dirsync %4.1f us/write\n", benchMicros(plain) / n);
  std::printf("plain write+fsync+rename    %9.1f us/write (no directory flush, for reference)\n",
              benchMicros(plainNoDirSync) / n);
  std::printf("ratio durable/plain         %9.2fx  (%d writes of %zu bytes in %s)\n",
              benchMicros(durable) / benchMicros(plain), static_cast<int>(n), size, dir.c_str());
  return 0;
}
