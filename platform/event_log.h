// The event log: where failures an administrator must see are reported.
//
// By default entries go to syslog, with the entry's source as the ident and
// a message "<id> <type>: <text 1> | <text 2> | ...".  When the environment
// variable VARNGUARD_EVENTLOG names a file, entries are appended to it instead
// as JSON lines, one object per entry:
//   {"time":"2026-12-15T03:24:30Z","source":"Varnguard","type":"error",
//    "id":60001,"category":0,"texts":["...","",""]}
// Insertion texts are ANSI (GBK) bytes in the program; both sinks write them
// converted to UTF-8.
#ifndef VARNGUARD_PLATFORM_EVENT_LOG_H_
#define VARNGUARD_PLATFORM_EVENT_LOG_H_

#include <cstdint>
#include <string>

#include "platform/env.h"

namespace varnguard::platform {

// The JSON line (without its line end) for `event` logged at `now`.
std::string FormatEventJson(const Event& event, std::int64_t now);

// Appends `event` as a JSON line to `path` with one write, so that lines of
// several processes never interleave.  False when the file cannot be opened
// or written.
bool AppendEventToFile(const std::string& path, const Event& event, std::int64_t now);

// Writes `event` to the event log chosen by VARNGUARD_EVENTLOG (see above).
bool WriteSystemEvent(const Event& event);

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_EVENT_LOG_H_
