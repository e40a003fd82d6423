#include "engine/core/list_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "engine/core/wild_match.h"

namespace varnguard {
namespace {

constexpr EntryRule kAllRules[] = {EntryRule::kWildcard, EntryRule::kWildcardIgnoringCase,
                                   EntryRule::kSubstring, EntryRule::kLoweredSubstring,
                                   EntryRule::kEqualIgnoringCase};

const char* RuleName(EntryRule rule) {
  switch (rule) {
    case EntryRule::kWildcard: return "wildcard";
    case EntryRule::kWildcardIgnoringCase: return "wildcard ignoring case";
    case EntryRule::kSubstring: return "substring";
    case EntryRule::kLoweredSubstring: return "lowered substring";
    case EntryRule::kEqualIgnoringCase: return "equal ignoring case";
  }
  return "?";
}

// Bytes shown as C escapes, for failure messages.
std::string Shown(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out + "\"";
}

// What the hooks did before lists were compiled: every entry tried in turn.
std::vector<std::size_t> Walk(EntryRule rule, const RuleList& list,
                              std::initializer_list<std::string_view> texts) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::string_view text : texts) {
      if (EntryMatches(rule, list[i], text)) {
        found.push_back(i);
        break;
      }
    }
  }
  return found;
}

// Compares every way of asking a compiled matcher with the walk.
void ExpectSameAsWalk(const ListMatcher& matcher, const RuleList& list, std::string_view a,
                      std::string_view b) {
  const EntryRule rule = matcher.rule();
  const std::vector<std::size_t> walked = Walk(rule, list, {a});
  ASSERT_EQ(matcher.Matching({a}), walked) << RuleName(rule) << " text " << Shown(a);
  const std::optional<std::size_t> first = matcher.First(a);
  ASSERT_EQ(first.has_value(), !walked.empty()) << RuleName(rule) << " text " << Shown(a);
  if (first) {
    ASSERT_EQ(*first, walked.front()) << RuleName(rule) << " text " << Shown(a);
  }
  ASSERT_EQ(matcher.Matching({a, b}), Walk(rule, list, {a, b}))
      << RuleName(rule) << " texts " << Shown(a) << " and " << Shown(b);

  const std::vector<ListMatcher::Visit> hits = matcher.Visits({a}, false);
  ASSERT_EQ(hits.size(), walked.size());
  for (std::size_t k = 0; k < hits.size(); ++k) {
    ASSERT_EQ(hits[k].index, walked[k]);
    ASSERT_EQ(&hits[k].entry, &list[walked[k]]);
    ASSERT_TRUE(hits[k].matched);
  }
}

// Generated lists and texts, built from pieces that exercise what the
// compiled form must get right: wildcards, letter case, bytes that are
// syntax to a regular expression, line ends, zero bytes, and GBK characters,
// among them ones whose second byte is an ASCII letter (lower-cased byte by
// byte like any other) and high bytes that are letters in Latin-1 (never
// folded).
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::string Entry() {
    static const std::vector<std::string> kPieces = {"a",        "b",
                                                     "B",        "Z",
                                                     "sel",      "SeLeCt",
                                                     "1",        ".",
                                                     "%27",      "'",
                                                     "/",        "\\",
                                                     "[",        "(",
                                                     ")",        "$",
                                                     "^",        "|",
                                                     "+",        "{2}",
                                                     "\n",       std::string(1, '\0'),
                                                     "\xD6\xD0", "\x81\x41",
                                                     "\x81\x61", "\xC1",
                                                     "\xE1",     "\xA1\xA1",
                                                     "\xFF",     "*",
                                                     "*",        "*",
                                                     "?",        "?"};
    std::string entry;
    const int pieces = Below(7);
    for (int i = 0; i < pieces; ++i) entry += kPieces[Below(kPieces.size())];
    return entry;
  }

  RuleList List(int size) {
    RuleList list;
    while (static_cast<int>(list.size()) < size) {
      const int kind = Below(10);
      if (kind == 0 && !list.empty()) {
        list.push_back(list[Below(list.size())]);  // a duplicate
      } else if (kind == 1 && !list.empty()) {
        list.push_back(FlipCase(list[Below(list.size())]));
      } else if (kind == 2) {
        list.emplace_back(Below(2) ? "" : "**");
      } else {
        list.push_back(Entry());
      }
    }
    return list;
  }

  // A text: random, or one made to match an entry (its "*" filled, its "?"
  // taken by one byte, its letters in either case, something around it).
  std::string Text(const RuleList& list) {
    if (list.empty() || Below(3) == 0) return Entry();
    const std::string& entry = list[Below(list.size())];
    std::string text;
    if (Below(2)) text += Entry();
    for (char c : entry) {
      if (c == '*') {
        if (Below(2)) text += Entry();
      } else if (c == '?') {
        text.push_back(static_cast<char>(Below(256)));
      } else {
        text.push_back(c);
      }
    }
    if (Below(2)) text += Entry();
    return Below(2) ? FlipCase(text) : text;
  }

  std::string FlipCase(std::string text) {
    for (char& c : text) {
      if (Below(2)) c = c >= 'a' && c <= 'z' ? AsciiToUpper(c) : AsciiToLower(c);
    }
    return text;
  }

  int Below(std::size_t n) { return static_cast<int>(random_() % n); }

 private:
  std::mt19937 random_;
};

