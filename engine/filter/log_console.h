// The log console: a small web console inside the filter, under the URL path
// /vgdReadLog/, where an administrator logs in, lists, reads and deletes the
// attack logs.  Requests reach it from OnUrlMap before any rule applies.
#ifndef VARNGUARD_ENGINE_FILTER_LOG_CONSOLE_H_
#define VARNGUARD_ENGINE_FILTER_LOG_CONSOLE_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/request_context.h"

namespace varnguard {

inline constexpr std::string_view kConsolePrefix = "/vgdReadLog";
inline constexpr std::string_view kConsoleLoginPath = "/vgdReadLog/check/";

// What vgdReadLogFilter answers.
inline constexpr int kNotConsole = 1;      // OnUrlMap goes on with its checks
inline constexpr int kConsoleHandled = 2;  // answered or ended; OnUrlMap finishes

// The values of accepted logins (arrLoginCookie): 32 upper-case hexadecimal
// digits each, appended by every successful login and kept until the worker
// process ends.  Thread-safe: appends and scans are serialised by one lock.
class LoginCookies {
 public:
  // Makes a fresh login value from `env`'s strong random source and appends
  // it.  Empty when no random bytes could be had.
  std::string Add(platform::Env& env);
  // True when an accepted value occurs anywhere in `cookie` (exact case).
  bool Accepts(std::string_view cookie) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> arrLoginCookie;  // guarded by mutex_
};

// The path for debug lines: a login path only up to the end of its prefix,
// so no login digest reaches a log.
std::string_view PathForLog(std::string_view path);
// Likewise for a text that carries the path inside it, such as the physical
// path the request maps to: cut after the login prefix when `path` is a
// login path.
std::string_view TextForLog(std::string_view text, std::string_view path);

// Handles a console request.  `path` is the request's PATH_INFO as OnUrlMap
// read it.  Returns kNotConsole for any other path.
int vgdReadLogFilter(Engine& engine, LoginCookies& logins, const FilterRequest& request,
                     std::string_view path);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_FILTER_LOG_CONSOLE_H_
