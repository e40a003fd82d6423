#include "engine/filter/varnguard_filter.h"

#include <cstring>
#include <exception>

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
  std::strncpy(version->lpszFilterDesc, description, SF_MAX_FILTER_DESC_LEN - 1);
  version->lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
  return TRUE;
}

DWORD CVarnguardFilter::HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notification_type,
                                       void* notification) {
  switch (notification_type) {
    case SF_NOTIFY_PREPROC_HEADERS:
      return OnPreprocHeaders(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification));
    case SF_NOTIFY_URL_MAP:
      return OnUrlMap(pfc, static_cast<HTTP_FILTER_URL_MAP*>(notification));
    case SF_NOTIFY_SEND_RAW_DATA:
      return OnSendRawData(pfc, static_cast<HTTP_FILTER_RAW_DATA*>(notification));
    case SF_NOTIFY_LOG:
      return OnLog(static_cast<HTTP_FILTER_LOG*>(notification));
    default:
      // Authentication, end of request and of session, authentication
      // complete, send response: nothing to do.
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

DWORD CVarnguardFilter::OnPreprocHeaders(HTTP_FILTER_CONTEXT* pfc,
                                         HTTP_FILTER_PREPROC_HEADERS* headers) {
  try {
    headers->SetHeader(pfc, const_cast<char*>("Accept-Encoding:"),
                       const_cast<char*>(kAcceptEncodingToken));
  } catch (...) {
    engine_.vgdwriteeventlog({"Varnguard", "OnPreprocHeaders ERR", ""}, platform::EventType::kError,
                             kEventEngine);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

DWORD CVarnguardFilter::OnLog(HTTP_FILTER_LOG* log) {
  static const std::string kLoginPath(kConsoleLoginPath);
  if (log && log->pszTarget && StartsWithIgnoreAsciiCase(log->pszTarget, kConsoleLoginPath)) {
    log->pszTarget = kLoginPath.c_str();
    log->pszParameters = "";
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace varnguard
