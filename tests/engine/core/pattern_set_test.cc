/*
 * Checks compiled pattern sets through their public calls. Compile turns patterns with ids and
 * flags into a set, or fills the error text. MatchingIds fills a vector with the ids found in a
 * text, Scan hands each match to a callback that may stop it, and database_bytes reports the
 * database size. The last test compiles a one-pattern set and scans it, then compiles a
 * 200-pattern set and scans both from four threads at once.
 */
#include "engine/core/pattern_set.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnguard {
namespace {

TEST(PatternSetTest, ReportsEveryMatchingIdOnceAscending) {
  std::string error;
  auto set =
      PatternSet::Compile({{"union.+select", 7, PatternSet::kCaseless | PatternSet::kSingleMatch},
                           {"^/admin", 3, PatternSet::kSingleMatch},
                           {"select", 5, PatternSet::kSingleMatch}},
                          &error);
  ASSERT_TRUE(set) << error;
  std::vector<unsigned> ids;
  // "select" occurs twice and three patterns match, yet each id appears once and in ascending
  // order, 3, 5, 7, not in the order the patterns were listed.
  ASSERT_TRUE(set->MatchingIds("/admin?x=1 UNION all select select", &ids));
  EXPECT_EQ(ids, (std::vector<unsigned>{3, 5, 7}));
  // The same vector is passed again and must come back empty, so ids left from the earlier call
  // may not remain in it.
  ASSERT_TRUE(set->MatchingIds("/page?x=1", &ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_GT(set->database_bytes(), 0u);
}

TEST(PatternSetTest, ARefusedPatternIsNamedByItsId) {
  std::string error;
  // The message must carry 42, the id of the pattern with the unclosed group. An empty pattern
  // list is refused as well.
  EXPECT_FALSE(PatternSet::Compile({{"ok", 1}, {"(unclosed", 42}}, &error));
  EXPECT_NE(error.find("42"), std::string::npos) << error;
  EXPECT_FALSE(PatternSet::Compile({}, &error));
}

TEST(PatternSetTest, TheCallbackCanStopTheScan) {
  std::string error;
  auto set = PatternSet::Compile({{"a", 1, 0}}, &error);
  ASSERT_TRUE(set) << error;
  int calls = 0;
  // Pattern 1 has no single-match flag, so "aaaa" yields a match per byte. The callback returns
  // true on its second call, the scan stops there, and Scan still reports true.
  EXPECT_TRUE(set->Scan("aaaa", [&](unsigned, std::size_t) { return ++calls == 2; }));
  EXPECT_EQ(calls, 2);
}

// A set compiled after a thread has scanned still scans on that thread: its
// scratch space is grown for the newer database.
TEST(PatternSetTest, ThreadsScanSetsCompiledBeforeAndAfterTheirFirstScan) {
  std::string error;
  auto small = PatternSet::Compile({{"x", 1}}, &error);
  ASSERT_TRUE(small) << error;
  std::vector<unsigned> ids;
  ASSERT_TRUE(small->MatchingIds("x", &ids));
  std::vector<PatternSet::Pattern> many;
  for (unsigned i = 0; i < 200; ++i) many.push_back({"w" + std::to_string(i) + "[a-z]{2,9}z", i});
  auto large = PatternSet::Compile(many, &error);
  ASSERT_TRUE(large) << error;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each worker alternates between the large and the small set a hundred times, so one thread
    // scans two databases of different sizes in turn.
    threads.emplace_back([&] {
      std::vector<unsigned> found;
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(large->MatchingIds("..w17abcz..w199qqz", &found));
        EXPECT_EQ(found, (std::vector<unsigned>{17, 199}));
        EXPECT_TRUE(small->MatchingIds("x", &found));
        EXPECT_EQ(found, (std::vector<unsigned>{1}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace varnguard
