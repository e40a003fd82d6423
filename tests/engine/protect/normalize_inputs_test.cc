// The protection layer's reading of values: the normal form, the spam and
// shell forms, and the readers of queries, cookies, JSON and multipart
// bodies.  This file is compiled as UTF-8: its Chinese texts are UTF-8 bytes,
// as a browser posts them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/protect/inputs.h"
#include "engine/protect/normalize.h"

namespace varnguard::protect {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// The cases together fix how many percent rounds run: "%25252e" carries two "%25" layers over
// "%2e" and comes out as ".", so three rounds suffice. "%2525252525252e" carries six layers and
// comes out as "%252e", one layer still on. Each round strips one layer, so five rounds ran. "%zz"
// and a lone "%" are not escapes, so they stay as typed.
TEST(NormalizeTest, UndoesEveryEncodingItKnows) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text is lower-cased", "Hello World", "hello world"},
      {"percent escapes", "%55NION%20select", "union select"},
      {"double encoding", "%252e%252e%252f", "../"},
      {"triple encoding", "%25252e", "."},
      {"bounded rounds leave deeper encodings", "%2525252525252e", "%252e"},
      {"stray percent stays", "100% sure %zz", "100% sure %zz"},
      {"IIS %u escapes", "%u003cscript%u003e", "<script>"},
      {"full-width via %u", "%uff1cscript%uff1e", "<script>"},
      {"script escapes", "\\u0061lert\\x28", "alert("},
      {"numeric entities with and without semicolon", "&#106;&#x61;vascript&#58", "javascript:"},
      {"named entities", "java&Tab;script&colon;x", "java script:x"},
      {"escaped angle brackets stay text", "&lt;script&gt;", "&lt;script&gt;"},
      {"overlong UTF-8 slash", std::string("..\xC0\xAF..\xC0\xAF", 8), "../../"},
      {"three-byte overlong dot", std::string("\xE0\x80\xAE\xE0\x80\xAE/", 7), "../"},
      {"NUL removed", std::string("ev\0al", 5), "eval"},
      {"escaped NUL removed", "pass%00wd", "passwd"},
      {"zero-width removed", "se\xE2\x80\x8Blect", "select"},
      {"full-width letters", "\xEF\xBC\xB3\xEF\xBC\xA5\xEF\xBC\xAC", "sel"},
      {"look-alike slash and backslash", "..\xE2\x88\x95..\xE2\x88\x96", "../../"},
      {"backslash to slash", "..\\..\\boot.ini", "../../boot.ini"},
      {"SQL comments removed", "UNION/**/SELECT/*x*/1", "union select 1"},
      {"comments MySQL runs keep their text", "/*!50000union*/ select", "union select"},
      {"unclosed comment stays", "1 or 1=1/*", "1 or 1=1/*"},
      {"white space collapsed and trimmed", "  a \t\t b  ", "a b"},
      {"a line end survives as one line end", "a \r\n\n b", "a\nb"},
      {"a leading line end stays", "%0a id %0a", "\nid"},
      {"written line ends", "a;id\\n", "a;id"},
      {"UTF-8 Chinese kept", "代开发票", "代开发票"},
      {"GBK read as GBK", "\xB4\xFA\xBF\xAA", "代开"},
      {"GBK percent-encoded", "%B4%FA%BF%AA", "代开"},
      {"GBK beside an entity", "%C1%F9&#21512;%B2%CA", "六合彩"},
      {"broken two-byte slash", "..%c0%5c..%c0%2f", "../../"},
  };
  // Each case is streamed with its name, so a failure names the encoding whose undoing went wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.out) << c.name;
  }
}

