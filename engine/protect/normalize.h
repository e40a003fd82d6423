// The protection layer's reading of a request value: every encoding an
// attacker can hide a payload behind is undone before the rules see it, so a
// rule is written once, in plain lower-case text.
//
// All routines are pure functions of their input; any thread may call them.
#ifndef VARNGUARD_ENGINE_PROTECT_NORMALIZE_H_
#define VARNGUARD_ENGINE_PROTECT_NORMALIZE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace varnguard::protect {

// How many rounds of percent and entity decoding a value gets at most: enough
// for double and triple encoding, bounded so a crafted value cannot make the
// work grow.
inline constexpr int kDecodeRounds = 4;

// The normal form of a value, UTF-8 and lower-case, in these steps:
//  1. up to kDecodeRounds rounds in all, until a round changes nothing:
//     first of percent escapes alone (%41), whose bytes are then read as
//     UTF-8 when they are UTF-8 and as GBK otherwise, then of every escape:
//     percent escapes, IIS escapes (%u0041), script escapes (\u0041,
//     \x41, \n, \r, \t) and HTML character references (&#65; &#x41; &quot; ..., the
//     semicolon optional; references to "<" and ">" stay as they are, since
//     a page shows them as text and never reads them as a tag);
//  2. the bytes read as UTF-8 when they are UTF-8 (overlong forms decoded to
//     the character they spell; C0 before ".", "/" or "\" is dropped),
//     otherwise as GBK;
//  3. NUL and zero-width characters removed; full-width ASCII and look-alike
//     slashes and dots turned into ASCII; non-breaking and ideographic spaces
//     into a blank;
//  4. backslash turned into slash;
//  5. SQL block comments removed (/*...*/ becomes a blank; the text of a
//     /*!...*/ comment, which MySQL runs, stays);
//  6. runs of white space collapsed into one blank, or into one line end
//     when the run holds one (a line end separates shell commands); blanks
//     at the start and the end removed;
//  7. ASCII letters lower-cased.
std::string Normalize(std::string_view value);
// The same, without a copy where it can: the normal form is `value` itself
// when no step changes it, otherwise it is built in `*buffer` (whose memory a
// caller reuses from one value to the next).  The view is valid while
// `value` and `*buffer` are.
std::string_view Normalize(std::string_view value, std::string* buffer);

// The form spam keywords are looked for in: the normal form with traditional
// Chinese characters turned into simplified ones and everything but letters,
// digits and CJK characters dropped, so "代.开|发 票", "發票" and
// "v-i-a-g-r-a" read "代开发票", "发票" and "viagra".  `normalized` is the
// output of Normalize.
std::string SpamForm(std::string_view normalized);
// The same, built in `*buffer`; `normalized` itself when nothing is dropped.
std::string_view SpamForm(std::string_view normalized, std::string* buffer);

// The form shell commands are looked for in: the normal form with the tricks
// a shell undoes undone: quotes and carets that split words ("w'h'o'am'i"),
// $@ and $*, ${IFS} and $IFS$9 for blanks, brace lists ({cat,/etc/passwd}),
// and the lookups of logging libraries (${lower:j}, ${::-n}, ${env:X:-d})
// unfolded to the letters they give.
std::string ShellForm(std::string_view normalized);
// The same, built in `*buffer`; `normalized` itself when it holds nothing a
// shell undoes.
std::string_view ShellForm(std::string_view normalized, std::string* buffer);

// One round of percent decoding as forms are read: "+" becomes a blank when
// `plus_is_space`, "%XX" its byte; anything else stays.
std::string PercentDecode(std::string_view text, bool plus_is_space);

// Appends the UTF-8 form of the code point `cp` to `out`.
void AppendUtf8(char32_t cp, std::string* out);

// The simplified character for a traditional one, or `code_point` itself.
char32_t SimplifiedCharacter(char32_t code_point);

}  // namespace varnguard::protect

#endif  // VARNGUARD_ENGINE_PROTECT_NORMALIZE_H_
