// blocks.jsonl kept under its cap: when the file moves on to .1, and that
// writers of several threads (each with a file of its own open, as workers
// of two processes have) neither tear lines nor lose them across a move.
#include "engine/protect/block_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnguard::protect {
namespace {

using ::varnguard::testing::ReadFile;
using ::varnguard::testing::TempDir;

TEST(CappedFileTest, MovesTheFileOnWhenATextWouldPassTheCap) {
  const struct {
    const char* name;
    std::uint64_t cap;
    std::vector<std::string> texts;
    std::string current;
    std::string previous;  // the .1 file; "" when there is none
  } cases[] = {
      {"under the cap", 30, {"aaaaaaaaa\n", "bbbbbbbbb\n"}, "aaaaaaaaa\nbbbbbbbbb\n", ""},
      {"exactly the cap", 20, {"aaaaaaaaa\n", "bbbbbbbbb\n"}, "aaaaaaaaa\nbbbbbbbbb\n", ""},
      {"one past", 19, {"aaaaaaaaa\n", "bbbbbbbbb\n"}, "bbbbbbbbb\n", "aaaaaaaaa\n"},
      {"the second move replaces .1",
       10,
       {"aaaaaaaaa\n", "bbbbbbbbb\n", "ccccccccc\n"},
       "ccccccccc\n",
       "bbbbbbbbb\n"},
      {"a text longer than the cap goes alone", 5, {"aaaaaaaaa\n"}, "aaaaaaaaa\n", ""},
      {"and moves on before the next", 5, {"aaaaaaaaa\n", "b\n"}, "b\n", "aaaaaaaaa\n"},
      {"no cap", 0, {"aaaaaaaaa\n", "bbbbbbbbb\n"}, "aaaaaaaaa\nbbbbbbbbb\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto path = dir / "blocks.jsonl";
    for (const std::string& text : c.texts) ASSERT_TRUE(AppendToCappedFile(path, text, c.cap));
    EXPECT_EQ(ReadFile(path), c.current);
    EXPECT_EQ(std::filesystem::exists(dir / "blocks.jsonl.1"), !c.previous.empty());
    EXPECT_EQ(ReadFile(dir / "blocks.jsonl.1"), c.previous);
  }
}

TEST(CappedFileTest, AFolderThatCannotHoldTheFileIsAFailure) {
  const TempDir dir;
  EXPECT_FALSE(AppendToCappedFile(dir / "missing" / "blocks.jsonl", "x\n", 0));
}

// Writers that opened the file before another moved it on must write to the
// new file and must not move the new file over the full one.
TEST(CappedFileTest, ConcurrentWritersLoseAndTearNoLineAcrossOneMove) {
  const TempDir dir;
  const auto path = dir / "blocks.jsonl";
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 250;
  constexpr std::size_t kLineBytes = 20;
  constexpr std::uint64_t kCap = 700 * kLineBytes;  // 1000 lines: exactly one move
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLinesEach; ++i) {
        std::string line = "w" + std::to_string(w) + "-" + std::to_string(i);
        line.resize(kLineBytes - 1, '.');
        line += '\n';
        EXPECT_TRUE(AppendToCappedFile(path, line, kCap));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  const std::string previous = ReadFile(dir / "blocks.jsonl.1");
  const std::string current = ReadFile(path);
  EXPECT_EQ(previous.size(), kCap);
  EXPECT_EQ(current.size(), (kWriters * kLinesEach) * kLineBytes - kCap);
  std::set<std::string> seen;
  for (const std::string& text : {previous, current}) {
    for (std::size_t pos = 0; pos < text.size(); pos += kLineBytes) {
      const std::string line = text.substr(pos, kLineBytes);
      ASSERT_EQ(line.back(), '\n') << "torn line at " << pos;
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kLinesEach});
}

}  // namespace
}  // namespace varnguard::protect