// SpamForm is fed the output of Normalize, so entities and escapes are already undone. SpamForm
// then drops spaces, punctuation, separators and zero-width characters, lower-cases Latin letters,
// and maps traditional characters to simplified ones. Two of the cases show this: the second comes
// out equal to the first, and the last drops a full-width colon.
TEST(NormalizeTest, SpamFormKeepsOnlyLettersDigitsAndCjk) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"代.开|发 票", "代开发票"},  {"代開發票", "代开发票"},
      {"v-i-a-g-r-a!!", "viagra"},  {"O n l i n e   C a s i n o", "onlinecasino"},
      {"赌\xE2\x80\x8D博", "赌博"}, {"QQ：12345", "qq12345"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpamForm(Normalize(c.in)), c.out) << c.in;
  }
  // SimplifiedCharacter works on one code point. A character with no simplified form, such as 'x',
  // comes back unchanged.
  EXPECT_EQ(SimplifiedCharacter(U'賭'), U'赌');
  EXPECT_EQ(SimplifiedCharacter(U'x'), U'x');
}

// ShellForm also runs on normalized text. It drops inserted quotes, "$@" and "^", and turns ${IFS}
// and $IFS$9 into a space. A brace list becomes its words with a space at each end. Lookups such
// as ${lower:j}, ${::-j} and ${env:NaN:-j} fold to the letters they yield, so the plain "${jndi:"
// prefix shows.
TEST(NormalizeTest, ShellFormUndoesShellTricks) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"w'h'o'am'i", "whoami"},
      {"c\"a\"t /etc/passwd", "cat /etc/passwd"},
      {"cat${IFS}/etc/passwd", "cat /etc/passwd"},
      {"cat$IFS$9/etc/passwd", "cat /etc/passwd"},
      {"{cat,/etc/passwd}", " cat /etc/passwd "},
      {"who$@ami", "whoami"},
      {"${${lower:j}ndi:ldap://x}", "${jndi:ldap://x}"},
      {"${${::-j}${::-n}${::-d}${::-i}:rmi://x}", "${jndi:rmi://x}"},
      {"${${env:NaN:-j}ndi${env:NaN:-:}ldap://x}", "${jndi:ldap://x}"},
      {"p^i^n^g", "ping"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellForm(Normalize(c.in)), c.out) << c.in;
  }
}

// Values that are already in their normal form come back as they are, not
// copied; one byte anywhere that a step changes, the last one included,
// sends the value through every step.
TEST(NormalizeTest, PlainValuesAreKeptAndAnyChangeIsSeen) {
  // "kept" means the returned view points at the input's own bytes.
  const struct {
    std::string in;
    std::string out;
    bool kept;  // the value itself comes back, not a copy
  } cases[] = {
      {"", "", true},
      {"already normal, a/b c.d=e_f", "already normal, a/b c.d=e_f", true},
      {"abc%41", "abca", false},
      {"abc%4", "abc%4", false},
      {"abc&#65", "abca", false},
      {"abc&lt", "abc&lt", false},
      {"abc\\", "abc/", false},
      {"abc\\n", "abc", false},
      {"abcD", "abcd", false},
      {"abc ", "abc", false},
      {" abc", "abc", false},
      {"a  b", "a b", false},
      {"abc\t", "abc", false},
      {"a\nb", "a\nb", false},
      {std::string("abc\0", 4), "abc", false},
      {"abc/", "abc/", true},
      {"abc/*", "abc/*", false},
      {"a/*b*/c", "a c", false},
      {"abc\xEF\xBC\xA4", "abcd", false},
      {"abc\xE4\xB8\xAD", "abc\xE4\xB8\xAD", false},
  };
  // Some values come back equal to their input and still are not kept: "abc%4", "a\nb" and the
  // last case. So "kept" records whether any step fired on a byte, not whether the text ended up
  // different.
  for (const auto& c : cases) {
    std::string buffer;
    EXPECT_EQ(Normalize(c.in), c.out) << c.in;
    // The returned view points either at c.in or at other storage, so it is read only while c.in
    // and buffer are alive in this iteration.
    const std::string_view normal = Normalize(c.in, &buffer);
    EXPECT_EQ(normal, c.out) << c.in;
    EXPECT_EQ(normal.data() == c.in.data(), c.kept) << c.in;
  }
}

