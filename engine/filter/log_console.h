// The log console: a small web console inside the filter, under the URL path
// /vgdReadLog/, where an administrator logs in, lists, reads and deletes the
// attack logs, and logs out.  Requests reach it from OnUrlMap before any rule
// applies.
//
// A login is a cookie scoped to /vgdReadLog/ that lasts while it is used
// (loginidle minutes); failed logins are counted by client address
// (LoginThrottle) and every login, failed or accepted, is written to the
// event log.  Only names of attack logs as the engine writes them are shown;
// a delete is refused when the browser says it came from another site.
#ifndef VARNGUARD_ENGINE_FILTER_LOG_CONSOLE_H_
#define VARNGUARD_ENGINE_FILTER_LOG_CONSOLE_H_

#include <string>
#include <string_view>

#include "engine/core/engine.h"
#include "engine/core/request_context.h"
#include "engine/filter/console_logins.h"

namespace varnguard {

inline constexpr std::string_view kConsolePrefix = "/vgdReadLog";
inline constexpr std::string_view kConsoleLoginPath = "/vgdReadLog/check/";

// What vgdReadLogFilter answers.
inline constexpr int kNotConsole = 1;      // OnUrlMap goes on with its checks
inline constexpr int kConsoleHandled = 2;  // answered or ended; OnUrlMap finishes

// The console's state shared by all requests.
struct ConsoleState {
  LoginCookies logins;
  LoginThrottle throttle;
};

// Whether the request target `url` (as sent) is plainly a console path, so
// the login cookie stays on the request for the console to read: it begins
// with /vgdReadLog (any case) and its path holds nothing the server would
// decode or resolve first ('%', '\\', "//", "/.").  The header hook removes
// the login cookie from every other request.
bool KeepsLoginCookie(std::string_view url);

// The path for debug lines: a login path only up to the end of its prefix,
// so no login digest reaches a log.
std::string_view PathForLog(std::string_view path);
// Likewise for a text that carries the path inside it, such as the physical
// path the request maps to: cut after the login prefix when `path` is a
// login path.
std::string_view TextForLog(std::string_view text, std::string_view path);

// Handles a console request.  `path` is the request's PATH_INFO as OnUrlMap
// read it.  Returns kNotConsole for any other path.
int vgdReadLogFilter(Engine& engine, ConsoleState& console, const FilterRequest& request,
                     std::string_view path);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_FILTER_LOG_CONSOLE_H_
