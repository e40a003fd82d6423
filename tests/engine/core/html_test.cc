// Texts the engine writes into its own pages and scripts.
#include "engine/core/html.h"

#include <gtest/gtest.h>

namespace varnguard {
namespace {

TEST(JsStringEscapeTest, OnlyPlainAsciiStaysEverythingElseIsAUnicodeEscape) {
  const struct {
    std::string gbk, expected;
  } cases[] = {
      {"casino 1.2", "casino 1.2"},
      {"\xB6\xC4\xB2\xA9", "\\u8d4c\\u535a"},  // 赌博 in GBK
      {"a'b\"c\\d", "a\\u0027b\\u0022c\\u005cd"},
      {"</script><b>", "\\u003c/script\\u003e\\u003cb\\u003e"},
      {"line\r\nnext", "line\\u000d\\u000anext"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsStringEscape(c.gbk), c.expected) << c.gbk;
}

}  // namespace
}  // namespace varnguard