// The shell form, unlike Normalize, is checked as kept exactly when its text equals the input.
TEST(NormalizeTest, FormsOfPlainValuesAreKeptAndAnyChangeIsSeen) {
  const struct {
    std::string in;
    std::string shell;
    std::string spam;
  } cases[] = {
      {"", "", ""},
      {"cat /etc/passwd, please", "cat /etc/passwd, please", "catetcpasswdplease"},
      {"whoami'", "whoami", "whoami"},
      {"who$@", "who", "who"},
      {"a^", "a", "a"},
      {"a,b}", "a,b ", "ab"},
      {"{a,b}", " a b ", "ab"},
      {"\x01", "${", ""},
      {"x-y", "x-y", "xy"},
      {"\xE8\xB3\xAD", "\xE8\xB3\xAD", "\xE8\xB5\x8C"},
  };
  // "a,b}" keeps its comma while "{a,b}" loses both commas, so commas become spaces only inside an
  // opened brace. A lone closing brace still becomes a space.
  for (const auto& c : cases) {
    std::string buffer;
    EXPECT_EQ(ShellForm(c.in), c.shell) << c.in;
    const std::string_view shell = ShellForm(c.in, &buffer);
    EXPECT_EQ(shell, c.shell) << c.in;
    EXPECT_EQ(shell.data() == c.in.data(), c.in == c.shell) << c.in;
    // The spam form is checked only by value, with and without the scratch buffer.
    EXPECT_EQ(SpamForm(c.in), c.spam) << c.in;
    EXPECT_EQ(SpamForm(c.in, &buffer), c.spam) << c.in;
  }
  // plus_is_space decides whether '+' decodes to a space. "%2" and "%zz" are not escapes and stay
  // literal, while the valid "%41" after them still decodes.
  const struct {
    std::string in;
    bool plus_is_space;
    std::string out;
  } decoded[] = {
      {"", true, ""},           {"a-b", true, "a-b"},   {"ab+", true, "ab "},
      {"ab+", false, "ab+"},    {"ab%2", true, "ab%2"}, {"ab%2B", false, "ab+"},
      {"%zz%41", true, "%zzA"},
  };
  for (const auto& c : decoded) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.out) << c.in;
  }
}

// The string is split on '&' before decoding, so "%26" stays inside q's value as "a&b". Each named
// pair emits its name and then its value, while "=x", which has an empty name, emits only its
// value. Counting gives 7 inputs: id 2, "=x" 1, flag 2, q 2. So index 3 is flag's name and 4 is
// flag's value.
TEST(InputsTest, QueryNamesAndValues) {
  Inputs inputs;
  ReadUrlencoded("id=1%27+or+1&=x&flag&q=a%26b", "args", Where::kQueryArg, &inputs);
  ASSERT_EQ(inputs.size(), 7u);
  EXPECT_EQ(inputs[0].where, Where::kArgName);
  EXPECT_EQ(inputs[1].location, "args.id");
  EXPECT_EQ(inputs[1].value, "1' or 1");
  EXPECT_EQ(inputs[2].value, "x");             // a value without a name
  EXPECT_EQ(inputs[4].location, "args.flag");  // a bare word is a value too
  EXPECT_EQ(inputs[4].where, Where::kQueryArg);
  EXPECT_EQ(inputs[6].value, "a&b");
}

// Only kCookie entries are collected. Pairs are split on ';' with the spaces around them trimmed,
// values are percent-decoded and stripped of surrounding quotes, and "empty=" yields no cookie
// value.
TEST(InputsTest, Cookies) {
  Inputs inputs;
  ReadCookies("sid=abc%27; theme=\"dark\" ;empty=", &inputs);
  std::vector<std::string> values;
  for (const Input& input : inputs) {
    if (input.where == Where::kCookie) values.push_back(input.location + "=" + input.value);
  }
  EXPECT_THAT(values, ElementsAre("cookie.sid=abc'", "cookie.theme=dark"));
}