TEST(ListMatcherTest, AgreesWithTheWalkOnGeneratedListsAndTexts) {
  for (EntryRule rule : kAllRules) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      Generator generate(seed * 7919 + static_cast<unsigned>(rule));
      const RuleList list = generate.List(seed == 12 ? 1500 : generate.Below(80));
      ListMatcher matcher(list, rule);
      std::string error;
      ASSERT_TRUE(matcher.Compile(&error)) << RuleName(rule) << ": " << error;
      ASSERT_TRUE(matcher.compiled());
      for (int t = 0; t < 400; ++t) {
        const std::string a = generate.Text(list);
        const std::string b = generate.Text(list);
        ExpectSameAsWalk(matcher, list, a, b);
        ExpectSameAsWalk(matcher, list, "", a);
      }
    }
  }
}

// Every pattern of up to 4 symbols over {a, B, ?, *, \xC1} in one list,
// against every text of up to 4 bytes over {a, b, A, B, \xE1, \xC1}.
TEST(ListMatcherTest, AgreesWithTheWalkOnEveryShortPatternAndText) {
  RuleList patterns = {""};
  std::vector<std::string> texts = {""};
  for (std::size_t i = 0; i < patterns.size() && patterns[i].size() < 4; ++i) {
    for (char c : std::string("aB?*\xC1")) patterns.push_back(patterns[i] + c);
  }
  for (std::size_t i = 0; i < texts.size() && texts[i].size() < 4; ++i) {
    for (char c : std::string("abAB\xE1\xC1")) texts.push_back(texts[i] + c);
  }
  for (EntryRule rule : kAllRules) {
    ListMatcher matcher(patterns, rule);
    std::string error;
    ASSERT_TRUE(matcher.Compile(&error)) << error;
    for (const std::string& text : texts) ExpectSameAsWalk(matcher, patterns, text, "bA");
  }
}

