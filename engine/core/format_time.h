// Time stamps and the ten-minute names of the log files.
#ifndef VARNGUARD_ENGINE_CORE_FORMAT_TIME_H_
#define VARNGUARD_ENGINE_CORE_FORMAT_TIME_H_

#include <cstdint>
#include <string>

namespace varnguard {

// The local time of `time` (seconds since 1970, UTC) formatted by the
// strftime `pattern`.  Empty when there is no pattern, the time cannot be
// converted, or the result would be longer than 127 bytes.
std::string vgdFormatTime(const char* pattern, std::int64_t time);

// The part of a log file name that names its ten minutes of local time:
// "2008-04-29-14-3" for any time from 14:30:00 to 14:39:59 that day.  Files
// are named by this stem followed by "0.html" (attack log) or preceded by
// "_DEBUG_" and followed by "0.txt" (debug log).
std::string TenMinuteStem(std::int64_t time);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_FORMAT_TIME_H_