TEST(InputsTest, JsonKeysValuesAndEscapes) {
  Inputs inputs;
  ReadJson(
      R"({"user":{"name":"a\u0027 or \"1","tags":["x",{"k":"\ud83d\ude00"}]},"n":12,"b":true})",
      &inputs);
  std::vector<std::string> values;
  std::vector<std::string> names;
  for (const Input& input : inputs) {
    (input.where == Where::kFormArg ? values : names).push_back(input.location + "=" + input.value);
  }
  EXPECT_THAT(values, ElementsAre("json.user.name=a' or \"1", "json.user.tags.0=x",
                                  "json.user.tags.1.k=\xF0\x9F\x98\x80"));
  EXPECT_THAT(names, ElementsAre("json.user=user", "json.user.name=name", "json.user.tags=tags",
                                 "json.user.tags.1.k=k", "json.n=n", "json.b=b"));
}

// Parsing stops at the cut string, and whatever was not read becomes one final kRawBody input, so
// the cut "<script>" is still inspected. Text that is not JSON at all becomes exactly one input
// holding the whole text.
TEST(InputsTest, CutOrMalformedJsonKeepsTheRestAsRaw) {
  Inputs inputs;
  ReadJson(R"({"a":"ok","b":"<script>al)", &inputs);
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.back().where, Where::kRawBody);
  EXPECT_NE(inputs.back().value.find("<script>"), std::string::npos);

  inputs.clear();
  ReadJson("not json at all", &inputs);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].value, "not json at all");
}

// The inputs are, in order: the "title" name at index 0, its value, the file name and the file's
// data. The value excludes the CRLF that comes before the next boundary.
TEST(InputsTest, MultipartFieldsFileNamesAndFileStarts) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"pic\"; filename=\"a.php.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\nGIF89a<?php eval($_POST[x]);?>\r\n--XyZ--\r\n";
  Inputs inputs;
  ReadBody(body, "multipart/form-data; boundary=XyZ", &inputs);
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[1].location, "form.title");
  EXPECT_EQ(inputs[1].value, "hello");
  EXPECT_EQ(inputs[2].where, Where::kFileName);
  EXPECT_EQ(inputs[2].value, "a.php.jpg");
  EXPECT_EQ(inputs[3].where, Where::kFileData);
  EXPECT_EQ(inputs[3].value, "GIF89a<?php eval($_POST[x]);?>");
  // A quoted boundary parameter is returned without its quotes, with its inner space kept.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"q w\""), "q w");
}

// The reader follows the content type: a charset parameter and a "+json" suffix still mean JSON.
// With no type, the body's first character decides, after leading spaces: '{' means JSON,
// otherwise the body is urlencoded. text/plain keeps the whole body as a single raw value named
// "body". Only the last input is checked.
TEST(InputsTest, BodiesByTypeAndByShape) {
  const struct {
    const char* type;
    const char* body;
    Where where;
    const char* location;
  } cases[] = {
      {"application/x-www-form-urlencoded", "a=1", Where::kFormArg, "form.a"},
      {"application/json; charset=utf-8", "{\"a\":\"1\"}", Where::kFormArg, "json.a"},
      {"application/vnd.api+json", "[\"1\"]", Where::kFormArg, "json.0"},
      {"", " {\"a\":\"1\"}", Where::kFormArg, "json.a"},
      {"", "a=1", Where::kFormArg, "form.a"},
      {"text/plain", "a=1", Where::kRawBody, "body"},
  };
  for (const auto& c : cases) {
    Inputs inputs;
    ReadBody(c.body, c.type, &inputs);
    ASSERT_FALSE(inputs.empty()) << c.type;
    EXPECT_EQ(inputs.back().where, c.where) << c.type << " " << c.body;
    EXPECT_EQ(inputs.back().location, c.location) << c.type << " " << c.body;
  }
}

// Once kMaxFields fields have been read, the rest of the body becomes one raw value. So there are
// at most a name and a value per field plus one more input, and the trailing "<script>" stays
// visible.
TEST(InputsTest, ManyFieldsEndInOneRawValue) {
  std::string body;
  for (std::size_t i = 0; i < kMaxFields + 10; ++i) body += "a=1&";
  body += "last=<script>";
  Inputs inputs;
  ReadUrlencoded(body, "form", Where::kFormArg, &inputs);
  EXPECT_LE(inputs.size(), 2 * kMaxFields + 1);
  EXPECT_NE(inputs.back().value.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace varnguard::protect
