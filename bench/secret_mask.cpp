// The held-secret masking of a 20 MB answer, whole and streamed through the
// masking buffer in 64 KiB writes, against a plain copy of the same bytes;
// median of seven rounds. Two answers: compact JSON text with escapes in
// every line (quotes, line breaks, \u escapes, percent-encoded links,
// entities), plain text without any escape, and Chinese product text with
// full-width punctuation, blanks and an emoji in every line.
//
//     cmake --build build --target secret_mask_bench && build/bench/secret_mask_bench
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "bench_support.hpp"
#include "errors/secret_stream.hpp"
#include "errors/secrets.hpp"

namespace {

using sellbox::bench::check;
using sellbox::bench::median;
using sellbox::bench::secondsOf;

constexpr std::size_t kAnswerBytes = 20u << 20;
const std::string kToken = "gw+Tok/9Qz=4LmP7vRt";

enum class Kind { Escaped, Plain, Chinese };

std::string answer(Kind kind) {
  std::mt19937 rng(11);
  static constexpr char kWords[][12] = {"cup", "ceramic", "mug", "350ml", "gift", "box", "offer", "price", "9.90"};
  static constexpr char kChinese[][16] = {"陶瓷", "马克杯", "350ml", "礼盒", "，", "：", "（现货）", "\xF0\x9F\x8E\x81", "9.90"};
  std::string out;
  out.reserve(kAnswerBytes + 256);
  int line = 0;
  while (out.size() < kAnswerBytes) {
    std::string text;
    for (int k = 0; k < 12; ++k) {
      text += kind == Kind::Chinese ? std::string(kChinese[rng() % std::size(kChinese)])
                                    : std::string(kWords[rng() % std::size(kWords)]) + " ";
      if (kind == Kind::Chinese && k % 4 == 3) text += " ";
    }
    if (kind == Kind::Escaped) {
      out += "{\"title\":\"\\\"" + text + "\\\"\\n\\u4e2d\",\"url\":\"https://h.example/p?q=a%20b%2Fc&amp;n=" +
             std::to_string(line) + "\",\"n\":" + std::to_string(line) + "},\n";
    } else {
      out += "title " + text + "url https://h.example/p n " + std::to_string(line) + "\n";
    }
    if (++line % 20000 == 0) out += "echo " + kToken + "\n";
  }
  return out;
}

}  // namespace

int main() {
  sellbox::errors::RegisterSecret(kToken);
  sellbox::errors::RegisterSecret("chat-9d8e7f6a5b4c3d2e");
  for (const Kind kind : {Kind::Escaped, Kind::Plain, Kind::Chinese}) {
    const std::string text = answer(kind);
    std::vector<double> copy, whole, streamed;
    for (int round = 0; round < 7; ++round) {
      std::string sink;
      copy.push_back(secondsOf([&] { sink.assign(text); }));
      check(sink.size() == text.size(), "copy");
      std::string masked;
      whole.push_back(secondsOf([&] { masked = sellbox::errors::MaskRegisteredSecrets(text); }));
      check(masked.find(kToken) == std::string::npos && masked.size() < text.size(), "whole masking");
      std::ostringstream target;
      streamed.push_back(secondsOf([&] {
        sellbox::errors::MaskingStreamBuf buf(target.rdbuf());
        for (std::size_t at = 0; at < text.size(); at += 64 * 1024) {
          buf.sputn(text.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(64 * 1024, text.size() - at)));
        }
        buf.pubsync();
      }));
      check(target.str() == masked, "streamed masking");
    }
    std::printf("%s answer, %.1f MB: copy %.1f ms, masked whole %.1f ms, streamed %.1f ms\n",
                kind == Kind::Escaped ? "escaped JSON" : kind == Kind::Plain ? "plain" : "Chinese", text.size() / 1e6, median(copy) * 1e3, median(whole) * 1e3,
                median(streamed) * 1e3);
  }
  return 0;
}
