// One line of the access log, in one of two formats.
//
// Text, the combined format web servers write, with the block fields after
// the duration on the lines of blocked requests:
//   client - - [time] "METHOD target HTTP/1.x" status bytes "referer" "agent" 123us
//   client - - [time] "METHOD target HTTP/1.x" status bytes "referer" "agent" 123us block="urlsql"
//   rule="*union*select*"
// Every request text is escaped as nginx escapes it: '"', '\' and bytes
// outside printable ASCII become \xHH, so a client cannot end a field early
// or start a line of its own.
//
// JSON lines, one object per line, for log pipelines:
//   {"time":"2026-12-15T03:24:30Z","client":"10.0.0.7","method":"GET",
//    "target":"/a.asp?id=1","protocol":"HTTP/1.1","status":403,"bytes":512,
//    "referer":"","agent":"curl/8.5","duration_us":123,"block":"urlsql",
//    "rule":"*union*select*"}
// (on one line).  Every field is always there but "block" and "rule", which
// only blocked requests carry; a missing referer or agent is "".  Strings are
// escaped per JSON: '"' and '\' with a backslash, line ends and tabs as \n,
// \r, \t, other control bytes and DEL as \u00XX.  Well-formed UTF-8 is
// written as it is; every byte that is not part of a well-formed UTF-8
// character is written as \u00XX with the byte's value, so the line is
// always valid UTF-8 and the byte can still be read from the raw line.
#ifndef VARNGUARD_HOST_ACCESS_LOG_H_
#define VARNGUARD_HOST_ACCESS_LOG_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace varnguard::host {

enum class AccessLogFormat { kText, kJson };

struct AccessRecord {
  std::string_view client;
  std::time_t when = 0;
  std::string_view method;
  std::string_view target;  // as the filters left it in their log notification
  unsigned version = 11;    // 10 or 11
  unsigned status = 0;
  std::uint64_t bytes = 0;
  std::string_view referer;     // empty: "-"
  std::string_view user_agent;  // empty: "-"
  std::int64_t micros = 0;
  // The check of a filter that refused the request and its rule (UTF-8);
  // empty when no filter refused it.
  std::string_view block_check;
  std::string_view block_rule;
};

// Appends `text` to `out` with the escapes of the text format.
void AppendLogEscaped(std::string& out, std::string_view text);

// Appends `text` to `out` as the inside of a JSON string, escaped as above.
void AppendJsonEscaped(std::string& out, std::string_view text);

// Replaces `line` with the record's line in `format`, its line end included.
void FormatAccessLine(const AccessRecord& record, std::string& line,
                      AccessLogFormat format = AccessLogFormat::kText);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_ACCESS_LOG_H_
