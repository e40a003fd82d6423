// Test filter that rewrites headers: the request's Accept-Encoding becomes
// "vgd-none" and it gains X-Filter-Added; every response gains X-Rewritten
// and X-Marker (the text of $VG_MARKER_FILE as it was when the library
// loaded) and loses X-Remove-Me.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "isapi/isapi.h"

// EXPORT marks the two entry points extern "C" with default visibility, so the host can find them
// by their plain names even in a build that hides other symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Stays "none" when $VG_MARKER_FILE is unset, cannot be opened or is empty. It is read once, at
// load, so later edits to the file never reach X-Marker.
std::string marker = "none";
}

EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  std::snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "header filter");
  // SF_NOTIFY_ORDER_HIGH asks to run before filters of lower order.
  version->dwFlags = SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_PREPROC_HEADERS |
                     SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_ORDER_HIGH;
  if (const char* path = std::getenv("VG_MARKER_FILE")) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // An empty file keeps the default rather than sending an empty X-Marker.
    if (!text.str().empty()) marker = text.str();
  }
  return TRUE;
}

EXPORT DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID data) {
  if (type == SF_NOTIFY_PREPROC_HEADERS) {
    auto* headers = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(data);
    headers->SetHeader(pfc, const_cast<char*>("Accept-Encoding:"), const_cast<char*>("vgd-none"));
    headers->AddHeader(pfc, const_cast<char*>("X-Filter-Added:"), const_cast<char*>("1"));
    char url[256];
    DWORD size = sizeof url;
    // GetHeader fails when the path does not fit the 256 bytes, and then no rewrite happens. Only
    // the exact path /rewrite-me, with no query, matches.
    if (headers->GetHeader(pfc, const_cast<char*>("url"), url, &size) &&
        std::strcmp(url, "/rewrite-me") == 0) {
      headers->SetHeader(pfc, const_cast<char*>("url"), const_cast<char*>("/index.html"));
    }
  } else if (type == SF_NOTIFY_SEND_RESPONSE) {
    auto* response = static_cast<HTTP_FILTER_SEND_RESPONSE*>(data);
    response->SetHeader(pfc, const_cast<char*>("X-Rewritten:"), const_cast<char*>("yes"));
    // The pointer stays valid because marker is only assigned while the library loads.
    response->SetHeader(pfc, const_cast<char*>("X-Marker:"), marker.data());
    // An empty value is how this filter drops the header from the response.
    response->SetHeader(pfc, const_cast<char*>("X-Remove-Me:"), const_cast<char*>(""));
  }
  // Every notification continues to the next filter; this filter never ends a request.
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
