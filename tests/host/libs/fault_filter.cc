// Test filter that fails on demand, as faulty library code would.
//
// The request's query string names the fault and where it happens:
//   fault=error@<where>   the notification returns SF_STATUS_REQ_ERROR
//   fault=crash@<where>   the worker process dies on the spot (SIGKILL)
// where <where> is preproc, url_map, auth, send_response, raw_head (the
// raw-data block that holds the status line) or raw_body (any other block).
// It asks for SF_NOTIFY_SEND_RAW_DATA only when $VG_FAULT_RAW is set: a
// raw-data filter changes how the host frames responses.
//
// While it loads: when $VG_FAULT_LOAD names a file, its first word decides
//   crash        the worker dies while loading this filter
//   crash-once   the same, once: the file is removed first
//   crash-later  the worker dies half a second after this filter loaded
//                (after it said it was ready); the file is removed first
//   slow         loading takes a second
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "isapi/isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

[[noreturn]] void Die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

std::string Query(HTTP_FILTER_CONTEXT* pfc) {
  char buffer[1024];
  DWORD size = sizeof buffer;
  if (!pfc->GetServerVariable(pfc, const_cast<char*>("QUERY_STRING"), buffer, &size)) return "";
  return buffer;
}

// What the query asks for at `where`: SF_STATUS_REQ_NEXT_NOTIFICATION when
// nothing.
DWORD FaultAt(HTTP_FILTER_CONTEXT* pfc, const std::string& where) {
  const std::string query = Query(pfc);
  const auto at = query.find("fault=");
  if (at == std::string::npos) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const std::string fault = query.substr(at + 6, query.find('&', at) - at - 6);
  if (fault == "error@" + where) return SF_STATUS_REQ_ERROR;
  if (fault == "crash@" + where) Die();
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace

EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  std::snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "fault filter");
  version->dwFlags = SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_URL_MAP |
                     SF_NOTIFY_AUTHENTICATION | SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_ORDER_MEDIUM;
  if (std::getenv("VG_FAULT_RAW")) version->dwFlags |= SF_NOTIFY_SEND_RAW_DATA;
  if (const char* path = std::getenv("VG_FAULT_LOAD")) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    if (word == "crash") Die();
    if (word == "crash-once") {
      ::unlink(path);
      Die();
    }
    if (word == "slow") std::this_thread::sleep_for(std::chrono::seconds(1));
    if (word == "crash-later") {
      ::unlink(path);
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Die();
      }).detach();
    }
  }
  return TRUE;
}

EXPORT DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID data) {
  switch (type) {
    case SF_NOTIFY_PREPROC_HEADERS: return FaultAt(pfc, "preproc");
    case SF_NOTIFY_URL_MAP: return FaultAt(pfc, "url_map");
    case SF_NOTIFY_AUTHENTICATION: return FaultAt(pfc, "auth");
    case SF_NOTIFY_SEND_RESPONSE: return FaultAt(pfc, "send_response");
    case SF_NOTIFY_SEND_RAW_DATA: {
      const auto* raw = static_cast<HTTP_FILTER_RAW_DATA*>(data);
      const std::string start(static_cast<const char*>(raw->pvInData),
                              std::min<DWORD>(raw->cbInData, 9));
      return FaultAt(pfc, start == "HTTP/1.1 " ? "raw_head" : "raw_body");
    }
    default: return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}
