// A fake web server for filter hooks: an HTTP_FILTER_CONTEXT whose callbacks
// read server variables from a map and record what the filter sends.  Tests
// hand `pfc()` and the notification structures below to the hooks exactly as
// the server does.
#ifndef VARNGUARD_TESTS_SUPPORT_FAKE_FILTER_CONTEXT_H_
#define VARNGUARD_TESTS_SUPPORT_FAKE_FILTER_CONTEXT_H_

#include <map>
#include <string>
#include <vector>

#include "isapi/isapi.h"

namespace varnguard::testing {

class FakeFilterContext {
 public:
  struct SentHeader {
    std::string status;
    std::string headers;
  };
  struct ReportedBlock {
    std::string check;
    std::string rule;
    bool operator==(const ReportedBlock&) const = default;
  };

  FakeFilterContext();
  FakeFilterContext(const FakeFilterContext&) = delete;
  FakeFilterContext& operator=(const FakeFilterContext&) = delete;

  HTTP_FILTER_CONTEXT* pfc() { return &pfc_; }

  // Server variables; a name that is not here reads as absent.
  std::map<std::string, std::string> variables;
  // Request headers seen by the header notification, by name with colon.
  std::map<std::string, std::string> request_headers;

  // What the filter did.
  std::vector<SentHeader> sent_headers;        // SF_REQ_SEND_RESPONSE_HEADER calls
  int denial_header_calls = 0;                 // SF_REQ_ADD_HEADERS_ON_DENIAL calls
  std::vector<ReportedBlock> reported_blocks;  // SF_REQ_VG_BLOCK_INFO calls
  std::string written;                         // WriteClient bytes, in order
  std::vector<std::string> variable_reads;     // names asked for, in order

  // Failures on demand.
  bool fail_send_header = false;
  bool fail_write = false;

  // Everything the client would receive: each header call as
  // "HTTP/1.1 <status>\r\n<headers>" followed by the written bytes.
  std::string Response() const;

  // Notification records for the filter's hooks.
  HTTP_FILTER_PREPROC_HEADERS* preproc_headers() { return &preproc_; }
  // A URL-map record whose physical path buffer holds `physical_path`.
  HTTP_FILTER_URL_MAP* url_map(const std::string& url, const std::string& physical_path);
  // A raw-data record over `bytes` (kept by this object).
  HTTP_FILTER_RAW_DATA* raw_data(const std::string& bytes);

 private:
  static BOOL WINAPI GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                            LPDWORD size);
  static BOOL WINAPI AddResponseHeadersThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD);
  static BOOL WINAPI WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes,
                                      DWORD);
  static VOID* WINAPI AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD);
  static BOOL WINAPI ServerSupportFunctionThunk(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE req,
                                                PVOID data, ULONG_PTR ul1, ULONG_PTR ul2);
  static BOOL WINAPI GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                    LPDWORD size);
  static BOOL WINAPI SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
  static BOOL WINAPI AddHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
  static FakeFilterContext* Self(HTTP_FILTER_CONTEXT* pfc);

  HTTP_FILTER_CONTEXT pfc_{};
  HTTP_FILTER_PREPROC_HEADERS preproc_{};
  HTTP_FILTER_URL_MAP url_map_{};
  std::string url_;
  std::vector<char> physical_path_;
  HTTP_FILTER_RAW_DATA raw_data_{};
  std::string raw_bytes_;
  std::vector<std::vector<char>> allocations_;
};

// Copies `value` and its terminator into `buffer` as a server's
// GetServerVariable does: FALSE with ERROR_INSUFFICIENT_BUFFER and the size
// needed when it does not fit.
BOOL CopyVariable(const std::string& value, LPVOID buffer, LPDWORD size);

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_SUPPORT_FAKE_FILTER_CONTEXT_H_
