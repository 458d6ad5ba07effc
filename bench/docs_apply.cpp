// docs apply of one set_cell on a generated workbook against libzip's plain
// rewrite of the same entries (read every entry, write each again with
// Deflate into a new archive in memory), in one run. The ratio is the cost
// of the edit itself: the worksheet's text edits and the dimension update.
//
//   docs_apply_bench [rows] [rounds]
//
// Rounds alternate between the two sides. Prints one line per side and the
// ratio of the medians.
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "docs/docs.hpp"
#include "docs/test_support.hpp"
#include "strutil/sha256.hpp"

namespace {

using sellbox::docs::testing::benchWorkbook;
using Clock = std::chrono::steady_clock;
using sellbox::bench::median;
using sellbox::bench::millis;

std::size_t benchPlainRewrite(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* in = zip_open_from_source(src, ZIP_RDONLY, &error);
  std::vector<std::pair<std::string, std::string>> entries;
  const zip_int64_t count = zip_get_num_entries(in, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_file_t* f = zip_fopen_index(in, static_cast<zip_uint64_t>(i), 0);
    std::string part;
    char buf[1 << 16];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) part.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    entries.emplace_back(zip_get_name(in, static_cast<zip_uint64_t>(i), 0), std::move(part));
  }
  zip_discard(in);
  zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(sink);
  zip_t* out = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    const zip_int64_t idx = zip_file_add(out, name.c_str(), zip_source_buffer(out, data.data(), data.size(), 0), 0);
    zip_set_file_compression(out, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  zip_close(out);
  std::string written;
  zip_source_open(sink);
  char buf[1 << 16];
  zip_int64_t n;
  while ((n = zip_source_read(sink, buf, sizeof buf)) > 0) written.append(buf, static_cast<std::size_t>(n));
  zip_source_close(sink);
  zip_source_free(sink);
  return written.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string book = benchWorkbook(rows);
  sellbox::docs::ApplyPlan plan;
  plan.Version = "docs-plan/v1";
  plan.SourceSHA256 = sellbox::strutil::SHA256Hex(book);
  sellbox::docs::ApplyOperation op;
  op.Op = "set_cell";
  op.Cell = "B" + std::to_string(rows / 2);
  op.Value = "12345";
  // A plan's reader notes the keys it was given; one built here names them.
  op.Given = {"op", "cell", "value"};
  plan.Operations = {op};
  std::vector<double> engine, plain;
  std::size_t engineBytes = 0, plainBytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    const auto applied = sellbox::docs::Apply("bench.xlsx", book, plan, "out.xlsx");
    auto t1 = Clock::now();
    plainBytes = benchPlainRewrite(book);
    auto t2 = Clock::now();
    if (!applied) {
      std::fprintf(stderr, "apply failed: %s\n", applied.error().Message.c_str());
      return 1;
    }
    engineBytes = applied->Bytes.size();
    engine.push_back(millis(t1 - t0));
    plain.push_back(millis(t2 - t1));
  }
  const double e = median(engine), p = median(plain);
  std::printf("workbook: %d rows, %zu bytes zipped; outputs %zu (apply) and %zu (plain) bytes\n", rows, book.size(),
              engineBytes, plainBytes);
  std::printf("docs apply set_cell (median of %d): %.1f ms\n", rounds, e);
  std::printf("libzip plain rewrite (median of %d): %.1f ms\n", rounds, p);
  std::printf("ratio: %.2fx\n", e / p);
  return 0;
}
