#include "engine/core/filter_text.h"

#include <gtest/gtest.h>

#include "engine/core/text.h"

namespace varnguard {
namespace {

TEST(FilterTextTest, RemovesSeparatorsAndLowerCases) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"keyword split by separators", "Se-le ct&nbsp;(x)", "selectx"},
      {"full stops go", "a.b", "ab"},
      {"upper-case nbsp", "a&NBSP;b", "ab"},
      {"ampersand without nbsp", "a&b;c", "ab;c"},
      {"nbsp cut short", "a&nbsp", "anbsp"},
      {"all 29 characters", "\r\n\t'\" +-_()[]{}<>*$#@!~,?:&/=x", "x"},
      {"kept characters", "09;%\\|^`az", "09;%\\|^`az"},
      {"empty", "", ""},
      {"full-width space",
       "a\xA1\xA1"
       "b",
       "ab"},
      {"full-width space split across characters stays", "\xB0\xA1\xA1\xB0", "\xB0\xA1\xA1\xB0"},
      {"second byte 0x40 stays with its character", "\x81\x40x", "\x81\x40x"},
      {"second byte in A-Z is not lower-cased",
       "\x81\x41"
       "A",
       "\x81\x41"
       "a"},
      {"second byte equal to a separator stays", "\x81\x5B\x81\x7E", "\x81\x5B\x81\x7E"},
      {"lead byte at the end stands alone", "A\x81", "a\x81"},
      {"chinese keyword closed up", "\xB6\xC4 \xB2\xA9", "\xB6\xC4\xB2\xA9"},  // 赌 博
  };
  for (const auto& c : cases) {
    // A copy is made because the filter changes its argument.
    std::string text = c.in;
    vgdFilterText(text);
    EXPECT_EQ(text, c.out) << c.name;
  }
}

TEST(Utf8ToGbTest, ConvertsUtf8AndLeavesAsciiAlone) {
  EXPECT_EQ(UTF8ToGB("abc<>"), "abc<>");
  EXPECT_EQ(UTF8ToGB("\xE8\xB5\x8C\xE5\x8D\x9A"), "\xB6\xC4\xB2\xA9");  // 赌博
  EXPECT_EQ(UTF8ToGB("\xB6\xC4\xB2\xA9"), "???");                       // GBK is not UTF-8
}

}  // namespace
}  // namespace varnguard
