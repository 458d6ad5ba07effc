// The finder's image preparation on a 4000x3000 PNG against plain stb decode,
// Catmull-Rom resize and JPEG encode (plus the same Base64) in the same run.
// Prints the median of nine interleaved runs of each and their ratio.
//   cmake --build build --target wexo_image_bench && build/bench/wexo_image_bench
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "app/wexo/image.hpp"
#include "strutil/base64.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

namespace {

// stb may hand over the encoded image in several pieces, so each call adds to the string behind
// ctx instead of replacing it. The string must start empty and outlive the write call.
void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

std::string makePNG(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      // Multiplying before dividing keeps the integer ramp: at w = 4000, x = 2000 gives 127 and
      // the last column, 3999, gives 254. Dividing first would give 0 for the whole row.
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = static_cast<unsigned char>((x ^ y) & 0xFF);
    }
  }
  std::string out;
  // The last argument is the row stride in bytes; px has no padding between rows, so it is exactly
  // w * 3.
  stbi_write_png_to_func(append, &out, w, h, 3, px.data(), w * 3);
  return out;
}

std::string plain(const std::string& png) {
  int w = 0, h = 0, c = 0;
  // Asking for 3 channels makes the decoded buffer w * h * 3 bytes whatever the file held; c only
  // reports the source's own count. The resize below relies on that layout.
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &w,
                                      &h, &c, 3);
  // The smaller factor fits both sides into 800 with the proportions kept: 4000x3000 gives
  // min(0.2, 0.267) = 0.2, so 800x600. Nothing caps the factor at 1, so a smaller picture would be
  // enlarged.
  const double f = std::min(800.0 / w, 800.0 / h);
  const int nw = static_cast<int>(w * f), nh = static_cast<int>(h * f);
  std::vector<unsigned char> out(static_cast<std::size_t>(nw) * nh * 3);
  // The two zero strides tell stb that the rows of input and output are tightly packed.
  stbir_resize_uint8_generic(px, w, h, 0, out.data(), nw, nh, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  stbi_image_free(px);
  std::string jpeg;
  stbi_write_jpg_to_func(append, &jpeg, nw, nh, 3, out.data(), 90);
  return sellbox::strutil::Base64Encode(jpeg);
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/wexo-image-bench-XXXXXX";
  if (!::mkdtemp(tmpl) || ::chdir(tmpl) != 0) return 1;
  const std::string png = makePNG(4000, 3000);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first timed run opens it. The relative name works because of the chdir above.
  std::ofstream("big.png", std::ios::binary) << png;
  // Interleaved, so a busy machine slows both alike.
  std::size_t sink = 0;
  std::vector<double> baseRuns, oursRuns;
  for (int i = 0; i < 9; ++i) {
    // One run per call is what lets the two sides alternate; asking for nine here would run them
    // as two blocks. Adding the sizes to sink, which is printed at the end, keeps the results in
    // use.
    baseRuns.push_back(sellbox::bench::medianMillis(1, [&] { sink += plain(png).size(); }));
    oursRuns.push_back(sellbox::bench::medianMillis(1, [&] {
      auto got = sellbox::app::wexo::prepareWexoImageInput(sellbox::ctx::Context(), "big.png");
      sink += got ? got->base64.size() : 0;
    }));
  }
  const double base = sellbox::bench::median(baseRuns);
  const double ours = sellbox::bench::median(oursRuns);
  std::printf("png %zu bytes; plain stb %.1f ms; prepareWexoImageInput %.1f ms; ratio %.2f (sink %zu)\n", png.size(),
              base, ours, ours / base, sink);
  ::unlink("big.png");
  ::rmdir(tmpl);
  return 0;
}
