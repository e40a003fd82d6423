// One line of the access log, in the combined format web servers write:
//   client - - [time] "METHOD target HTTP/1.x" status bytes "referer" "agent" 123us
// Every request text is escaped as nginx escapes it: '"', '\' and bytes
// outside printable ASCII become \xHH, so a client cannot end a field early
// or start a line of its own.
#ifndef VARNGUARD_HOST_ACCESS_LOG_H_
#define VARNGUARD_HOST_ACCESS_LOG_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace varnguard::host {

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
};

// Appends `text` to `out` with the escapes above.
void AppendLogEscaped(std::string& out, std::string_view text);

// Replaces `line` with the record's line, its line end included.
void FormatAccessLine(const AccessRecord& record, std::string& line);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_ACCESS_LOG_H_
