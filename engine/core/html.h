// Pieces of HTML that the engine's pages and logs share.
#ifndef VARNGUARD_ENGINE_CORE_HTML_H_
#define VARNGUARD_ENGINE_CORE_HTML_H_

#include <string>
#include <string_view>

namespace varnguard {

inline constexpr std::string_view kMetaContentLanguage =
    "<meta http-equiv=\"Content-Language\" content=\"zh-cn\">";
inline constexpr std::string_view kMetaContentType =
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">";

// "<html>", "<head>" and the two meta lines that open every page the engine
// builds and every attack-log file, each followed by CR LF; the title comes
// next.
std::string PageHeadStart();

// "<html>" to "<body>" of the pages the engine builds, each line followed by
// CR LF, with the title "OrlentaIIS防火墙 " and the vendor's web address.
std::string GeneratedPageHead();

// The style block of the engine's pages, each line followed by CR LF: links
// without underline and blue, also when visited; red and underlined when
// active or under the pointer; body and table cells in 宋体 at `font_pt`.
std::string StyleBlock(int font_pt);

// `text` with the ampersand, the angle brackets and both quote marks written
// as character references, so HTML shows it as text.
std::string HtmlEscape(std::string_view text);

// GBK `text` for the inside of a JavaScript string literal: every character
// but ASCII letters, digits, space and .,:;!?/_=@- written as a \uXXXX
// escape (surrogate pairs beyond U+FFFF).  The script then reads the same in
// a page of any character set, and no quote, backslash or "</script>" in the
// text can end the string or the script.
std::string JsStringEscape(std::string_view gbk_text);

// HtmlEscape of the longest start of `text` whose escaped form holds at most
// `max_bytes`.  The cut falls between characters: a GBK lead byte
// (0x81-0xFE) and the byte after it stay together.  *cut tells whether
// anything was left out.
std::string HtmlEscapePrefix(std::string_view text, std::size_t max_bytes, bool* cut);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_HTML_H_
