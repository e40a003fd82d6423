/*
 * Tests DynamicBlockList, an ordered list of url and key pairs, and the engine's RememberTempUrl
 * wrapper around it. Find and AddIfAbsent compare the whole url with letter case ignored.
 * AddIfAbsent appends and returns nothing when the url is new, and when it is held it returns that
 * pair's position and stored key. Pairs past the bound are dropped oldest first, and pairs past
 * the time to live stop matching and are removed. Snapshot and Newest list only the pairs still in
 * force at the time passed to them, while size counts every slot still held.
 */
#include "engine/core/dynamic_block_list.h"

#include <thread>
#include <vector>

#include "tests/engine/core/engine_fixture.h"

namespace varnguard::testing {
namespace {

using Entry = DynamicBlockList::Entry;

constexpr std::int64_t kT = 1209479825;  // any time; the list only compares times

TEST(DynamicBlockListTest, FindsAnyLetterCaseAndKeepsTheFirstSpellingAndKey) {
  DynamicBlockList list;
  EXPECT_FALSE(list.Find("www.a.com/x.asp?id=1", kT));
  // A new url gives an empty result, and the pair keeps the spelling it was given.
  EXPECT_FALSE(list.AddIfAbsent("WWW.A.com/X.asp?id=1", "*select*", kT));
  EXPECT_FALSE(list.AddIfAbsent("www.a.com/y.asp?", "casino", kT));

  // A differently cased spelling finds pair 0, and the stored key is returned in place of "other",
  // which is discarded.
  const auto hit = list.AddIfAbsent("www.a.com/x.ASP?ID=1", "other", kT);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->position, 0u);
  EXPECT_EQ(hit->key, "*select*");

  const auto found = list.Find("www.A.com/Y.asp?", kT);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->position, 1u);
  EXPECT_EQ(found->key, "casino");
  // Matching ignores only letter case: a text one character shorter is a miss.
  EXPECT_FALSE(list.Find("www.a.com/y.asp", kT));  // the "?" is part of the text

  EXPECT_EQ(list.Snapshot(kT), (std::vector<Entry>{{"WWW.A.com/X.asp?id=1", "*select*"},
                                                   {"www.a.com/y.asp?", "casino"}}));
}

TEST(DynamicBlockListTest, PastTheBoundTheOldestPairGoes) {
  DynamicBlockList list(3);
  // With a bound of 3, the fourth append pushes out a?1, so a?2 moves to position 0 and a?4 sits
  // at position 2.
  for (const char* url : {"a?1", "a?2", "a?3", "a?4"}) list.AddIfAbsent(url, url, kT);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_FALSE(list.Find("a?1", kT));
  const auto newest = list.Find("A?4", kT);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->position, 2u);
  EXPECT_EQ(newest->key, "a?4");
  EXPECT_EQ(list.Snapshot(kT),
            (std::vector<Entry>{{"a?2", "a?2"}, {"a?3", "a?3"}, {"a?4", "a?4"}}));

  EXPECT_FALSE(list.AddIfAbsent("a?1", "again", kT));  // forgotten, so listed anew
  // Lowering the bound to 1 leaves only the newest pair, the a?1 added again.
  list.set_max_entries(1);
  EXPECT_EQ(list.Snapshot(kT), (std::vector<Entry>{{"a?1", "again"}}));
}

TEST(DynamicBlockListTest, ConcurrentAppendsAndLookupsKeepEveryPair) {
  DynamicBlockList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string url = "h/p?" + std::to_string(i);
        // All four threads add the same 500 urls, each thread under its own key, so which key a
        // url keeps depends on which thread adds it first.
        list.AddIfAbsent(url, "k" + std::to_string(t), kT);
        const auto found = list.Find(url, kT);
        // No bound is reached and no time to live is set, so a url just added must still be found.
        EXPECT_TRUE(found);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<Entry> entries = list.Snapshot(kT);
  // The 2000 adds collapse to one pair per url.
  ASSERT_EQ(entries.size(), 500u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Each pair's position from Find matches its place in the snapshot, and the key is the one
    // kept.
    EXPECT_EQ(list.Find(entries[i].url, kT)->position, i);
    EXPECT_EQ(list.Find(entries[i].url, kT)->key, entries[i].key);
  }
}

TEST(DynamicBlockListTest, WithoutATimeToLivePairsStay) {
  DynamicBlockList list;
  list.AddIfAbsent("h/a?", "k", kT);
  // Without set_ttl_seconds, a pair is still found ten years after it was added.
  EXPECT_TRUE(list.Find("h/a?", kT + 10 * 365 * 86400));
}

TEST(DynamicBlockListTest, ExpiredPairsAreSkippedAndRemoved) {
  DynamicBlockList list(3);
  // With a time to live of 100, a pair added at time t matches up to t+99 and is gone from t+100.
  list.set_ttl_seconds(100);
  list.AddIfAbsent("h/a?", "ka", kT);
  list.AddIfAbsent("h/b?", "kb", kT + 50);

  ASSERT_TRUE(list.Find("h/a?", kT + 99));
  EXPECT_FALSE(list.Find("H/A?", kT + 100));  // a's time is over; it leaves the front
  // Find removed the expired front pair, so only b's slot remains.
  EXPECT_EQ(list.size(), 1u);
  const auto b = list.Find("h/b?", kT + 100);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->position, 0u);
  EXPECT_EQ(list.Snapshot(kT + 100), (std::vector<Entry>{{"h/b?", "kb"}}));
  EXPECT_TRUE(list.Snapshot(kT + 150).empty());  // in force no longer, though still held

  // An expired text blocked again is a new pair with a new time and key.
  EXPECT_FALSE(list.AddIfAbsent("h/b?", "kb2", kT + 160));
  // The new pair takes the place of the expired one, so size stays 1.
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.Find("h/b?", kT + 259)->key, "kb2");
  // The new pair was added at kT+160, so it runs out at kT+260, and Find removes it.
  EXPECT_FALSE(list.Find("h/b?", kT + 260));
  EXPECT_EQ(list.size(), 0u);
}

