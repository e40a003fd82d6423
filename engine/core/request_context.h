// The request as the engine's hooks see it: thin views over the structures
// the web server hands to the library.  The hooks are written against these
// views; the server's callbacks behind them are real in the library and fakes
// in the tests.  A view owns nothing and lives for one call of a hook.
#ifndef VARNGUARD_ENGINE_CORE_REQUEST_CONTEXT_H_
#define VARNGUARD_ENGINE_CORE_REQUEST_CONTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "isapi/isapi.h"

namespace varnguard {

// A server variable read into a buffer of `size` bytes, terminator included,
// as the server's GetServerVariable does it: it fails when the variable is
// absent or its value has `size` bytes or more.
struct VariableRead {
  bool ok = false;
  DWORD error = 0;        // GetLastError() after a failed read
  DWORD needed_size = 0;  // size the server asked for, terminator included
};

// A filter notification's request.
class FilterRequest {
 public:
  explicit FilterRequest(HTTP_FILTER_CONTEXT* pfc) : pfc_(pfc) {}

  // Reads `name` into *value when its value and terminator fit in `size`
  // bytes; *value is empty otherwise.
  VariableRead GetServerVariable(const char* name, DWORD size, std::string* value) const;

  // SF_REQ_SEND_RESPONSE_HEADER: status text ("200 OK") and header block.
  bool SendResponseHeader(const char* status, const char* headers) const;
  // SF_REQ_ADD_HEADERS_ON_DENIAL with `headers` (nullptr for none).
  bool AddHeadersOnDenial(const char* headers) const;
  // Synchronous write of `bytes` to the client.
  bool WriteClient(std::string_view bytes) const;
  // SF_REQ_VG_BLOCK_INFO: which check refused the request, by which rule
  // (UTF-8).  False when the server does not know the call.
  bool ReportBlock(const std::string& check, const std::string& rule) const;

  HTTP_FILTER_CONTEXT* raw() const { return pfc_; }

 private:
  HTTP_FILTER_CONTEXT* pfc_;
};

// An extension call's request.
class ExtensionRequest {
 public:
  explicit ExtensionRequest(EXTENSION_CONTROL_BLOCK* ecb) : ecb_(ecb) {}

  VariableRead GetServerVariable(const char* name, DWORD size, std::string* value) const;
  // Asks for the size of `name` without a buffer.  The server answers FALSE
  // with ERROR_INSUFFICIENT_BUFFER and the size needed; anything else is a
  // failure (`ok` stays false in every case; see `error`).
  VariableRead ProbeServerVariable(const char* name) const;

  // HSE_REQ_SEND_RESPONSE_HEADER: status text and header text.
  bool SendResponseHeader(const char* status, const char* headers) const;
  // Synchronous write (flags 0) of `bytes` to the client.
  bool WriteClient(std::string_view bytes) const;
  // HSE_REQ_IO_COMPLETION: `routine` is called with `context` once the child
  // request of ExecUrl has finished.
  bool SetIoCompletion(PFN_HSE_IO_COMPLETION routine, void* context) const;
  // HSE_REQ_EXEC_URL.
  bool ExecUrl(HSE_EXEC_URL_INFO* info) const;
  // HSE_REQ_GET_EXEC_URL_STATUS.
  bool GetExecUrlStatus(HSE_EXEC_URL_STATUS* status) const;
  // HSE_REQ_DONE_WITH_SESSION without status, size or data.
  bool DoneWithSession() const;
  // HSE_REQ_VG_BLOCK_INFO: which check refused the request, by which rule
  // (UTF-8).  False when the server does not know the call.
  bool ReportBlock(const std::string& check, const std::string& rule) const;

  std::string_view method() const { return Text(ecb_->lpszMethod); }
  std::string_view query_string() const { return Text(ecb_->lpszQueryString); }
  std::string_view path_info() const { return Text(ecb_->lpszPathInfo); }
  std::string_view path_translated() const { return Text(ecb_->lpszPathTranslated); }
  std::string_view content_type() const { return Text(ecb_->lpszContentType); }
  DWORD total_bytes() const { return ecb_->cbTotalBytes; }
  // The body bytes the server has already read.
  std::string_view available() const {
    return ecb_->lpbData == nullptr
               ? std::string_view()
               : std::string_view(reinterpret_cast<const char*>(ecb_->lpbData), ecb_->cbAvailable);
  }

  EXTENSION_CONTROL_BLOCK* raw() const { return ecb_; }

 private:
  static std::string_view Text(const char* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
  }

  EXTENSION_CONTROL_BLOCK* ecb_;
};

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_REQUEST_CONTEXT_H_
