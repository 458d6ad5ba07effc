#include "pathutils/spill.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::pathutils {
namespace {

// In memory and in a file alike, texts read back by where they stand,
// several at once; asking past the end is an error, and the folder never
// shows the file.
TEST(Spill, ReadsBackWhatWasPutAsideWhereverItStands) {
  const strutil::ScopedTempDir tmp("pathutils-spill");
  auto opened = Spill::Open(tmp.str());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  const std::unique_ptr<Spill> spills[] = {std::move(*opened), Spill::InMemory()};
  for (const auto& spill : spills) {
    const auto first = spill->Put("hello ");
    const auto second = spill->Put("world");
    ASSERT_TRUE(first.has_value() && second.has_value());
    std::string out = ">";
    EXPECT_FALSE(spill->AppendAt(*second, 5, out));
    EXPECT_FALSE(spill->AppendAt(*first, 11, out));
    EXPECT_EQ(out, ">worldhello world");
    EXPECT_TRUE(spill->AppendAt(*second, 6, out));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.str()));
  EXPECT_FALSE(Spill::Open(tmp.str() + "/gone").has_value());
}

// Written out past a block, the file holds every byte in order with its
// size and checksum; kept in memory, the text is handed back whole.
TEST(StreamedFile, WritesOutAsItGrowsAndKeepsEveryByte) {
  const strutil::ScopedTempDir tmp("pathutils-streamed");
  std::string whole;
  auto streamed = StreamedFile::Scratch(tmp.str());
  ASSERT_TRUE(streamed.has_value()) << streamed.error().Text();
  StreamedFile memory;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(200, 'x') + "\n";
    whole += line;
    for (StreamedFile* file : {&*streamed, &memory}) {
      file->Text += line;
      ASSERT_FALSE(file->Drain());
    }
    EXPECT_LE(streamed->Text.size(), StreamedFile::kBlock + line.size());
  }
  auto kept = memory.Finish();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Text, whole);
  EXPECT_FALSE(kept->File.Valid());

  auto written = streamed->Finish();
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_TRUE(written->Text.empty());
  EXPECT_EQ(written->Size, static_cast<std::int64_t>(whole.size()));
  EXPECT_EQ(written->SHA256Hex, strutil::SHA256Hex(whole));
  std::string back(whole.size(), '\0');
  ASSERT_EQ(::pread(written->File.Get(), back.data(), back.size(), 0), static_cast<ssize_t>(whole.size()));
  EXPECT_EQ(back, whole);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.str()));
}

}  // namespace
}  // namespace sellbox::pathutils
