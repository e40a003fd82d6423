#include "engine/core/dynamic_block_list.h"

#include <thread>
#include <vector>

#include "tests/engine/core/engine_fixture.h"

namespace varnguard::testing {
namespace {

using Entry = DynamicBlockList::Entry;

TEST(DynamicBlockListTest, FindsAnyLetterCaseAndKeepsTheFirstSpellingAndKey) {
  DynamicBlockList list;
  EXPECT_FALSE(list.Find("www.a.com/x.asp?id=1"));
  EXPECT_FALSE(list.AddIfAbsent("WWW.A.com/X.asp?id=1", "*select*"));
  EXPECT_FALSE(list.AddIfAbsent("www.a.com/y.asp?", "casino"));

  const auto hit = list.AddIfAbsent("www.a.com/x.ASP?ID=1", "other");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->position, 0u);
  EXPECT_EQ(hit->key, "*select*");

  const auto found = list.Find("www.A.com/Y.asp?");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->position, 1u);
  EXPECT_EQ(found->key, "casino");
  EXPECT_FALSE(list.Find("www.a.com/y.asp"));  // the "?" is part of the text

  EXPECT_EQ(list.Snapshot(), (std::vector<Entry>{{"WWW.A.com/X.asp?id=1", "*select*"},
                                                 {"www.a.com/y.asp?", "casino"}}));
}

TEST(DynamicBlockListTest, PastTheBoundTheOldestPairGoes) {
  DynamicBlockList list(3);
  for (const char* url : {"a?1", "a?2", "a?3", "a?4"}) list.AddIfAbsent(url, url);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_FALSE(list.Find("a?1"));
  const auto newest = list.Find("A?4");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->position, 2u);
  EXPECT_EQ(newest->key, "a?4");
  EXPECT_EQ(list.Snapshot(),
            (std::vector<Entry>{{"a?2", "a?2"}, {"a?3", "a?3"}, {"a?4", "a?4"}}));

  EXPECT_FALSE(list.AddIfAbsent("a?1", "again"));  // forgotten, so listed anew
  list.set_max_entries(1);
  EXPECT_EQ(list.Snapshot(), (std::vector<Entry>{{"a?1", "again"}}));
}

TEST(DynamicBlockListTest, ConcurrentAppendsAndLookupsKeepEveryPair) {
  DynamicBlockList list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string url = "h/p?" + std::to_string(i);
        list.AddIfAbsent(url, "k" + std::to_string(t));
        const auto found = list.Find(url);
        EXPECT_TRUE(found);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<Entry> entries = list.Snapshot();
  ASSERT_EQ(entries.size(), 500u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(list.Find(entries[i].url)->position, i);
    EXPECT_EQ(list.Find(entries[i].url)->key, entries[i].key);
  }
}

class RememberTempUrlTest : public EngineTest {};

TEST_F(RememberTempUrlTest, DebugLinesReadAsAScanOfTheList) {
  engine().mutable_settings().writedebuginfo = 1;
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  engine().RememberTempUrl("h/a?", "k1", "OnUrlMap");
  engine().RememberTempUrl("h/b?", "k2", "OnSendRawData");
  engine().RememberTempUrl("H/B?", "k3", "OnUrlMap");

  const std::string stamp = "2008-04-29 14:37:05 - ";
  EXPECT_EQ(ReadFile(LogFile("_DEBUG_2008-04-29-14-30.txt")),
            stamp + "OnSendRawData - strtempurl 未查询到连接，继续进行判断\r\n" +
                stamp + "OnUrlMap - strtempurl 未查询到连接，继续进行判断\r\n" +
                stamp + "OnUrlMap - strtempurl 有此连接，退出循环\r\n");
  ASSERT_EQ(engine().temp_urls().size(), 2u);
  EXPECT_EQ(engine().temp_urls().Find("h/b?")->key, "k2");
}

TEST_F(RememberTempUrlTest, TheBoundComesFromTheSettings) {
  WriteFile(root_ / "Varnguard.ini", "[varnguard]\ntempurlmax=2\n");
  engine().vgdLoadSettings();
  for (const char* url : {"h/?1", "h/?2", "h/?3"}) engine().RememberTempUrl(url, "k", "OnUrlMap");
  EXPECT_EQ(engine().temp_urls().size(), 2u);
  EXPECT_FALSE(engine().temp_urls().Find("h/?1"));
}

}  // namespace
}  // namespace varnguard::testing