// The comparisons the walk makes, one entry at a time, as the hooks always
// have: the compiled form is checked against these.
TEST(ListMatcherTest, EntryRulesAreTheHooksComparisons) {
  const struct {
    EntryRule rule;
    const char* entry;
    const char* text;
    bool match;
  } cases[] = {
      {EntryRule::kWildcard, "10.0.0.*", "10.0.0.7", true},
      {EntryRule::kWildcard, "10.0.0.?", "10.0.0.17", false},
      {EntryRule::kWildcard, "*Select*", "/a.asp?select", false},  // case counts
      {EntryRule::kWildcardIgnoringCase, "*Select*", "/a.asp?SELECT", true},
      {EntryRule::kWildcardIgnoringCase, "*\x81\x41*", "x\x81\x61y", true},  // byte by byte
      {EntryRule::kWildcardIgnoringCase, "*\xC1*", "\xE1", false},           // ASCII letters only
      {EntryRule::kWildcardIgnoringCase, "/a.asp", "/a.asp?", false},        // the whole text
      {EntryRule::kSubstring, "casino", "online casino", true},
      {EntryRule::kSubstring, "Casino", "casino", false},
      {EntryRule::kSubstring, "", "anything", true},
      {EntryRule::kLoweredSubstring, "CaSiNo", "casino", true},
      {EntryRule::kLoweredSubstring, "CaSiNo", "CASINO", false},  // the text is lowered already
      {EntryRule::kLoweredSubstring, "\x81\x41", "\x81\x61", true},
      {EntryRule::kEqualIgnoringCase, ".ASP", ".asp", true},
      {EntryRule::kEqualIgnoringCase, ".asp", ".aspx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntryMatches(c.rule, c.entry, c.text), c.match)
        << RuleName(c.rule) << " entry " << Shown(c.entry) << " text " << Shown(c.text);
    const RuleList list = {c.entry};
    ListMatcher matcher(list, c.rule);
    ASSERT_TRUE(matcher.Compile(nullptr));
    EXPECT_EQ(matcher.First(c.text).has_value(), c.match)
        << RuleName(c.rule) << " entry " << Shown(c.entry) << " text " << Shown(c.text);
  }
}

// Entries far longer than Vectorscan takes in one expression are compiled
// too (by a part of them) and still give the walk's answer.
TEST(ListMatcherTest, LongEntriesGiveTheWalksAnswer) {
  std::string gbk;
  for (int i = 0; i < 3000; ++i) gbk += i % 7 ? "\xB6\xC4" : "\x81\x41";
  const RuleList list = {gbk, gbk + "x", "*" + gbk + "*", "*" + gbk + "?" + gbk + "*", "short"};
  const std::vector<std::string> texts = {gbk,
                                          gbk + "x",
                                          "y" + gbk + "x",
                                          "--" + gbk + "\x81" + gbk + "--",
                                          gbk.substr(0, 300),
                                          AsciiLower(gbk),
                                          gbk.substr(0, 4000) + "short"};
  for (EntryRule rule : kAllRules) {
    ListMatcher matcher(list, rule);
    std::string error;
    ASSERT_TRUE(matcher.Compile(&error)) << RuleName(rule) << ": " << error;
    if (rule != EntryRule::kEqualIgnoringCase) {
      EXPECT_GT(matcher.database_bytes(), 0u) << RuleName(rule);
    }
    for (const std::string& text : texts) ExpectSameAsWalk(matcher, list, text, "short");
  }
}

// One-byte entries far into a text: the compiled scan missed "x" after 90
// bytes (found by the list_matcher fuzz target), so a keyword could hide
// behind padding.
TEST(ListMatcherTest, OneByteEntriesAreFoundAnywhereInTheText) {
  const RuleList lists[] = {{"x"}, {"*x*"}, {"\xA9"}, {"x", "union"}};
  const std::vector<std::string> texts = {
      std::string(90, 'a') + "x", std::string(5000, 'a') + "x",
      std::string(117, '\xFF') + "\x0conlin/ecisi\x03o$nline\xA9\x03x",
      std::string(300, ' ') + "union"};
  for (const RuleList& list : lists) {
    for (EntryRule rule : kAllRules) {
      ListMatcher matcher(list, rule);
      std::string error;
      ASSERT_TRUE(matcher.Compile(&error)) << RuleName(rule) << ": " << error;
      for (const std::string& text : texts) ExpectSameAsWalk(matcher, list, text, "");
    }
  }
}

TEST(ListMatcherTest, WalksWithoutACompiledFormAndWhenTheListHasChanged) {
  RuleList list = {"*union*", "*select*"};
  ListMatcher matcher(list, EntryRule::kWildcardIgnoringCase);
  EXPECT_FALSE(matcher.compiled());
  EXPECT_EQ(matcher.Matching({"union select"}), (std::vector<std::size_t>{0, 1}));

  ASSERT_TRUE(matcher.Compile(nullptr));
  EXPECT_TRUE(matcher.compiled());
  EXPECT_EQ(matcher.compiled_entries(), 2u);
  EXPECT_GT(matcher.database_bytes(), 0u);
  list.emplace_back("*drop*");  // grown since the compile: walked, never answered stale
  EXPECT_EQ(matcher.Matching({"drop"}), (std::vector<std::size_t>{2}));

  ASSERT_TRUE(matcher.Compile(nullptr));
  EXPECT_EQ(matcher.Matching({"drop"}), (std::vector<std::size_t>{2}));
  matcher.Reset();
  EXPECT_FALSE(matcher.compiled());
  list[0] = "*x*";  // changed in place after the reset: walked
  EXPECT_EQ(matcher.Matching({"x drop"}), (std::vector<std::size_t>{0, 2}));
}

TEST(ListMatcherTest, VisitsEveryEntryInListOrderWhenWalking) {
  const RuleList list = {"*b*", "*a*", "*c*", "*A*"};
  ListMatcher matcher(list, EntryRule::kWildcard);
  ASSERT_TRUE(matcher.Compile(nullptr));
  const std::vector<ListMatcher::Visit> walked = matcher.Visits({"xa", "cx"}, true);
  ASSERT_EQ(walked.size(), 4u);
  const bool expected[] = {false, true, true, false};
  for (std::size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i].index, i);
    EXPECT_EQ(walked[i].matched, expected[i]) << i;
  }
  const std::vector<ListMatcher::Visit> hits = matcher.Visits({"xa", "cx"}, false);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].entry, "*a*");
  EXPECT_EQ(hits[1].entry, "*c*");
}

TEST(ListMatcherTest, AnEmptyListMatchesNothing) {
  const RuleList list;
  for (EntryRule rule : kAllRules) {
    ListMatcher matcher(list, rule);
    EXPECT_TRUE(matcher.Compile(nullptr));
    EXPECT_TRUE(matcher.Matching({"", "x"}).empty());
    EXPECT_EQ(matcher.database_bytes(), 0u);
  }
}

}  // namespace
}  // namespace varnguard
