/*
 * Tests ReadEngineSettings, which fills EngineSettings from the [varnguard] section of a parsed
 * ini file. A key that is absent gives its default. An integer outside the values its field
 * accepts gives that field's default, while a value that cannot be read as a number is read as 0
 * and then checked like any other value. String values are kept as written, cut to 255 bytes.
 */
#include "engine/core/engine_settings.h"

#include <gtest/gtest.h>

namespace varnguard {
namespace {

// Prepends the section header, so each case can be written as a single key line.
EngineSettings Read(const std::string& body) {
  return ReadEngineSettings(platform::IniFile::Parse("[varnguard]\n" + body));
}

TEST(EngineSettingsTest, MissingFileGivesTheDefaults) {
  // A default-constructed IniFile has no keys, as when the file is missing.
  const EngineSettings s = ReadEngineSettings(platform::IniFile());
  EXPECT_EQ(s.blockkeyword, 1);
  EXPECT_EQ(s.blockip, 0);
  EXPECT_EQ(s.reqmetset, "GET$POST$HEAD");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.urllen, 1024);
  EXPECT_EQ(s.pagedn, 1);
  EXPECT_EQ(s.postip, 0);
  EXPECT_EQ(s.autodellogfile, 3);
  EXPECT_EQ(s.tempurlmax, 100000);
  EXPECT_EQ(s.tempurlttl, 0);  // no expiry
  EXPECT_EQ(s.logtempurlmax, 100);
  EXPECT_EQ(s.logfoldermax, 1024);
  EXPECT_EQ(s.blocklogmax, 64);
  EXPECT_EQ(s.rulecache, "");  // no cache
  EXPECT_EQ(s.loginidle, 30);
  EXPECT_EQ(s.blockstatus, 200);
}

// Each field has its own accepted set. Switches take 0 or 1, pagedn takes 1 or 2, and postip takes
// 0 to 2. urllen and autodellogfile are taken as written. tempurlmax and loginidle must be above
// 0, while tempurlttl, logtempurlmax, logfoldermax and blocklogmax accept 0 and fall back only on
// negatives, with a negative tempurlttl giving 0. blockstatus keeps 200 and 400 to 599 and falls
// back to 200 otherwise.
TEST(EngineSettingsTest, ValuesOutsideTheAcceptedSetFallBack) {
  const struct {
    const char* line;
    int EngineSettings::* field;
    int expected;
  } cases[] = {
      {"blockkeyword=5", &EngineSettings::blockkeyword, 1},
      {"blockkeyword=0", &EngineSettings::blockkeyword, 0},
      {"blockkeyword=-1", &EngineSettings::blockkeyword, 1},
      {"showkeyword=2", &EngineSettings::showkeyword, 1},
      {"blocksql=0", &EngineSettings::blocksql, 0},
      {"blockip=5", &EngineSettings::blockip, 0},
      {"blockip=1", &EngineSettings::blockip, 1},
      {"blockproxy=7", &EngineSettings::blockproxy, 0},
      {"writedebuginfo=2", &EngineSettings::writedebuginfo, 0},
      {"writedebuginfo=1", &EngineSettings::writedebuginfo, 1},
      {"pagedn=3", &EngineSettings::pagedn, 1},
      {"pagedn=2", &EngineSettings::pagedn, 2},
      {"pagedn=0", &EngineSettings::pagedn, 1},
      {"postip=3", &EngineSettings::postip, 0},
      {"postip=2", &EngineSettings::postip, 2},
      {"postip=-1", &EngineSettings::postip, 0},
      {"urllen=0", &EngineSettings::urllen, 0},
      {"urllen=5000", &EngineSettings::urllen, 5000},
      {"autodellogfile=-2", &EngineSettings::autodellogfile, -2},
      {"blockmuma=abc", &EngineSettings::blockmuma, 0},  // reads as 0, a valid switch
      {"tempurlmax=10", &EngineSettings::tempurlmax, 10},
      {"tempurlmax=0", &EngineSettings::tempurlmax, 100000},
      {"tempurlmax=-5", &EngineSettings::tempurlmax, 100000},
      {"tempurlttl=3600", &EngineSettings::tempurlttl, 3600},
      {"tempurlttl=-1", &EngineSettings::tempurlttl, 0},
      {"logtempurlmax=0", &EngineSettings::logtempurlmax, 0},
      {"logtempurlmax=-1", &EngineSettings::logtempurlmax, 100},
      {"logfoldermax=0", &EngineSettings::logfoldermax, 0},
      {"logfoldermax=-3", &EngineSettings::logfoldermax, 1024},
      {"blocklogmax=0", &EngineSettings::blocklogmax, 0},
      {"blocklogmax=8", &EngineSettings::blocklogmax, 8},
      {"blocklogmax=-1", &EngineSettings::blocklogmax, 64},
      {"loginidle=5", &EngineSettings::loginidle, 5},
      {"loginidle=0", &EngineSettings::loginidle, 30},
      {"blockstatus=403", &EngineSettings::blockstatus, 403},
      {"blockstatus=400", &EngineSettings::blockstatus, 400},
      {"blockstatus=599", &EngineSettings::blockstatus, 599},
      {"blockstatus=200", &EngineSettings::blockstatus, 200},
      {"blockstatus=302", &EngineSettings::blockstatus, 200},  // no Location to go with it
      {"blockstatus=600", &EngineSettings::blockstatus, 200},
      {"blockstatus=0", &EngineSettings::blockstatus, 200},
      {"blockstatus=forbidden", &EngineSettings::blockstatus, 200},
  };
  // The member pointer selects the field under test, and the line is printed with any failure.
  for (const auto& c : cases) EXPECT_EQ(Read(c.line).*c.field, c.expected) << c.line;
}

TEST(EngineSettingsTest, StringsAreKeptAsWrittenUpTo255Bytes) {
  const EngineSettings s =
      Read("reqmetset=get$Post\npassword=" + std::string(300, 'A') + "\nusername=admin\n");
  EXPECT_EQ(s.reqmetset, "get$Post");
  EXPECT_EQ(s.password, std::string(255, 'A'));
  EXPECT_EQ(s.username, "admin");
  // An empty value stays empty rather than taking the default.
  EXPECT_EQ(Read("reqmetset=\n").reqmetset, "");
}

}  // namespace
}  // namespace varnguard
