/*
 * Checks the service's message splitter and digest comparison. Each splitting case pairs a raw
 * message with the fields it must give. Each digest case changes one thing at a time: one
 * character, the length, or the letter case.
 */
#include "service/msg_fields.h"

#include <gtest/gtest.h>

namespace varnguard::service {
namespace {

TEST(SplitMessageTest, RunsOfDollarsSeparateAndEveryMessageEndsWithAnEmptyEntry) {
  const struct {
    const char* message;
    MsgFields entries;
  } cases[] = {
      {"varnguard$$$chkhost$$$a$$$b$$$d", {"varnguard", "chkhost", "a", "b", "d", ""}},
      {"varnguard$chkhost$$$$$$$a", {"varnguard", "chkhost", "a", ""}},
      {"$$varnguard$", {"varnguard", ""}},
      {"varnguard", {"varnguard", ""}},
      {"", {""}},
      {"$$$$$$", {""}},
      {"a$$$!!!$$$b", {"a", "", "b", ""}},  // "!!!" stands for an empty field
      {"!!!", {"", ""}},
      {"a$!!!!$b", {"a", "!!!!", "b", ""}},  // only exactly "!!!"
      {"a$ !!! $b\r\n", {"a", " !!! ", "b\r\n", ""}},
  };
  for (const auto& c : cases) {
    // The raw message is streamed after a failure so the failing case can be told apart. For
    // example, "$$$$$$" gives only the trailing empty entry, because a run of dollars yields no
    // empty fields between its signs.
    EXPECT_EQ(SplitMessage(c.message), c.entries) << c.message;
  }
}

TEST(DigestMatchesTest, IgnoresLetterCaseOfTheReceivedDigestAndNothingElse) {
  const std::string expected = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(DigestMatches(expected, expected));
  EXPECT_TRUE(DigestMatches("0123456789ABCDEF0123456789AbCdEf", expected));
  EXPECT_FALSE(DigestMatches("0123456789abcdef0123456789abcdee", expected));
  EXPECT_FALSE(DigestMatches("1123456789abcdef0123456789abcdef", expected));
  EXPECT_FALSE(DigestMatches("0123456789abcdef0123456789abcde", expected));
  EXPECT_FALSE(DigestMatches(expected + "\n", expected));
  EXPECT_FALSE(DigestMatches("", expected));
}

}  // namespace
}  // namespace varnguard::service
