#include "engine/core/wild_match.h"

#include <gtest/gtest.h>

namespace varnguard {
namespace {

TEST(WildMatchTest, MatchesWholeTextAgainstWholePattern) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*c", "abc", true},
      {"*b", "abc", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "", true},
      {"?", "", false},
      {"a*", "a", true},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"ABC", "abc", false},  // case counts
      {"select", "/a.asp?select", false},  // no "*": the whole text only
      {"*select*", "/a.asp?id=1 select x", true},
      {"*union*select*", "/a.asp?id=1 union all select", true},
      {"*union*select*", "/a.asp?id=1 select union", false},
      {"*a*b*c*", "xxaxxbxxcxx", true},
      {"*ab*abc", "abababc", true},  // needs the scan to go back
      {"*aab", "aaab", true},
      {"a*b?d", "aXXbYd", true},
      {"a*b?d", "aXXbd", false},
      {"192.168.*.*", "192.168.0.1", true},
      {"192.168.1.?", "192.168.1.5", true},
      {"192.168.1.?", "192.168.1.15", false},
      {"10.0.0.*", "10.0.0.7", true},
      {"a?c", "a?c", true},   // "?" in the text is an ordinary byte
      {"a\\*", "a\\*", true}, // no escapes
      {"\xD6?", "\xD6\xD0", true},  // "?" takes half of a double-byte character
      {"*<%*eval*request*(*)*%>*", "x=<% eval request(\"a\") %>", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vgdWildMatch(c.pattern, c.text), c.match)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

}  // namespace
}  // namespace varnguard
