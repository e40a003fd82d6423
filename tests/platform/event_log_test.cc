/*
 * Checks the event log. FormatEventJson turns an event and a Unix time into one JSON line.
 * WriteSystemEvent appends such lines to the file named by VARNGUARD_EVENTLOG. AppendEventToFile
 * returns false when it cannot open its file.
 */
#include "platform/event_log.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnguard::platform {
namespace {

TEST(EventLogTest, JsonLineCarriesSourceTypeIdAndEveryTextConvertedToUtf8) {
  // The third text is in the ANSI code page and holds a quote, a backslash, CR, LF and a control
  // byte, so one value checks both the conversion to UTF-8 and JSON escaping.
  const std::vector<std::string_view> texts = {"Varnguard - ReadConfigFile() Err", "",
                                               "\xB1\xBE \"q\"\\\r\n\x01"};
  const Event event{"Varnguard", EventType::kError, 60001, texts};
  const std::string line = FormatEventJson(event, 1209479825);
  // CR, LF and control bytes are escaped, so the whole event stays on one line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("\"time\":\"2008-04-29T14:37:05Z\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"source\":\"Varnguard\",\"type\":\"error\",\"id\":60001"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"texts\":[\"Varnguard - ReadConfigFile() Err\",\"\","
                      "\"\xE6\x9C\xAC \\\"q\\\"\\\\\\r\\n\\u0001\"]"),
            std::string::npos)
      << line;
}

TEST(EventLogTest, EnvironmentVariableSendsEntriesToAFileAsJsonLines) {
  testing::TempDir dir;
  const std::string file = (dir / "events.jsonl").string();
  // The variable is set only around the two calls; the test relies on it being read when each
  // event is written.
  setenv("VARNGUARD_EVENTLOG", file.c_str(), 1);
  const std::vector<std::string_view> texts = {"one"};
  EXPECT_TRUE(WriteSystemEvent({"VarnguardSer", EventType::kInformation, 7, texts}));
  EXPECT_TRUE(WriteSystemEvent({"Varnguard", EventType::kWarning, 8, {}}));
  unsetenv("VARNGUARD_EVENTLOG");

  const std::string content = testing::ReadFile(file);
  ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 2) << content;
  EXPECT_NE(content.find("\"source\":\"VarnguardSer\",\"type\":\"information\",\"id\":7"),
            std::string::npos);
  EXPECT_NE(content.find("\"texts\":[\"one\"]}\n"), std::string::npos);
  // An event with no texts still writes category 0 and an empty texts array.
  EXPECT_NE(content.find("\"type\":\"warning\",\"id\":8,\"category\":0"), std::string::npos);
  EXPECT_NE(content.find("\"texts\":[]}\n"), std::string::npos);
}

TEST(EventLogTest, UnwritableFileIsReportedAsFailure) {
  testing::TempDir dir;
  // The parent folder is missing and is not created, so the append reports failure.
  EXPECT_FALSE(AppendEventToFile((dir / "missing" / "events.jsonl").string(),
                                 {"Varnguard", EventType::kError, 1, {}}, 0));
}

}  // namespace
}  // namespace varnguard::platform
