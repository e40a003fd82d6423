/*
 * Tests the engine's debug and event logging against a fake clock and event sink, so each test
 * sets env_.now before it writes. While writedebuginfo is 0 nothing reaches the log folder. Once
 * it is 1, each line gets a time stamp and a trailing CRLF and is appended to the debug file for
 * its ten-minute slot. A failed file write is reported as one error event per line, and an event
 * report that fails is tried once more before the entry is dropped.
 */
#include "tests/engine/core/engine_fixture.h"

namespace varnguard::testing {
namespace {

using ::testing::ElementsAre;

class DebugLogTest : public EngineTest {};

TEST_F(DebugLogTest, OffWritesNothing) {
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  engine().vgdwritedebuglog("OnUrlMap - x");
  engine().Debugf("OnUrlMap - %s", "y");
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "log"));
}

TEST_F(DebugLogTest, LinesGoToTheFileOfTheirTenMinutes) {
  engine().mutable_settings().writedebuginfo = 1;
  env_.now = UtcTime(2008, 4, 29, 14, 39, 59);
  // At 14:39:59 the line goes to the 14-30 file; one second later, at 14:40:00, the next lines
  // start the 14-40 file.
  engine().vgdwritedebuglog("OnUrlMap - strDn = \xD6\xD0,2");
  env_.now = UtcTime(2008, 4, 29, 14, 40, 0);
  engine().Debugf("OnUrlMap - strURL = %s,%d", "/a.asp", 6);
  // A CRLF inside the text is written as given, and only one more is appended after it.
  engine().vgdwritedebuglog("two\r\nlines");

  EXPECT_EQ(ReadFile(LogFile("_DEBUG_2008-04-29-14-30.txt")),
            "2008-04-29 14:39:59 - OnUrlMap - strDn = \xD6\xD0,2\r\n");
  EXPECT_EQ(ReadFile(LogFile("_DEBUG_2008-04-29-14-40.txt")),
            "2008-04-29 14:40:00 - OnUrlMap - strURL = /a.asp,6\r\n"
            "2008-04-29 14:40:00 - two\r\nlines\r\n");
}

TEST_F(DebugLogTest, FileHeldByAnotherProgramCostsOneEventPerLine) {
  engine().mutable_settings().writedebuginfo = 1;
  env_.now = UtcTime(2008, 4, 29, 14, 37, 5);
  FileHolder holder(LogFile("_DEBUG_2008-04-29-14-30.txt"));
  engine().vgdwritedebuglog("a");
  engine().vgdwritedebuglog("b");
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 2u);
  for (const RecordedEvent& event : events) {
    EXPECT_EQ(event.source, "Varnguard");
    EXPECT_EQ(event.id, 50001u);
    EXPECT_EQ(event.type, platform::EventType::kError);
    EXPECT_THAT(event.texts, ElementsAre("vgdwritedebuglog catch err", "", ""));
  }
}

TEST_F(DebugLogTest, EventLogIsTriedTwiceThenTheEntryIsDropped) {
  // Only the first report fails, so the retry records the entry.
  env_.failing_event_reports = 1;
  engine().vgdwriteeventlog({"a", "", "c"}, platform::EventType::kError, kEventEngine);
  ASSERT_EQ(env_.events().size(), 1u);
  EXPECT_THAT(env_.events()[0].texts, ElementsAre("a", "", "c"));  // three texts, one empty

  // Both tries fail, so two calls are made and no event is added to the one already recorded.
  env_.failing_event_reports = 2;
  env_.event_report_calls = 0;
  engine().vgdwriteeventlog({"lost"}, platform::EventType::kError, kEventEngine);
  EXPECT_EQ(env_.event_report_calls, 2);
  EXPECT_EQ(env_.events().size(), 1u);
}

}  // namespace
}  // namespace varnguard::testing
