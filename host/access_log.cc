#include "host/access_log.h"

namespace varnguard::host {
namespace {

// The time stamp of the current second, made once a second per thread.
std::string_view Stamp(std::time_t when) {
  thread_local std::time_t last = -1;
  thread_local char text[40];
  if (when != last) {
    last = when;
    std::tm tm;
    ::gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  }
  return text;
}

}  // namespace

void AppendLogEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      out.append("\\x");
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

void FormatAccessLine(const AccessRecord& r, std::string& line) {
  line.clear();
  AppendLogEscaped(line, r.client);
  line.append(" - - [").append(Stamp(r.when)).append("] \"");
  AppendLogEscaped(line, r.method);
  line += ' ';
  AppendLogEscaped(line, r.target);
  line.append(r.version == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ");
  line.append(std::to_string(r.status)).append(" ");
  line.append(std::to_string(r.bytes)).append(" \"");
  if (r.referer.empty()) line += '-';
  AppendLogEscaped(line, r.referer);
  line.append("\" \"");
  if (r.user_agent.empty()) line += '-';
  AppendLogEscaped(line, r.user_agent);
  line.append("\" ").append(std::to_string(r.micros)).append("us\n");
}

}  // namespace varnguard::host
