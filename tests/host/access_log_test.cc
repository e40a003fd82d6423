// The access log's two line formats and their escapes.
#include "host/access_log.h"

#include <gtest/gtest.h>

namespace varnguard::host {
namespace {

constexpr std::time_t kWhen = 1765769070;  // 2025-12-15 03:24:30 UTC

AccessRecord Record() {
  AccessRecord r;
  r.client = "10.0.0.7";
  r.when = kWhen;
  r.method = "GET";
  r.target = "/a.asp?id=1";
  r.status = 403;
  r.bytes = 512;
  r.referer = "http://site/";
  r.user_agent = "curl/8.5";
  r.micros = 123;
  return r;
}

// Starts from a non-empty string, so each case also checks that FormatAccessLine replaces the
// line's contents instead of appending to them.
std::string Line(const AccessRecord& r, AccessLogFormat format) {
  std::string line = "left over from the last line";
  FormatAccessLine(r, line, format);
  return line;
}

TEST(AccessLogTest, LinesOfBothFormatsWithAndWithoutABlock) {
  // Only a record with a check and a rule gets them in its line: text adds block= and rule= after
  // the duration, and JSON adds "block" and "rule" keys at the end of the object.
  AccessRecord blocked = Record();
  blocked.block_check = "urlsql";
  blocked.block_rule = "*union*select*";
  // An empty referer or agent is written as "-" in text but as an empty JSON string, and a version
  // of 10 shows as HTTP/1.0 where the default record shows HTTP/1.1.
  AccessRecord bare = Record();
  bare.referer = "";
  bare.user_agent = "";
  bare.version = 10;
  bare.status = 200;
  const struct {
    const char* name;
    AccessRecord record;
    AccessLogFormat format;
    std::string line;
  } cases[] = {
      {"text", Record(), AccessLogFormat::kText,
       "10.0.0.7 - - [15/Dec/2025:03:24:30 +0000] \"GET /a.asp?id=1 HTTP/1.1\" 403 512 "
       "\"http://site/\" \"curl/8.5\" 123us\n"},
      {"text, blocked", blocked, AccessLogFormat::kText,
       "10.0.0.7 - - [15/Dec/2025:03:24:30 +0000] \"GET /a.asp?id=1 HTTP/1.1\" 403 512 "
       "\"http://site/\" \"curl/8.5\" 123us block=\"urlsql\" rule=\"*union*select*\"\n"},
      {"text, empty fields", bare, AccessLogFormat::kText,
       "10.0.0.7 - - [15/Dec/2025:03:24:30 +0000] \"GET /a.asp?id=1 HTTP/1.0\" 200 512 "
       "\"-\" \"-\" 123us\n"},
      {"json", Record(), AccessLogFormat::kJson,
       "{\"time\":\"2025-12-15T03:24:30Z\",\"client\":\"10.0.0.7\",\"method\":\"GET\","
       "\"target\":\"/a.asp?id=1\",\"protocol\":\"HTTP/1.1\",\"status\":403,\"bytes\":512,"
       "\"referer\":\"http://site/\",\"agent\":\"curl/8.5\",\"duration_us\":123}\n"},
      {"json, blocked", blocked, AccessLogFormat::kJson,
       "{\"time\":\"2025-12-15T03:24:30Z\",\"client\":\"10.0.0.7\",\"method\":\"GET\","
       "\"target\":\"/a.asp?id=1\",\"protocol\":\"HTTP/1.1\",\"status\":403,\"bytes\":512,"
       "\"referer\":\"http://site/\",\"agent\":\"curl/8.5\",\"duration_us\":123,"
       "\"block\":\"urlsql\",\"rule\":\"*union*select*\"}\n"},
      {"json, empty fields", bare, AccessLogFormat::kJson,
       "{\"time\":\"2025-12-15T03:24:30Z\",\"client\":\"10.0.0.7\",\"method\":\"GET\","
       "\"target\":\"/a.asp?id=1\",\"protocol\":\"HTTP/1.0\",\"status\":200,\"bytes\":512,"
       "\"referer\":\"\",\"agent\":\"\",\"duration_us\":123}\n"},
  };
  // Each failure names its case, since all six share one assertion.
  for (const auto& c : cases) EXPECT_EQ(Line(c.record, c.format), c.line) << c.name;
}

// A client's bytes can neither end a field nor start a line: both formats
// escape quotes, backslashes and control bytes; JSON keeps well-formed UTF-8
// and writes every other byte as \u00XX, so the line stays valid UTF-8.
TEST(AccessLogTest, RequestTextsAreEscaped) {
  const struct {
    const char* name;
    std::string in, text, json;
  } cases[] = {
      {"empty", "", "", ""},
      {"plain", "a b/c?d=e&f", "a b/c?d=e&f", "a b/c?d=e&f"},
      {"quote and backslash", "a\"b\\c", "a\\x22b\\x5Cc", "a\\\"b\\\\c"},
      {"line ends and tab", "a\r\nb\tc", "a\\x0D\\x0Ab\\x09c", "a\\r\\nb\\tc"},
      {"other control bytes", std::string("a\0b\x1b\x7f", 5), "a\\x00b\\x1B\\x7F",
       "a\\u0000b\\u001B\\u007F"},
      {"UTF-8 of two, three and four bytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\\xC3\\xA9\\xE4\\xB8\\xAD\\xF0\\x9F\\x98\\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"GBK", "\xD6\xD0\xCE\xC4", "\\xD6\\xD0\\xCE\\xC4", "\\u00D6\\u00D0\\u00CE\\u00C4"},
      {"lone continuation byte", "a\x80z", "a\\x80z", "a\\u0080z"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF", "\\u00C0\\u00AF"},
      {"overlong of three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF", "\\u00E0\\u0080\\u00AF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\\u00ED\\u00A0\\u0080"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80",
       "\\u00F4\\u0090\\u0080\\u0080"},
      {"cut at the end", "a\xE4\xB8", "a\\xE4\\xB8", "a\\u00E4\\u00B8"},
      {"cut before a quote", "\xE4\xB8\"", "\\xE4\\xB8\\x22", "\\u00E4\\u00B8\\\""},
      {"bytes that never start a character", "\xFF\xFE\xF5", "\\xFF\\xFE\\xF5",
       "\\u00FF\\u00FE\\u00F5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start as "[", so the checks also prove the escapers append and leave earlier
    // contents alone.
    std::string text = "[", json = "[";
    AppendLogEscaped(text, c.in);
    AppendJsonEscaped(json, c.in);
    EXPECT_EQ(text, "[" + c.text);
    EXPECT_EQ(json, "[" + c.json);
  }
}

// A forged field in each text: the line still has exactly the fields it is
// made of.
TEST(AccessLogTest, AForgedFieldStaysInsideItsOwn) {
  // The agent tries to close its JSON string and add a status key, and the rule tries to close its
  // text field, add block=none and start a new line.
  AccessRecord r = Record();
  r.user_agent = "x\", \"status\":200, \"a\":\"";
  r.block_check = "urlsql";
  r.block_rule = "r\" block=\"none\n";
  const std::string json = Line(r, AccessLogFormat::kJson);
  // Every quote of the forged agent is backslash-escaped, so the value ends only at the final bare
  // quote.
  EXPECT_NE(json.find("\"agent\":\"x\\\", \\\"status\\\":200, \\\"a\\\":\\\"\""), std::string::npos)
      << json;
  // The one newline is the terminator at the very end: the rule's newline was escaped in JSON too.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  const std::string text = Line(r, AccessLogFormat::kText);
  // The rule's quotes become \x22 and its newline \x0A, so the real closing quote and newline
  // still end the line.
  EXPECT_NE(text.find(" block=\"urlsql\" rule=\"r\\x22 block=\\x22none\\x0A\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace
}  // namespace varnguard::host
