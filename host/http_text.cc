/*
 * Small HTTP text helpers: reason phrases, dates in the HTTP GMT format, token lookup in a
 * Connection header, and chunk-size lines.
 */
#include "host/http_text.h"

#include <cstdio>

#include "common/ascii.h"

namespace varnguard::host {

// Statuses not listed here get "Unknown".
const char* ReasonOf(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// Each thread formats the date at most once per second. The returned view points into that
// thread's buffer and changes when a later second's call rewrites it.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm;
    ::gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return text;
}

std::string HttpDateOf(std::time_t when) {
  std::tm tm;
  ::gmtime_r(&when, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Tokens are split at commas and trimmed of spaces only, not tabs, then compared without regard to
// case. "keep-alive, Upgrade" matches "upgrade".
bool ListedInConnection(std::string_view connection, std::string_view name) {
  std::size_t start = 0;
  while (start < connection.size()) {
    auto comma = connection.find(',', start);
    if (comma == std::string_view::npos) comma = connection.size();
    auto token = connection.substr(start, comma - start);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (EqualsIgnoreAsciiCase(token, name)) return true;
    start = comma + 1;
  }
  return false;
}

// Writes the size in lowercase hex followed by CRLF, so 4096 becomes "1000\r\n". The buffer holds
// the hex digits of any size_t plus CRLF.
void AppendChunkHeader(std::string& out, std::size_t size) {
  char header[24];
  const int n = std::snprintf(header, sizeof header, "%zx\r\n", size);
  out.append(header, static_cast<std::size_t>(n));
}

}  // namespace varnguard::host
