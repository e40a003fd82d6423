#include "engine/core/html.h"

#include "common/build_config.h"
#include "engine/core/text.h"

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

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace varnguard
