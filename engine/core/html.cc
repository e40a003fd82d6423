#include "engine/core/html.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "common/build_config.h"
#include "engine/core/text.h"
#include "platform/code_page.h"

namespace varnguard {

std::string PageHeadStart() {
  std::string head = "<html>\r\n<head>\r\n";
  head += kMetaContentLanguage;
  head += "\r\n";
  head += kMetaContentType;
  head += "\r\n";
  return head;
}

std::string GeneratedPageHead() {
  std::string head = PageHeadStart();
  head += "<title>OrlentaIIS防火墙 ";
  head += build::kVendorWebAddress;
  head += "</title>\r\n</head>\r\n<body>\r\n";
  return head;
}

std::string StyleBlock(int font_pt) {
  return Format(
      "<style type=\"text/css\">\r\n"
      "<!--\r\n"
      "a:link { color: #0000FF; text-decoration: none }\r\n"
      "a:visited { color: #0000FF; text-decoration: none }\r\n"
      "a:active { color: #FF0000; text-decoration: underline }\r\n"
      "a:hover { color: #FF0000; text-decoration: underline }\r\n"
      "body,td { font-family: 宋体; font-size: %dpt }\r\n"
      "-->\r\n"
      "</style>\r\n",
      font_pt);
}

namespace {

// The character reference of a byte HTML must not see raw, or empty.
std::string_view EscapeOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    // An empty view tells callers to copy the byte unchanged.
    default: return {};
  }
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const std::string_view escaped = EscapeOf(c);
    if (escaped.empty()) {
      out.push_back(c);
    } else {
      out += escaped;
    }
  }
  return out;
}

std::string JsStringEscape(std::string_view gbk_text) {
  const std::string utf8 = platform::AnsiToUtf8(gbk_text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size() * 2);
  const auto escape_unit = [&](std::uint32_t unit) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 15];
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t code;
    std::size_t length;
    if (lead < 0x80) {
      code = lead;
      length = 1;
    } else if (lead >= 0xF0) {
      code = lead & 0x07;
      length = 4;
    } else if (lead >= 0xE0) {
      code = lead & 0x0F;
      length = 3;
    } else {
      code = lead & 0x1F;
      length = 2;
    }
    // AnsiToUtf8 gives valid UTF-8; a cut sequence still ends the walk.
    if (i + length > utf8.size()) break;
    // Each continuation byte adds six bits: for E4 B8 AD, 4 becomes 0x138 and then 0x4E2D.
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (utf8[i + k] & 0x3F);
    i += length;
    const bool plain =
        code < 0x80 &&
        (std::isalnum(static_cast<int>(code)) ||
         std::string_view(" .,:;!?/_=@-").find(static_cast<char>(code)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(code);
    } else if (code > 0xFFFF) {
      code -= 0x10000;
      escape_unit(0xD800 + (code >> 10));
      escape_unit(0xDC00 + (code & 0x3FF));
    } else {
      escape_unit(code);
    }
  }
  return out;
}

std::string HtmlEscapePrefix(std::string_view text, std::size_t max_bytes, bool* cut) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // A lead byte in the last position has no partner byte and is taken alone.
    const std::size_t length = lead >= 0x81 && lead <= 0xFE && i + 1 < text.size() ? 2 : 1;
    const std::string_view escaped = EscapeOf(text[i]);
    // `piece` counts the bytes this character adds to out; an escaped byte is always a single
    // input byte.
    const std::size_t piece = escaped.empty() ? length : escaped.size();
    // Stops at the first character that does not fit, so the result is a true prefix. With "a&b"
    // and max_bytes 4, "&amp;" would bring the total to 6, so only "a" is kept.
    if (out.size() + piece > max_bytes) break;
    if (escaped.empty()) {
      out.append(text.substr(i, length));
    } else {
      out += escaped;
    }
    i += length;
  }
  *cut = i < text.size();
  return out;
}

}  // namespace varnguard
