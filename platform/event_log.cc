/*
 * Turns an Event into one log entry and sends it to one of two sinks. When VARNGUARD_EVENTLOG
 * names a file, FormatEventJson builds a JSON line and AppendEventToFile appends it through a
 * freshly opened descriptor. Otherwise the entry goes to syslog, with the event's source as the
 * ident. WriteSystemEvent reads the clock once and picks the sink, and both paths convert
 * insertion texts with AnsiToUtf8. A function-local mutex orders the syslog calls.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/code_page.h"
#include "platform/file_descriptor.h"

namespace varnguard::platform {
namespace {

void AppendJsonString(std::string_view utf8, std::string* out) {
  out->push_back('"');
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          // The six escape characters and the terminator fit the eight-byte buffer.
          std::snprintf(escape, sizeof(escape), "\\u%04x", c);
          out->append(escape);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

}  // namespace

std::string FormatEventJson(const Event& event, std::int64_t now) {
  char stamp[32] = "";
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  // When gmtime_r fails the stamp stays empty and the entry still carries an empty "time" field.
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tm);

  std::string line = "{\"time\":\"";
  line += stamp;
  line += "\",\"source\":";
  AppendJsonString(AnsiToUtf8(event.source), &line);
  line += ",\"type\":\"";
  line += EventTypeName(event.type);
  line += "\",\"id\":";
  line += std::to_string(event.id);
  line += ",\"category\":0,\"pid\":";
  line += std::to_string(getpid());
  line += ",\"texts\":[";
  for (std::size_t i = 0; i < event.texts.size(); ++i) {
    if (i > 0) line.push_back(',');
    AppendJsonString(AnsiToUtf8(event.texts[i]), &line);
  }
  line += "]}";
  return line;
}

bool AppendEventToFile(const std::string& path, const Event& event, std::int64_t now) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, FormatEventJson(event, now) + "\n");
  // The descriptor is closed even after a failed write, and a close error also makes the result
  // false.
  return close(fd) == 0 && ok;
}

bool WriteSystemEvent(const Event& event) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A set but empty variable counts as unset and falls through to syslog.
  if (const char* file = std::getenv("VARNGUARD_EVENTLOG"); file != nullptr && *file != '\0') {
    return AppendEventToFile(file, event, now);
  }

  std::string message = std::to_string(event.id);
  message += ' ';
  message += EventTypeName(event.type);
  message += ':';
  for (std::size_t i = 0; i < event.texts.size(); ++i) {
    message += i == 0 ? " " : " | ";
    message += AnsiToUtf8(event.texts[i]);
  }
  const int priority = event.type == EventType::kError     ? LOG_ERR
                       : event.type == EventType::kWarning ? LOG_WARNING
                                                           : LOG_INFO;
  // openlog keeps the ident pointer, and sources differ per caller: one
  // process-wide lock keeps ident and message together.
  static std::mutex syslog_mutex;
  std::lock_guard<std::mutex> lock(syslog_mutex);
  // The copy outlives closelog, so the pointer handed to openlog stays valid for as long as syslog
  // can use it.
  const std::string ident(event.source);
  openlog(ident.c_str(), LOG_PID, LOG_USER);
  syslog(priority, "%s", message.c_str());
  closelog();
  return true;
}

}  // namespace varnguard::platform
