#include "host/access_log.h"

namespace varnguard::host {
namespace {

// The time stamp of the current second in `format`, made once a second per
// thread and format.
template <const char* kFormat>
std::string_view Stamp(std::time_t when) {
  // Starting at -1 makes the first call format. Each kFormat instantiation has its own last and
  // text, so text and JSON stamps never overwrite each other.
  thread_local std::time_t last = -1;
  thread_local char text[40];
  if (when != last) {
    last = when;
    std::tm tm;
    ::gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, kFormat, &tm);
  }
  // The view points into this thread's buffer, which is rewritten when the same thread asks for
  // another second, so callers append it at once.
  return text;
}
constexpr char kTextTime[] = "%d/%b/%Y:%H:%M:%S +0000";
constexpr char kJsonTime[] = "%Y-%m-%dT%H:%M:%SZ";

constexpr char kHex[] = "0123456789ABCDEF";

// The length of the well-formed UTF-8 character at the start of `text`
// (which starts with a byte of 0x80 or more), or 0 when there is none:
// overlong forms, surrogates and code points above U+10FFFF are not
// well-formed.
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  // Only the second byte gets a narrowed range. E0 needs A0..BF, which rejects overlong forms, and
  // ED caps it at 9F to exclude surrogates. F0 needs 90..BF and F4 caps it at 8F, the limit
  // U+10FFFF. Leads C0, C1, F5 and above, and stray continuation bytes give 0.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test comes before any read past the lead. For example, E2 82 AC gives length 3: 82
  // lies in 80..BF and AC is a continuation byte.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void AppendJsonString(std::string& out, std::string_view name, std::string_view value) {
  out.append(",\"").append(name).append("\":\"");
  AppendJsonEscaped(out, value);
  out += '"';
}

void FormatText(const AccessRecord& r, std::string& line) {
  AppendLogEscaped(line, r.client);
  line.append(" - - [").append(Stamp<kTextTime>(r.when)).append("] \"");
  AppendLogEscaped(line, r.method);
  line += ' ';
  AppendLogEscaped(line, r.target);
  // A version of 10 prints HTTP/1.0; any other value prints HTTP/1.1.
  line.append(r.version == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ");
  line.append(std::to_string(r.status)).append(" ");
  line.append(std::to_string(r.bytes)).append(" \"");
  // An empty referer or agent is written as "-".
  if (r.referer.empty()) line += '-';
  AppendLogEscaped(line, r.referer);
  line.append("\" \"");
  if (r.user_agent.empty()) line += '-';
  AppendLogEscaped(line, r.user_agent);
  line.append("\" ").append(std::to_string(r.micros)).append("us");
  if (!r.block_check.empty()) {
    line.append(" block=\"");
    AppendLogEscaped(line, r.block_check);
    line.append("\" rule=\"");
    AppendLogEscaped(line, r.block_rule);
    line += '"';
  }
  line += '\n';
}

void FormatJson(const AccessRecord& r, std::string& line) {
  line.append("{\"time\":\"").append(Stamp<kJsonTime>(r.when)).append("\"");
  AppendJsonString(line, "client", r.client);
  AppendJsonString(line, "method", r.method);
  AppendJsonString(line, "target", r.target);
  line.append(r.version == 10 ? ",\"protocol\":\"HTTP/1.0\"" : ",\"protocol\":\"HTTP/1.1\"");
  line.append(",\"status\":").append(std::to_string(r.status));
  line.append(",\"bytes\":").append(std::to_string(r.bytes));
  AppendJsonString(line, "referer", r.referer);
  AppendJsonString(line, "agent", r.user_agent);
  line.append(",\"duration_us\":").append(std::to_string(r.micros));
  if (!r.block_check.empty()) {
    AppendJsonString(line, "block", r.block_check);
    AppendJsonString(line, "rule", r.block_rule);
  }
  line.append("}\n");
}

}  // namespace

void AppendLogEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A tab becomes \x09 and a quote \x22, so no byte of a field can close its quotes or break the
    // line.
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
      out.append("\\x");
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

void AppendJsonEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      if (const std::size_t length = Utf8Length(text.substr(i)); length > 0) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    // A high byte that starts no well-formed character lands here. The index is advanced before
    // the switch because its cases continue the loop.
    ++i;
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      default: break;
    }
    if (byte < 0x20 || byte >= 0x7f) {
      out.append("\\u00");
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

void FormatAccessLine(const AccessRecord& record, std::string& line, AccessLogFormat format) {
  line.clear();
  if (format == AccessLogFormat::kJson) {
    FormatJson(record, line);
  } else {
    FormatText(record, line);
  }
}

}  // namespace varnguard::host
