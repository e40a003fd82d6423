/*
 * Checks conversion between UTF-8 and the GBK ANSI code page in both directions, and the UTF-8
 * check that guards input. Invalid or unmappable UTF-8 becomes '?', and GBK bytes with no mapping
 * become the replacement character.
 */
#include "platform/code_page.h"

#include <string>

#include <gtest/gtest.h>

namespace varnguard::platform {
namespace {

TEST(CodePageTest, Utf8ToAnsiConvertsAndSubstitutesLikeTheWindowsConverters) {
  const struct {
    const char* name;
    std::string utf8;
    std::string gbk;
  } cases[] = {
      {"ascii unchanged", "select * from t", "select * from t"},
      {"empty", "", ""},
      {"chinese", "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},  // 中文
      {"full-width space", "\xE3\x80\x80", "\xA1\xA1"},
      {"euro sign", "\xE2\x82\xAC", "\x80"},
      {"emoji lacks a GBK form", "a\xF0\x9F\x98\x80z", "a?z"},
      {"stray continuation byte", "a\x80z", "a?z"},
      {"truncated sequence", "a\xE4\xB8", "a?"},
      {"truncated then ascii",
       "\xE4\xB8"
       "z",
       "?z"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"GBK bytes are not UTF-8", "\xD6\xD0\xCE\xC4", "????"},
      // glibc drops the tag characters U+E0000 to U+E007F; GBK lacks them.
      {"tag character, found by the fuzzer", "[<$\xF3\xA0\x80\x80", "[<$?"},
      {"last tag character",
       "a\xF3\xA0\x81\xBF"
       "b",
       "a?b"},
      {"tag between chinese", "\xE4\xB8\xAD\xF3\xA0\x80\x81\xE6\x96\x87", "\xD6\xD0?\xCE\xC4"},
      {"past the tag block", "a\xF3\xA0\x82\x80", "a?"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToAnsi(c.utf8), c.gbk) << c.name;
}

TEST(CodePageTest, AnsiToUtf8RoundTripsAndMarksBadBytes) {
  EXPECT_EQ(AnsiToUtf8("plain"), "plain");
  EXPECT_EQ(AnsiToUtf8("\xD6\xD0\xCE\xC4"), "\xE4\xB8\xAD\xE6\x96\x87");
  // A byte with no GBK meaning decodes to the UTF-8 form of U+FFFD rather than being dropped.
  EXPECT_EQ(AnsiToUtf8("a\xFF"), "a\xEF\xBF\xBD");
  const std::string utf8 = "\xE6\x9C\xAC\xE6\xAC\xA1\xE6\x8B\xA6\xE6\x88\xAA";  // 本次拦截
  // A round trip returns the same text only when every character has a GBK form.
  EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi(utf8)), utf8);
}

TEST(CodePageTest, ValidatesUtf8) {
  EXPECT_TRUE(IsValidUtf8("abc\xE4\xB8\xAD"));
  // An overlong NUL, a value above U+10FFFF and a truncated sequence are all refused.
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(IsValidUtf8("\xE4\xB8"));
}

}  // namespace
}  // namespace varnguard::platform
