/*
 * Checks IniFile, which parses text in the Windows profile format and looks values up by section
 * and key. It also checks WriteIniString, which rewrites a single key in a file. The rewrite keeps
 * the rest of the text, any byte order mark, the line ending, and the owner, group and mode.
 */
#include "platform/ini_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnguard::platform {
namespace {

TEST(IniFileTest, FollowsTheProfileRulesForNamesAndValues) {
  // The input begins with a byte order mark and uses CRLF. Its first [varnguard] section, written
  // with blanks and mixed case, comes after a key that belongs to no section and after another
  // section.
  const IniFile ini = IniFile::Parse(
      "\xEF\xBB\xBF"
      "orphan=1\r\n"
      "[Other]\r\n"
      "key=other\r\n"
      "  [ VarnGuard ]  \r\n"
      "; a comment=ignored\r\n"
      "  Key  =  spaced value  \r\n"
      "quoted=\"  kept  \"\r\n"
      "single='x'\r\n"
      "unbalanced=\"x\r\n"
      "empty=\r\n"
      "key=second wins not\r\n"
      "no equals sign\r\n"
      "eq=a=b\r\n"
      "[varnguard]\r\n"
      "late=from a second section\r\n");
  // Section and key names match without case or outer blanks. A value loses its outer blanks and
  // one matching pair of quotes, while an unbalanced quote stays. Everything after the first '='
  // is kept. Only the first section of a name is read, and the first of two equal keys wins, so
  // 'late' and the second 'key' are not seen; 'orphan' belongs to no section.
  const struct {
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"key", "spaced value"}, {"KEY", "spaced value"},
      {"quoted", "  kept  "},  {"single", "x"},
      {"unbalanced", "\"x"},   {"empty", ""},
      {"eq", "a=b"},           {"orphan", std::nullopt},
      {"late", std::nullopt},  {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = ini.Find("varnguard", c.key);
    ASSERT_EQ(found.has_value(), c.value.has_value()) << c.key;
    if (found) {
      EXPECT_EQ(*found, *c.value) << c.key;
    }
  }
  EXPECT_EQ(ini.Find("other", "key"), "other");
}

TEST(IniFileTest, StringsFallBackAndAreCutAt255Bytes) {
  // A 300-byte value comes back as its first 255 bytes. The fallback applies only to an absent
  // key, so an empty value stays empty.
  const IniFile ini = IniFile::Parse("[s]\nlong=" + std::string(300, 'x') + "\nempty=\n");
  EXPECT_EQ(ini.GetString("s", "long", ""), std::string(255, 'x'));
  EXPECT_EQ(ini.GetString("s", "missing", "GET$POST$HEAD"), "GET$POST$HEAD");
  EXPECT_EQ(ini.GetString("s", "empty", "default"), "");
}

TEST(IniFileTest, IntegersAreReadLikeGetPrivateProfileInt) {
  const IniFile ini = IniFile::Parse(
      "[s]\nplain=1024\nneg=-3\nplus=+7\ntrail=12abc\nword=abc\nempty=\nspace= 5 \n"
      "huge=4294967297\n");
  // Only leading digits after blanks and a sign count, so 12abc reads 12 and abc reads 0. An empty
  // value falls back like a missing key. 4294967297 reads 1, the value wrapped at 32 bits.
  const struct {
    const char* key;
    std::int32_t expected;
  } cases[] = {
      {"plain", 1024}, {"neg", -3},  {"plus", 7}, {"trail", 12},   {"word", 0},
      {"empty", 99},   {"space", 5}, {"huge", 1}, {"missing", 99},
  };
  for (const auto& c : cases) EXPECT_EQ(ini.GetInt("s", c.key, 99), c.expected) << c.key;
}

TEST(IniFileTest, MissingFileReadsAsEmpty) {
  testing::TempDir dir;
  // A missing file loads as an empty IniFile, not an error.
  EXPECT_FALSE(IniFile::Load(dir / "none.ini").Find("s", "k"));
}

TEST(IniFileTest, WriteReplacesInPlaceAddsAndKeepsTheRest) {
  testing::TempDir dir;
  const auto path = dir / "Varnguard.ini";
  testing::WriteFile(
      path, "; settings\r\n[varnguard]\r\nblocksql=1\r\npassword=old\r\n\r\n[other]\r\nx=1\r\n");

  // Section and key match without case. The replaced line takes the new spelling of the key. A new
  // key goes after the last key of its section, before the blank line. A new section is appended
  // after one blank line.
  ASSERT_TRUE(WriteIniString(path, "VARNGUARD", "Password", "NEW"));
  ASSERT_TRUE(WriteIniString(path, "varnguard", "username", "admin"));
  ASSERT_TRUE(WriteIniString(path, "third", "k", "v"));
  EXPECT_EQ(testing::ReadFile(path),
            "; settings\r\n[varnguard]\r\nblocksql=1\r\nPassword=NEW\r\nusername=admin\r\n\r\n"
            "[other]\r\nx=1\r\n\r\n[third]\r\nk=v\r\n");
  const IniFile ini = IniFile::Load(path);
  EXPECT_EQ(ini.Find("varnguard", "password"), "NEW");
  EXPECT_EQ(ini.Find("third", "k"), "v");
}

// A file that starts with a byte order mark keeps it: the mark is not read
// as part of the first line, so text after it that looks like a second mark
// must not become the file's start.
TEST(IniFileTest, WriteKeepsTheByteOrderMark) {
  testing::TempDir dir;
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"one mark", "\xEF\xBB\xBF[s]\r\nk=1\r\n", "\xEF\xBB\xBF[s]\r\nk=2\r\n"},
      // Found by fuzz_ini_file: the second mark hid a section that became the
      // first of its name once the first mark was dropped.
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF[s]x\n", "\xEF\xBB\xBF\xEF\xBB\xBF[s]x\n\n[s]\nk=2\n"},
      {"no mark", "[s]\nk=1\n", "[s]\nk=2\n"},
  };
  // With two marks only the first is a mark, so the line starting with the second is not read as
  // section s. The key therefore goes into a new [s] appended at the end, using the file's own LF
  // line ending.
  for (const auto& c : cases) {
    const auto path = dir / "bom.ini";
    testing::WriteFile(path, c.before);
    ASSERT_TRUE(WriteIniString(path, "s", "k", "2")) << c.name;
    EXPECT_EQ(testing::ReadFile(path), c.after) << c.name;
    EXPECT_EQ(IniFile::Load(path).Find("s", "k"), "2") << c.name;
  }
}

// A settings file the service reads through its group (0640, owned by
// another user and group) keeps owner, group and mode when an
// administrator rewrites it as root.
TEST(IniFileTest, WriteKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  testing::TempDir dir;
  const auto path = dir / "Varnguard.ini";
  testing::WriteFile(path, "[varnguard]\r\nk=1\r\n");
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Written as root, the file must keep 4321:4322 and mode 0640, not end up owned by root with a
  // default mode.
  ASSERT_TRUE(WriteIniString(path, "varnguard", "k", "2"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(IniFile::Load(path).Find("varnguard", "k"), "2");
}

TEST(IniFileTest, WriteCreatesAPrivateFile) {
  testing::TempDir dir;
  const auto path = dir / "new.ini";
  // private_file makes a new file readable only by its owner. The file holds just the section
  // header and key, in CRLF lines.
  ASSERT_TRUE(WriteIniString(path, "varnguard", "password", "x", /*private_file=*/true));
  EXPECT_EQ(testing::ReadFile(path), "[varnguard]\r\npassword=x\r\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing parent folder is not created; the write fails.
  EXPECT_FALSE(WriteIniString(dir / "missing" / "x.ini", "s", "k", "v"));
}

}  // namespace
}  // namespace varnguard::platform
