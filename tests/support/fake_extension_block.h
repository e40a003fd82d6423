// A fake web server for the extension: an EXTENSION_CONTROL_BLOCK whose
// callbacks read server variables from a map and record every service the
// extension asks for.  The completion routine registered with
// HSE_REQ_IO_COMPLETION is kept, so a test can run it later, on any thread,
// as the server does once the child request has finished.
#ifndef VARNGUARD_TESTS_SUPPORT_FAKE_EXTENSION_BLOCK_H_
#define VARNGUARD_TESTS_SUPPORT_FAKE_EXTENSION_BLOCK_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isapi/isapi.h"

namespace varnguard::testing {

class FakeExtensionBlock {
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
  struct ExecUrlCall {
    bool url_empty, method_empty, headers_empty, user_empty, entity_empty;
    DWORD flags;
  };

  FakeExtensionBlock();
  FakeExtensionBlock(const FakeExtensionBlock&) = delete;
  FakeExtensionBlock& operator=(const FakeExtensionBlock&) = delete;

  // The request; set these, then call ecb().
  std::string method = "GET";
  std::string query_string;
  std::string path_info = "/";
  std::string path_translated = "/srv/www/index.html";
  std::string content_type;
  std::string body;                  // bytes already read (cbAvailable)
  std::optional<DWORD> total_bytes;  // cbTotalBytes; body size when unset
  std::map<std::string, std::string> variables;

  // The control block, filled from the fields above.
  EXTENSION_CONTROL_BLOCK* ecb();

  // What the extension did.
  std::vector<DWORD> service_requests;  // ServerSupportFunction codes, in order
  std::vector<SentHeader> sent_headers;
  std::string written;
  std::vector<ExecUrlCall> exec_url_calls;
  PFN_HSE_IO_COMPLETION completion = nullptr;
  void* completion_context = nullptr;
  int done_with_session_calls = 0;
  std::vector<ReportedBlock> reported_blocks;  // HSE_REQ_VG_BLOCK_INFO calls

  // The child request's outcome, reported by HSE_REQ_GET_EXEC_URL_STATUS.
  HSE_EXEC_URL_STATUS exec_status{200, 0, 0};
  // What the child writes to the client when HSE_REQ_EXEC_URL runs it.
  std::string child_output;
  // Called inside each write and response-header call with the bytes going
  // out, as a server passes them through its filters before the call
  // returns.
  std::function<void(std::string_view)> on_output;

  // Failures on demand.
  bool fail_send_header = false;
  bool fail_write = false;
  bool fail_io_completion = false;
  bool fail_exec_url = false;
  bool fail_exec_status = false;
  bool fail_done_with_session = false;
  // When set, a read of a variable with no buffer answers this error instead
  // of ERROR_INSUFFICIENT_BUFFER.
  std::optional<DWORD> probe_error;

  // Runs the registered completion routine as the server would.
  void RunCompletion();

 private:
  static BOOL WINAPI GetServerVariableThunk(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI WriteClientThunk(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
  static BOOL WINAPI ReadClientThunk(HCONN conn, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI ServerSupportFunctionThunk(HCONN conn, DWORD request, LPVOID buffer,
                                                LPDWORD size, LPDWORD data_type);

  EXTENSION_CONTROL_BLOCK ecb_{};
};

}  // namespace varnguard::testing

#endif  // VARNGUARD_TESTS_SUPPORT_FAKE_EXTENSION_BLOCK_H_
