/*
 * Tests vgdFormatTime and the log file naming built on it. vgdFormatTime formats a time with a
 * strftime-style pattern and returns an empty string for a null pattern or a result that does not
 * fit. AttackLogFileName and DebugLogFileName round a time down to its ten-minute slot.
 * IsAttackLogName accepts only names that begin with "20" and end in ".html", in any letter case.
 */
#include "engine/core/format_time.h"

#include <gtest/gtest.h>

#include "engine/core/log_files.h"
#include "tests/support/fake_env.h"

namespace varnguard {
namespace {

using testing::UtcTime;

TEST(FormatTimeTest, FormatsLocalTimeAndRefusesWhatDoesNotFit) {
  const std::int64_t t = UtcTime(2008, 4, 29, 14, 37, 5);
  EXPECT_EQ(vgdFormatTime("%Y-%m-%d %H:%M:%S - ", t), "2008-04-29 14:37:05 - ");
  EXPECT_EQ(vgdFormatTime(nullptr, t), "");
  // A 127-byte result comes back whole and a 128-byte one gives an empty string, so at most 127
  // bytes fit.
  EXPECT_EQ(vgdFormatTime(std::string(127, 'x').c_str(), t), std::string(127, 'x'));
  EXPECT_EQ(vgdFormatTime(std::string(128, 'x').c_str(), t), "");
}

TEST(FormatTimeTest, LogFilesAreNamedByTheirTenMinutes) {
  const struct {
    std::int64_t time;
    const char* attack;
    const char* debug;
  } cases[] = {
      {UtcTime(2008, 4, 29, 14, 37, 5), "2008-04-29-14-30.html", "_DEBUG_2008-04-29-14-30.txt"},
      {UtcTime(2008, 4, 29, 14, 39, 59), "2008-04-29-14-30.html", "_DEBUG_2008-04-29-14-30.txt"},
      {UtcTime(2008, 4, 29, 14, 40, 0), "2008-04-29-14-40.html", "_DEBUG_2008-04-29-14-40.txt"},
      {UtcTime(2008, 4, 29, 23, 59, 59), "2008-04-29-23-50.html", "_DEBUG_2008-04-29-23-50.txt"},
      {UtcTime(2008, 4, 30, 0, 0, 0), "2008-04-30-00-00.html", "_DEBUG_2008-04-30-00-00.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttackLogFileName(c.time), c.attack);
    EXPECT_EQ(DebugLogFileName(c.time), c.debug);
  }
}

TEST(FormatTimeTest, AttackLogNamesMatchTwentyStarHtmlOnly) {
  for (const char* name : {"2008-04-29-14-30.html", "2099.HTML", "20.html"}) {
    EXPECT_TRUE(IsAttackLogName(name)) << name;
  }
  for (const char* name : {"_DEBUG_2008-04-29-14-30.txt", "19.html", "2008.htm", "x20.html"}) {
    EXPECT_FALSE(IsAttackLogName(name)) << name;
  }
}

}  // namespace
}  // namespace varnguard
