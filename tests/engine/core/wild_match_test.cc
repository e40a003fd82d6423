#include "engine/core/wild_match.h"

#include "common/ascii.h"

#include <string>
#include <vector>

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
      {"ABC", "abc", false},               // case counts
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
      {"a?c", "a?c", true},         // "?" in the text is an ordinary byte
      {"a\\*", "a\\*", true},       // no escapes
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

namespace varnguard {
namespace {

// The matcher of the rules, written with backtracking: a pattern position
// and a text position go in step, and on a mismatch the scan goes back to
// just after the last "*", which takes one more byte of the text.
bool BacktrackingMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      p = star_p;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

TEST(WildMatchTest, AgreesWithBacktrackingOnEveryShortPatternAndText) {
  // Every pattern of up to 5 symbols over {a, B, ?, *} against every text of
  // up to 5 letters over {a, b, A, B}, exactly and ignoring case.
  const std::string pattern_symbols = "aB?*";
  std::vector<std::string> patterns = {""}, texts = {""};
  for (std::size_t i = 0; i < patterns.size() && patterns[i].size() < 5; ++i) {
    for (char c : pattern_symbols) patterns.push_back(patterns[i] + c);
  }
  for (std::size_t i = 0; i < texts.size() && texts[i].size() < 5; ++i) {
    for (char c : std::string("abAB")) texts.push_back(texts[i] + c);
  }
  for (const std::string& pattern : patterns) {
    for (const std::string& text : texts) {
      ASSERT_EQ(vgdWildMatch(pattern, text), BacktrackingMatch(pattern, text))
          << "pattern '" << pattern << "' text '" << text << "'";
      ASSERT_EQ(WildMatchIgnoringCase(pattern, text),
                BacktrackingMatch(AsciiLower(pattern), AsciiLower(text)))
          << "pattern '" << pattern << "' text '" << text << "' ignoring case";
    }
  }
}

}  // namespace
}  // namespace varnguard
