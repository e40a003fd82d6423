// The database cache of compiled pattern sets: a second compile of the same
// patterns loads the stored database, any other input compiles; entries it
// cannot trust or read are passed by and replaced; the folder keeps a
// bounded number of entries.
#include "engine/core/pattern_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/core/pattern_set.h"
#include "tests/support/temp_dir.h"

namespace varnguard {
namespace {

using testing::ReadFile;
using testing::WriteFile;

const std::vector<PatternSet::Pattern> kPatterns = {
    {"union.+select", 7, PatternSet::kCaseless | PatternSet::kSingleMatch},
    {"^/admin", 3, PatternSet::kSingleMatch},
};

class PatternCacheTest : public ::testing::Test {
 protected:
  PatternCacheTest() { pattern_cache::SetFolder(folder_); }
  ~PatternCacheTest() override { pattern_cache::SetFolder({}); }

  std::vector<std::filesystem::path> Entries() const {
    std::vector<std::filesystem::path> entries;
    if (!std::filesystem::exists(folder_)) return entries;
    for (const auto& item : std::filesystem::directory_iterator(folder_)) {
      entries.push_back(item.path());
    }
    return entries;
  }

  // Compiles `patterns` and says whether the database came from the cache;
  // the set must answer as those patterns do.
  bool CompileLoads(const std::vector<PatternSet::Pattern>& patterns) {
    const std::size_t loaded = PatternSet::loaded_from_cache();
    std::string error;
    const auto set = PatternSet::Compile(patterns, &error);
    EXPECT_TRUE(set) << error;
    if (set) {
      std::vector<unsigned> ids;
      EXPECT_TRUE(set->MatchingIds("/admin?q=1 UNION all SELECT", &ids));
      std::vector<unsigned> expected;
      for (const auto& pattern : patterns) expected.push_back(pattern.id);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ids, expected);
    }
    return PatternSet::loaded_from_cache() > loaded;
  }

  testing::TempDir dir_;
  std::filesystem::path folder_ = dir_ / "rulecache";
};

TEST_F(PatternCacheTest, TheSamePatternsLoadTheStoredDatabaseAndOthersCompile) {
  EXPECT_FALSE(CompileLoads(kPatterns));
  ASSERT_EQ(Entries().size(), 1u) << "the folder is made and holds the database";
  EXPECT_EQ(std::filesystem::status(folder_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(CompileLoads(kPatterns));

  std::vector<PatternSet::Pattern> other_flags = kPatterns;
  other_flags[1].flags |= PatternSet::kCaseless;
  std::vector<PatternSet::Pattern> other_id = kPatterns;
  other_id[1].id = 4;
  for (const auto& changed : {other_flags, other_id}) EXPECT_FALSE(CompileLoads(changed));
  EXPECT_EQ(Entries().size(), 3u);

  // A compile made only to test a pattern leaves the folder alone.
  std::string error;
  ASSERT_TRUE(PatternSet::Compile({{"^test$", 1}}, &error, PatternSet::Cache::kPass));
  EXPECT_EQ(Entries().size(), 3u);
}

TEST_F(PatternCacheTest, AnEntryIsUsedOnlyForTheInputItHolds) {
  pattern_cache::Store("input a", "database a");
  pattern_cache::Store("input b", "database b");
  ASSERT_EQ(pattern_cache::Load("input a"), "database a");
  ASSERT_EQ(Entries().size(), 2u);
  // The entry of b made to hold a's input and database, as a name shared by
  // two inputs would.
  const auto a_entry =
      ReadFile(Entries()[0]).find("input a") != std::string::npos ? Entries()[0] : Entries()[1];
  const auto b_entry = a_entry == Entries()[0] ? Entries()[1] : Entries()[0];
  std::filesystem::copy_file(a_entry, b_entry, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(pattern_cache::Load("input b"), std::nullopt);
  EXPECT_EQ(pattern_cache::Load("input a"), "database a");
}

TEST_F(PatternCacheTest, ADamagedEntryIsCompiledAgainAndReplaced) {
  ASSERT_FALSE(CompileLoads(kPatterns));
  ASSERT_EQ(Entries().size(), 1u);
  const std::filesystem::path entry = Entries()[0];
  const std::string whole = ReadFile(entry);

  // The entry's own framing: magic line, input length, input.
  const std::size_t magic = whole.find('\n') + 1;
  std::uint64_t input_size = 0;
  std::memcpy(&input_size, whole.data() + magic, sizeof input_size);
  const std::string input = whole.substr(magic + sizeof input_size, input_size);

  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"cut short", [&] { WriteFile(entry, whole.substr(0, whole.size() - 10)); }},
      {"a database Vectorscan refuses",
       [&] {
         std::filesystem::remove(entry);
         pattern_cache::Store(input, "not a database");
       }},
      {"empty", [&] { WriteFile(entry, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_FALSE(CompileLoads(kPatterns));
    EXPECT_TRUE(CompileLoads(kPatterns)) << "the compile stored the database again";
  }
}

TEST_F(PatternCacheTest, AFolderOrEntryOthersCanWriteIsPassedBy) {
  ASSERT_FALSE(CompileLoads(kPatterns));
  const std::filesystem::path entry = Entries()[0];
  using std::filesystem::perms;
  const struct {
    const char* name;
    std::filesystem::path path;
    perms mode;
  } cases[] = {
      {"entry writable by the group", entry,
       perms::owner_read | perms::owner_write | perms::group_write},
      {"entry writable by anyone", entry,
       perms::owner_read | perms::owner_write | perms::others_write},
      {"folder writable by the group", folder_, perms::owner_all | perms::group_all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const perms before = std::filesystem::status(c.path).permissions();
    std::filesystem::permissions(c.path, c.mode);
    EXPECT_FALSE(CompileLoads(kPatterns));
    std::filesystem::permissions(c.path, before);
    EXPECT_TRUE(CompileLoads(kPatterns));
  }
  // An entry of another user, where this test may give one away.
  if (::geteuid() == 0 && ::chown(entry.c_str(), 65534, 65534) == 0) {
    EXPECT_FALSE(CompileLoads(kPatterns));
  }
}

TEST_F(PatternCacheTest, TheFolderKeepsTheMostRecentlyUsedEntries) {
  const std::size_t total = pattern_cache::kMaxEntries + 3;
  for (std::size_t i = 0; i < total; ++i) {
    pattern_cache::Store("input " + std::to_string(i), "database");
    if (i + 1 == pattern_cache::kMaxEntries) {
      ASSERT_TRUE(pattern_cache::Load("input 0"));  // used again just before the folder is full
    }
    ::usleep(5000);  // file times may be as coarse as a few milliseconds
  }
  EXPECT_EQ(Entries().size(), pattern_cache::kMaxEntries);
  EXPECT_TRUE(pattern_cache::Load("input 0"));
  for (const int gone : {1, 2, 3})
    EXPECT_FALSE(pattern_cache::Load("input " + std::to_string(gone)));
  EXPECT_TRUE(pattern_cache::Load("input " + std::to_string(total - 1)));
}

TEST_F(PatternCacheTest, WithoutAFolderNothingIsStored) {
  pattern_cache::SetFolder({});
  EXPECT_FALSE(CompileLoads(kPatterns));
  EXPECT_FALSE(CompileLoads(kPatterns));
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace varnguard
