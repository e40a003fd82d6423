// Test extension, run as a wildcard script map.  The query string picks what
// it does:
//   (none)          hands the request to its real handler (EXEC_URL with
//                   IGNORE_CURRENT_INTERCEPTOR) and ends it in the completion
//   mode=decorate   sends its own head and "TOP|", runs the child with
//                   NO_HEADERS, then writes "|BOTTOM status=<child status>"
//   mode=thread     the same from threads of its own: one thread sends the
//                   head and starts the child; the completion routine hands
//                   the bottom and DONE_WITH_SESSION to another thread
//   mode=probe      answers with what it sees: the URL size probe, the
//                   control block and some server variables
//   mode=read       answers with the whole body: the bytes at hand, then
//                   the rest read with ReadClient in odd-sized pieces; the
//                   headers X-Total and X-Available give cbTotalBytes and
//                   cbAvailable, X-Reads the number of ReadClient calls
//   mode=block      waits until $VG_TEST_FIFO can be read, then answers
//   mode=error      returns HSE_STATUS_ERROR
//   mode=silent     returns HSE_STATUS_SUCCESS without writing anything
//   mode=nest&n=N[&stop=S]   writes "[N" and runs itself as a child (from the
//                   first interceptor, without the child's head) for N+1,
//                   until N is S ("leaf"); its completion writes
//                   " N:<child status>]".  Level 0 sends the head.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "isapi/isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD size = static_cast<DWORD>(text.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &size, 0);
}

void Head(EXTENSION_CONTROL_BLOCK* ecb, const char* headers) {
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("200 OK"),
                             nullptr, reinterpret_cast<LPDWORD>(const_cast<char*>(headers)));
}

std::string Var(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
  char buffer[2048];
  DWORD size = sizeof buffer;
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), buffer, &size)) {
    return "<" + std::to_string(GetLastError()) + ">";
  }
  return buffer;
}

DWORD StatusOfChild(EXTENSION_CONTROL_BLOCK* ecb) {
  HSE_EXEC_URL_STATUS status{};
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_EXEC_URL_STATUS, &status, nullptr,
                                  nullptr)) {
    return 0;
  }
  return status.uHttpStatusCode;
}

void Done(EXTENSION_CONTROL_BLOCK* ecb) {
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
}

bool ExecChild(EXTENSION_CONTROL_BLOCK* ecb, PFN_HSE_IO_COMPLETION completion, DWORD flags) {
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                             reinterpret_cast<LPVOID>(completion), nullptr, nullptr);
  HSE_EXEC_URL_INFO info{};
  info.dwExecUrlFlags = flags;
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, &info, nullptr, nullptr);
}

void WINAPI PassThroughDone(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD) { Done(ecb); }

void WINAPI DecorateDone(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD) {
  Write(ecb, "|BOTTOM status=" + std::to_string(StatusOfChild(ecb)));
  Done(ecb);
}

void WINAPI ThreadDone(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD) {
  const DWORD status = StatusOfChild(ecb);
  std::thread([ecb, status] {
    Write(ecb, "|THREAD-BOTTOM status=" + std::to_string(status));
    Done(ecb);
  }).detach();
}

std::string Param(EXTENSION_CONTROL_BLOCK* ecb, const std::string& name) {
  const std::string query = std::string("&") + ecb->lpszQueryString;
  const auto at = query.find("&" + name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return query.substr(start, query.find('&', start) - start);
}

std::string Mode(EXTENSION_CONTROL_BLOCK* ecb) { return Param(ecb, "mode"); }

void WINAPI NestDone(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD) {
  Write(ecb, " " + Param(ecb, "n") + ":" + std::to_string(StatusOfChild(ecb)) + "]");
  Done(ecb);
}

DWORD Nest(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string n = Param(ecb, "n");
  const std::string stop = Param(ecb, "stop");
  if (n == "0") Head(ecb, "Content-Type: text/plain\r\n\r\n");
  Write(ecb, "[" + n);
  if (n == stop) {
    Write(ecb, "leaf");
    return HSE_STATUS_SUCCESS;
  }
  std::string url =
      std::string(ecb->lpszPathInfo) + "?mode=nest&n=" + std::to_string(std::atoi(n.c_str()) + 1);
  if (!stop.empty()) url += "&stop=" + stop;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION, reinterpret_cast<LPVOID>(NestDone),
                             nullptr, nullptr);
  HSE_EXEC_URL_INFO info{};
  info.pszUrl = url.data();
  info.dwExecUrlFlags = HSE_EXEC_URL_NO_HEADERS;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, &info, nullptr, nullptr)) {
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_PENDING;
}

}  // namespace

EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
  std::snprintf(version->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "exec extension");
  return TRUE;
}

EXPORT BOOL WINAPI TerminateExtension(DWORD) { return TRUE; }

EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string mode = Mode(ecb);
  if (mode == "decorate") {
    Head(ecb, "Content-Type: text/html\r\n\r\n");
    Write(ecb, "TOP|");
    if (!ExecChild(ecb, DecorateDone,
                   HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR | HSE_EXEC_URL_NO_HEADERS)) {
      return HSE_STATUS_ERROR;
    }
    return HSE_STATUS_PENDING;
  }
  if (mode == "thread") {
    std::thread([ecb] {
      Head(ecb, "Content-Type: text/html\r\n\r\n");
      Write(ecb, "THREAD-TOP|");
      ExecChild(ecb, ThreadDone, HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR | HSE_EXEC_URL_NO_HEADERS);
    }).detach();
    return HSE_STATUS_PENDING;
  }
  if (mode == "probe") {
    DWORD size = 0;
    const BOOL probe =
        ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("URL"), nullptr, &size);
    const DWORD error = GetLastError();
    std::string body =
        "probe=" + std::to_string(probe) + "," + std::to_string(error) + "," + std::to_string(size);
    body += "\nmethod=" + std::string(ecb->lpszMethod);
    body += "\nquery=" + std::string(ecb->lpszQueryString);
    body += "\npath_info=" + std::string(ecb->lpszPathInfo);
    body += "\npath_translated=" + std::string(ecb->lpszPathTranslated);
    body += "\ncontent_type=" + std::string(ecb->lpszContentType);
    body += "\ntotal=" + std::to_string(ecb->cbTotalBytes) +
            " available=" + std::to_string(ecb->cbAvailable);
    body += "\ndata=" + std::string(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable);
    for (const char* name : {"URL", "HTTP_HOST", "REMOTE_ADDR", "LOCAL_ADDR", "SERVER_PORT"}) {
      body += std::string("\n") + name + "=" + Var(ecb, name);
    }
    const std::string headers =
        "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Head(ecb, headers.c_str());
    Write(ecb, body);
    return HSE_STATUS_SUCCESS;
  }
  if (mode == "read") {
    std::string body(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable);
    int reads = 0;
    for (;;) {
      char piece[7001];
      DWORD size = sizeof piece;
      ++reads;
      if (!ecb->ReadClient(ecb->ConnID, piece, &size)) return HSE_STATUS_ERROR;
      if (size == 0) break;
      body.append(piece, size);
    }
    const std::string headers =
        "Content-Type: application/octet-stream\r\nX-Total: " + std::to_string(ecb->cbTotalBytes) +
        "\r\nX-Available: " + std::to_string(ecb->cbAvailable) +
        "\r\nX-Reads: " + std::to_string(reads) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Head(ecb, headers.c_str());
    Write(ecb, body);
    return HSE_STATUS_SUCCESS;
  }
  if (mode == "block") {
    if (const char* fifo = std::getenv("VG_TEST_FIFO")) {
      const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
      char byte;
      if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::read(fd, &byte, 1);
        ::close(fd);
      }
    }
    Head(ecb, "Content-Type: text/plain\r\nContent-Length: 8\r\n\r\n");
    Write(ecb, "released");
    return HSE_STATUS_SUCCESS;
  }
  if (mode == "nest") return Nest(ecb);
  if (mode == "error") return HSE_STATUS_ERROR;
  if (mode == "silent") return HSE_STATUS_SUCCESS;
  if (!ExecChild(ecb, PassThroughDone, HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR)) {
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_PENDING;
}

// The same library is also a filter, as the engine is: the quick start loads
// one library as both.  It marks every response it sees.
EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  std::snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "exec extension as filter");
  version->dwFlags = SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_ORDER_LOW;
  return TRUE;
}

EXPORT DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID data) {
  if (type == SF_NOTIFY_SEND_RESPONSE) {
    auto* response = static_cast<HTTP_FILTER_SEND_RESPONSE*>(data);
    response->SetHeader(pfc, const_cast<char*>("X-Engine-Filter:"), const_cast<char*>("1"));
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
