// Test filter: writes every notification it gets, with the server variables
// of the request, as lines "<name> <event> ..." to $VG_RECORD_FILE (one
// write per line, so several filters can share the file), and answers a few
// paths itself.  Built twice, as filters "A" and "B" (FILTER_NAME).
//
//   /block...        sends a page with SF_REQ_SEND_RESPONSE_HEADER and
//                    WriteClient, returns SF_STATUS_REQ_FINISHED
//   /finish-silent   returns SF_STATUS_REQ_FINISHED without an answer
//   /report...       names check "check-<name>" and the query as its rule
//                    with SF_REQ_VG_BLOCK_INFO, then once more without the
//                    record's size, records both results
//                    ("REPORT <ok>,<ok> <error>") and goes on
//   a response block holding KEYWORD-STOP (filter A only): writes a
//                    blanking script and returns SF_STATUS_REQ_FINISHED
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "isapi/isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kName[] = FILTER_NAME;

void Record(const std::string& text) {
  const char* path = std::getenv("VG_RECORD_FILE");
  if (!path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::string(kName) + " " + text + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string Var(HTTP_FILTER_CONTEXT* pfc, const char* name) {
  char buffer[4096];
  DWORD size = sizeof buffer;
  if (!pfc->GetServerVariable(pfc, const_cast<char*>(name), buffer, &size)) {
    return "<" + std::to_string(GetLastError()) + ">";
  }
  return buffer;
}

bool Contains(const void* data, DWORD size, const char* what) {
  const std::string text(static_cast<const char*>(data), size);
  return text.find(what) != std::string::npos;
}

}  // namespace

EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  std::snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "record filter %s", kName);
  // A serves both port kinds, B plain ports only.
  const DWORD secure = std::string(kName) == "A" ? SF_NOTIFY_SECURE_PORT : 0;
  version->dwFlags = secure | SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_PREPROC_HEADERS |
                     SF_NOTIFY_URL_MAP | SF_NOTIFY_AUTHENTICATION | SF_NOTIFY_SEND_RESPONSE |
                     SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_LOG |
                     SF_NOTIFY_END_OF_NET_SESSION | SF_NOTIFY_ORDER_LOW;
  Record("loaded");
  return TRUE;
}

EXPORT DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID data) {
  switch (type) {
    case SF_NOTIFY_PREPROC_HEADERS: Record("PREPROC"); break;
    case SF_NOTIFY_URL_MAP: {
      auto* map = static_cast<HTTP_FILTER_URL_MAP*>(data);
      // The size probe: no buffer, so the call fails and says how much room
      // the value needs.
      DWORD size = 0;
      const BOOL probe = pfc->GetServerVariable(pfc, const_cast<char*>("URL"), nullptr, &size);
      const DWORD probe_error = GetLastError();
      Record("URL_MAP url=" + std::string(map->pszURL) + " physical=" + map->pszPhysicalPath +
             " probe=" + std::to_string(probe) + "," + std::to_string(probe_error) + "," +
             std::to_string(size));
      std::string vars = "VARS";
      for (const char* name :
           {"QUERY_STRING", "SERVER_NAME", "REMOTE_ADDR", "LOCAL_ADDR", "PATH_INFO", "URL",
            "REQUEST_METHOD", "SCRIPT_TRANSLATED", "HTTP_HOST", "HTTP_COOKIE",
            "HTTP_X_FORWARDED_FOR", "HTTP_USER_AGENT", "HTTP_ACCEPT_ENCODING", "HTTP_X_ODD",
            "HTTP_X_TWICE", "http_x_Twice", "NO_SUCH_VARIABLE", "HTTPS", "SERVER_PORT_SECURE"}) {
        vars += std::string(" ") + name + "=" + Var(pfc, name);
      }
      vars += pfc->fIsSecurePort ? " secure-port" : " plain-port";
      Record(vars);
      const std::string url = map->pszURL;
      if (url.rfind(std::string("/block") + kName, 0) == 0 || url == "/block") {
        static const char kHeaders[] = "Connection: close\r\nContent-Type: text/html\r\n\r\n";
        pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("200 OK"),
                                   reinterpret_cast<ULONG_PTR>(kHeaders), 0);
        std::string page = std::string("<html>blocked by ") + kName + "</html>";
        DWORD length = static_cast<DWORD>(page.size());
        pfc->WriteClient(pfc, page.data(), &length, 0);
        return SF_STATUS_REQ_FINISHED;
      }
      if (url == "/finish-silent") return SF_STATUS_REQ_FINISHED;
      if (url.rfind("/report", 0) == 0) {
        const std::string check = std::string("check-") + kName;
        const std::string rule = Var(pfc, "QUERY_STRING");
        VG_BLOCK_INFO info{sizeof info, check.c_str(), rule.c_str()};
        const BOOL ok = pfc->ServerSupportFunction(pfc, SF_REQ_VG_BLOCK_INFO, &info, 0, 0);
        VG_BLOCK_INFO unsized{0, check.c_str(), rule.c_str()};
        const BOOL unsized_ok =
            pfc->ServerSupportFunction(pfc, SF_REQ_VG_BLOCK_INFO, &unsized, 0, 0);
        Record("REPORT " + std::to_string(ok) + " " + std::to_string(unsized_ok) + "," +
               std::to_string(GetLastError()));
      }
      break;
    }
    case SF_NOTIFY_AUTHENTICATION: Record("AUTHENTICATION"); break;
    case SF_NOTIFY_SEND_RESPONSE:
      Record("SEND_RESPONSE status=" +
             std::to_string(static_cast<HTTP_FILTER_SEND_RESPONSE*>(data)->HttpStatus));
      break;
    case SF_NOTIFY_SEND_RAW_DATA: {
      auto* raw = static_cast<HTTP_FILTER_RAW_DATA*>(data);
      const std::string own = std::string("blocked by ") + kName;
      const std::string text(static_cast<const char*>(raw->pvInData), raw->cbInData);
      std::string line = "RAW " + std::to_string(raw->cbInData);
      if (text.find(own) != std::string::npos) line += " own-page";
      if (text.find("blocked by") != std::string::npos) line += " page";
      if (text.find("blanked by A") != std::string::npos) line += " blanking";
      Record(line);
      if (std::string(kName) == "A" && Contains(raw->pvInData, raw->cbInData, "KEYWORD-STOP")) {
        std::string script = "<script>blanked by A</script>";
        DWORD length = static_cast<DWORD>(script.size());
        pfc->ServerSupportFunction(pfc, SF_REQ_ADD_HEADERS_ON_DENIAL, nullptr, 0, 0);
        pfc->WriteClient(pfc, script.data(), &length, 0);
        return SF_STATUS_REQ_FINISHED;
      }
      break;
    }
    case SF_NOTIFY_END_OF_REQUEST: Record("END_OF_REQUEST"); break;
    case SF_NOTIFY_LOG: {
      auto* log = static_cast<HTTP_FILTER_LOG*>(data);
      Record("LOG " + std::string(log->pszOperation) + " " + log->pszTarget + " " +
             std::to_string(log->dwHttpStatus));
      // What follows /secret/ is kept out of the server's log.
      if (std::string(log->pszTarget).rfind("/secret/", 0) == 0) {
        log->pszTarget = "/secret/";
        log->pszParameters = "";
      }
      break;
    }
    case SF_NOTIFY_END_OF_NET_SESSION: Record("END_OF_NET_SESSION"); break;
    default: Record("UNEXPECTED " + std::to_string(type)); break;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
