// The request body store: memory up to a body's share and the worker's
// budget, the rest in an unnamed file in a real temporary folder.
#include "host/request_body.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnguard::host {
namespace {

using varnguard::testing::TempDir;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Every byte back, read whole and in pieces that cross the memory/spool
// seam.
std::string ReadAll(const RequestBody& body, std::size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    const long n = body.Read(out.size(), buffer.data(), buffer.size());
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t FilesIn(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(RequestBodyTest, KeepsTheFirstPartInMemoryAndSpoolsTheRestUnnamed) {
  constexpr std::size_t kShare = 100000;  // not a multiple of any piece below
  const struct {
    std::size_t size;
    std::size_t piece;  // bytes per Append, as the parser hands them on
  } cases[] = {
      {0, 1},
      {1, 1},
      {4096, 4096},
      {kBodyMemoryFloor, 1000},
      {kShare, 65536},
      {kShare + 1, 7},
      {kShare + 1, 65536},
      {1000000, 8192},
      {1000000, 1000000},
  };
  TempDir dir;
  BodyStore store(kShare, 1 << 30, dir.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece));
    const std::string bytes = RandomBytes(c.size, static_cast<unsigned>(c.size));
    RequestBody body;
    body.Attach(&store);
    for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
      ASSERT_TRUE(body.Append(bytes.data() + at, std::min(c.piece, bytes.size() - at)));
    }
    EXPECT_EQ(body.size(), c.size);
    EXPECT_EQ(body.in_memory(), std::string_view(bytes).substr(0, kShare));
    EXPECT_EQ(body.spooled(), c.size > kShare ? c.size - kShare : 0);
    EXPECT_EQ(body.spool_fd() >= 0, c.size > kShare);
    EXPECT_EQ(FilesIn(dir.path()), 0u) << "the spool has no name in the folder";
    EXPECT_EQ(ReadAll(body, 7001), bytes);
    EXPECT_EQ(ReadAll(body, 1 << 20), bytes);
    EXPECT_LE(store.in_memory(), kShare);
    body.Clear();
    EXPECT_EQ(store.in_memory(), 0u) << "memory goes back with the body";
    EXPECT_EQ(body.size(), 0u);
    EXPECT_EQ(body.spool_fd(), -1);
  }
}

// The worker's budget: a body that finds it spent keeps its floor and
// spools the rest; what one body gives back the next may take.
TEST(RequestBodyTest, TheWorkersBudgetLimitsMemoryBeyondEachBodysFloor) {
  constexpr std::size_t kShare = 256 * 1024;
  TempDir dir;
  // Room for one full share and one floor.
  BodyStore store(kShare, kShare + kBodyMemoryFloor, dir.path().string());
  const std::string bytes = RandomBytes(400 * 1024, 1);
  const auto fill = [&](RequestBody& body) {
    body.Attach(&store);
    for (std::size_t at = 0; at < bytes.size(); at += 16384) {
      ASSERT_TRUE(body.Append(bytes.data() + at, 16384));
    }
  };
  RequestBody first, second, third;
  fill(first);
  EXPECT_EQ(first.in_memory().size(), kShare);
  fill(second);
  EXPECT_EQ(second.in_memory().size(), kBodyMemoryFloor) << "the budget is spent";
  EXPECT_EQ(ReadAll(second, 65536), bytes);
  first.Clear();
  fill(third);
  EXPECT_EQ(third.in_memory().size(), kShare) << "the first body gave its memory back";
  EXPECT_EQ(store.in_memory(), kShare + kBodyMemoryFloor);
  EXPECT_EQ(ReadAll(third, 65536), bytes);
  second.Clear();
  third.Clear();
  EXPECT_EQ(store.in_memory(), 0u);

  // Moved bodies carry their count with them; it is given back once.
  RequestBody moved;
  fill(moved);
  RequestBody target(std::move(moved));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point.
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(ReadAll(target, 65536), bytes);
  target = RequestBody("entity");
  EXPECT_EQ(store.in_memory(), 0u);
  EXPECT_EQ(target.in_memory(), "entity");
}

TEST(RequestBodyTest, ASpoolThatCannotBeMadeFailsTheBodyNotTheMemory) {
  TempDir dir;
  BodyStore store(kBodyMemoryFloor, 1 << 20, (dir / "missing").string());
  EXPECT_EQ(store.OpenSpool(), -1);
  RequestBody body;
  body.Attach(&store);
  const std::string bytes = RandomBytes(kBodyMemoryFloor + 10, 2);
  EXPECT_FALSE(body.Append(bytes.data(), bytes.size()));
  EXPECT_TRUE(body.failed());
  EXPECT_EQ(body.error(), ENOENT);
  EXPECT_FALSE(body.Append("x", 1)) << "a failed body takes nothing more";
  body.Clear();
  EXPECT_FALSE(body.failed());
  EXPECT_EQ(store.in_memory(), 0u);
}

}  // namespace
}  // namespace varnguard::host
