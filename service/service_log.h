// The event-log entries of the management service (SvcLogError and
// SvcLogInfo): every routine of the service reports through these two.
#ifndef VARNGUARD_SERVICE_SERVICE_LOG_H_
#define VARNGUARD_SERVICE_SERVICE_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace varnguard::service {

// The service's name: its unit, its event source, its program.
inline constexpr std::string_view kServiceName = "VarnguardSer";
inline constexpr std::uint32_t kServiceEventId = 0xC0020001;
// Longest second insertion text, in bytes.
inline constexpr std::size_t kMaxLogTextLength = 1023;

// "<text>; GetLastError() = <error>", cut to kMaxLogTextLength bytes (so a
// long text loses its error tail).
std::string FormatServiceLogText(std::string_view text, int error);

// Each writes one entry of source "VarnguardSer", id 0xC0020001, with two
// insertion texts: the service name and FormatServiceLogText(text, errno),
// errno being the calling thread's value at the moment of the call.
// Information entries carry it too, whatever it holds.  errno is left as it
// was; a failure of the event log itself is silent.  Thread-safe.
void SvcLogError(platform::Env* env, std::string_view text);
void SvcLogInfo(platform::Env* env, std::string_view text);

}  // namespace varnguard::service

#endif  // VARNGUARD_SERVICE_SERVICE_LOG_H_
