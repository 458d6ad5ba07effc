// The document engine's sheet chunking of a generated workbook against a
// plain libzip read and expat tokenizing of the same two parts (shared
// strings and the worksheet) with empty handlers, in one run. The ratio is
// the cost of the readers' own work: cell resolution, rows, lines, chunks.
//
//   docs_chunk_bench [rows] [rounds] [workbook-path]
//
// Rounds alternate between the two sides. Prints one line per side and the
// ratio of the medians. With a path, the generated workbook is also written
// there, for timing the `docs chunk` command on it.
#include <expat.h>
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

namespace {

using sellbox::docs::testing::benchWorkbook;
using Clock = std::chrono::steady_clock;
using sellbox::bench::median;
using sellbox::bench::millis;

void XMLCALL benchStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL benchEnd(void*, const XML_Char*) {}
void XMLCALL benchText(void*, const XML_Char*, int) {}

std::size_t benchPlain(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  std::size_t total = 0;
  for (const char* name : {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
    zip_file_t* f = zip_fopen(z, name, 0);
    std::string part;
    char buf[1 << 16];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) part.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(p, benchStart, benchEnd);
    XML_SetCharacterDataHandler(p, benchText);
    XML_Parse(p, part.data(), static_cast<int>(part.size()), XML_TRUE);
    XML_ParserFree(p);
    total += part.size();
  }
  zip_discard(z);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string book = benchWorkbook(rows);
  if (argc > 3) {
    std::FILE* f = std::fopen(argv[3], "wb");
    if (!f || std::fwrite(book.data(), 1, book.size(), f) != book.size()) return 1;
    std::fclose(f);
  }
  std::vector<double> engine, plain;
  std::size_t chunks = 0, parts = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    const auto result = sellbox::docs::ChunkDocumentResult("bench.xlsx", book, {});
    auto t1 = Clock::now();
    parts = benchPlain(book);
    auto t2 = Clock::now();
    chunks = result.Chunks.size() ? static_cast<std::size_t>(result.Chunks[0].CharCount) : 0;
    engine.push_back(millis(t1 - t0));
    plain.push_back(millis(t2 - t1));
  }
  const double e = median(engine), p = median(plain);
  std::printf("workbook: %d rows, %zu bytes zipped, %zu bytes of parts, sheet chunk of %zu characters\n", rows,
              book.size(), parts, chunks);
  std::printf("engine chunk (median of %d): %.1f ms\n", rounds, e);
  std::printf("libzip + expat (median of %d): %.1f ms\n", rounds, p);
  std::printf("ratio: %.2fx\n", e / p);
  return 0;
}