TEST(DynamicBlockListTest, APairExpiredBehindAYoungerOneIsSkippedThenReplaced) {
  DynamicBlockList list;
  list.set_ttl_seconds(100);
  list.AddIfAbsent("h/young?", "k1", kT + 1000);  // the clock went back after this one
  list.AddIfAbsent("h/old?", "k2", kT);
  // old was added at kT, so it has expired by kT+200 even though it sits behind a pair that has
  // not.
  EXPECT_FALSE(list.Find("h/old?", kT + 200));
  EXPECT_EQ(list.Find("h/young?", kT + 200)->key, "k1");
  // Adding the expired url again appends a new pair, which is found with any letter case.
  EXPECT_FALSE(list.AddIfAbsent("h/old?", "k3", kT + 200));
  EXPECT_EQ(list.Find("h/OLD?", kT + 200)->key, "k3");
  EXPECT_EQ(list.Snapshot(kT + 200), (std::vector<Entry>{{"h/young?", "k1"}, {"h/old?", "k3"}}));
  EXPECT_EQ(list.size(), 3u);  // the replaced pair's slot waits behind the young one
  // Once the young one expires, the slots behind it go with it.
  EXPECT_FALSE(list.Find("h/young?", kT + 1100));
  // young, added at kT+1000, runs out at kT+1100.
  EXPECT_EQ(list.size(), 0u);
}

TEST(DynamicBlockListTest, NewestGivesTheLastPairsAndTheCount) {
  DynamicBlockList list;
  for (const char* url : {"a?1", "a?2", "a?3", "a?4"}) list.AddIfAbsent(url, url, kT);
  std::size_t total = 0;
  // Newest returns the last two pairs, oldest first, and stores the count of all four in total.
  EXPECT_EQ(list.Newest(2, kT, &total), (std::vector<Entry>{{"a?3", "a?3"}, {"a?4", "a?4"}}));
  EXPECT_EQ(total, 4u);
  // Asking for zero pairs gives an empty list, and asking for more than are held gives all four.
  EXPECT_TRUE(list.Newest(0, kT, &total).empty());
  EXPECT_EQ(list.Newest(10, kT, &total).size(), 4u);
}

class RememberTempUrlTest : public EngineTest {};

TEST_F(RememberTempUrlTest, DebugLinesReadAsAScanOfTheList) {
  engine().mutable_settings().writedebuginfo = 1;
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  // Each call writes one debug line prefixed by the caller's name; the text of that line shows
  // whether the url was already held.
  engine().RememberTempUrl("h/a?", "k1", "OnUrlMap");
  engine().RememberTempUrl("h/b?", "k2", "OnSendRawData");
  // H/B? differs from h/b? only in letter case, so it finds the held pair: no pair is added and k2
  // stays.
  engine().RememberTempUrl("H/B?", "k3", "OnUrlMap");

  const std::string stamp = "2008-04-29 14:37:05 - ";
  EXPECT_EQ(ReadFile(LogFile("_DEBUG_2008-04-29-14-30.txt")),
            stamp + "OnSendRawData - strtempurl 未查询到连接，继续进行判断\r\n" + stamp +
                "OnUrlMap - strtempurl 未查询到连接，继续进行判断\r\n" + stamp +
                "OnUrlMap - strtempurl 有此连接，退出循环\r\n");
  ASSERT_EQ(engine().temp_urls().size(), 2u);
  EXPECT_EQ(engine().FindTempUrl("h/b?")->key, "k2");
}

TEST_F(RememberTempUrlTest, TheBoundComesFromTheSettings) {
  WriteFile(root_ / "Varnguard.ini", "[varnguard]\ntempurlmax=2\n");
  // The bound from the ini file applies only after vgdLoadSettings reads it.
  engine().vgdLoadSettings();
  for (const char* url : {"h/?1", "h/?2", "h/?3"}) engine().RememberTempUrl(url, "k", "OnUrlMap");
  EXPECT_EQ(engine().temp_urls().size(), 2u);
  // The third url pushes out the first, keeping the list at the bound of 2.
  EXPECT_FALSE(engine().FindTempUrl("h/?1"));
}

TEST_F(RememberTempUrlTest, TheTimeToLiveComesFromTheSettings) {
  WriteFile(root_ / "Varnguard.ini", "[varnguard]\ntempurlttl=3600\n");
  engine().vgdLoadSettings();
  engine().RememberTempUrl("h/?1", "k", "OnUrlMap");
  // 3599 seconds after the add, the url is still in force; one second more reaches the 3600-second
  // limit.
  env_.now += 3599;
  EXPECT_TRUE(engine().FindTempUrl("h/?1"));
  env_.now += 1;
  EXPECT_FALSE(engine().FindTempUrl("h/?1"));
}

}  // namespace
}  // namespace varnguard::testing
