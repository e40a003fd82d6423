/*
 * Registers the filter with the web server and hands each notification to its hook. The
 * constructor loads the engine's settings, so they are in place before the server calls
 * GetFilterVersion or HttpFilterProc. The header hook sets Accept-Encoding and then, while the
 * console has logins, strips them from the Cookie header unless the url header shows a request
 * that keeps the cookie. Exceptions there are caught and sent to the event log, so the request
 * always goes on. The log hook rewrites console login targets before the access log records them.
 */
#include "engine/filter/varnguard_filter.h"

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "common/ascii.h"
#include "engine/filter/log_console.h"
#include "engine/resources/resources.h"

namespace varnguard {

CVarnguardFilter::CVarnguardFilter(Engine& engine) : engine_(engine) { engine_.vgdLoadSettings(); }

BOOL CVarnguardFilter::GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  version->dwFlags = kFilterFlags;
  char description[256];
  LoadResourceString(kStringFilterDescription, description, sizeof(description));
  // strncpy copies at most SF_MAX_FILTER_DESC_LEN - 1 bytes and adds no terminator when the
  // description is that long or longer.
  std::strncpy(version->lpszFilterDesc, description, SF_MAX_FILTER_DESC_LEN - 1);
  version->lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
  return TRUE;
}

DWORD CVarnguardFilter::HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type,
                                       void* notification) {
  switch (notification_type) {
    case SF_NOTIFY_PREPROC_HEADERS:
      return OnPreprocHeaders(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification));
    case SF_NOTIFY_URL_MAP: return OnUrlMap(pfc, static_cast<HTTP_FILTER_URL_MAP*>(notification));
    case SF_NOTIFY_SEND_RAW_DATA:
      return OnSendRawData(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(notification));
    case SF_NOTIFY_LOG: return OnLog(static_cast<HTTP_FILTER_LOG*>(notification));
    default:
      // Authentication, end of request and of session, authentication
      // complete, send response: nothing to do.
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

namespace {

// A request header, or nullopt when it was not sent or cannot be read.
std::optional<std::string> RequestHeader(HTTP_FILTER_CONTEXT* pfc,
                                         HTTP_FILTER_PREPROC_HEADERS* headers, const char* name) {
  // The first read offers 256 bytes, which most headers fit in.
  std::string value(256, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD size = static_cast<DWORD>(value.size());
    if (headers->GetHeader(pfc, const_cast<char*>(name), value.data(), &size)) {
      // The buffer is padded with NULs, so the value ends at the first NUL and not at the buffer's
      // end.
      value.resize(strnlen(value.data(), value.size()));
      return value;
    }
    // Only a too-small buffer with a larger reported size earns the one retry. A 600-byte cookie
    // fails the first read, sets size to the needed length and is read whole on the second pass.
    // Any other failure gives nullopt.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= value.size()) break;
    value.assign(size, '\0');
  }
  return std::nullopt;
}

}  // namespace

void CVarnguardFilter::RemoveLoginCookie(HTTP_FILTER_CONTEXT* pfc,
                                         HTTP_FILTER_PREPROC_HEADERS* headers) {
  if (console_.logins.empty()) return;  // nothing to remove: no header is read
  const std::optional<std::string> url = RequestHeader(pfc, headers, "url");
  if (url && KeepsLoginCookie(*url)) return;
  const std::optional<std::string> cookie = RequestHeader(pfc, headers, "Cookie:");
  if (!cookie) return;
  const std::optional<std::string> rest = console_.logins.WithoutLogins(*cookie);
  // A nullopt result leaves the Cookie header as the client sent it.
  if (!rest) return;
  // An empty value removes the header.
  headers->SetHeader(pfc, const_cast<char*>("Cookie:"), const_cast<char*>(rest->c_str()));
}

DWORD CVarnguardFilter::OnPreprocHeaders(HTTP_FILTER_CONTEXT* pfc,
                                         HTTP_FILTER_PREPROC_HEADERS* headers) {
  try {
    // Set before the cookie step, so an exception thrown there still leaves Accept-Encoding
    // replaced.
    headers->SetHeader(pfc, const_cast<char*>("Accept-Encoding:"),
                       const_cast<char*>(kAcceptEncodingToken));
    RemoveLoginCookie(pfc, headers);
  } catch (...) {
    engine_.vgdwriteeventlog({"Varnguard", "OnPreprocHeaders ERR", ""}, platform::EventType::kError,
                             kEventEngine);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD CVarnguardFilter::OnLog(HTTP_FILTER_LOG* log) {
  // Static, so the pointer put into the log record stays valid after the hook returns.
  static const std::string kLoginPath(kConsoleLoginPath);
  if (log && log->pszTarget && StartsWithIgnoreAsciiCase(log->pszTarget, kConsoleLoginPath)) {
    log->pszTarget = kLoginPath.c_str();
    // An empty parameter string keeps the login query, and the digest it carries, out of the log.
    log->pszParameters = "";
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace varnguard
