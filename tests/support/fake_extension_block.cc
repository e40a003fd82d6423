/*
 * Fakes the server behind an extension's control block. The constructor stores this object in
 * ConnID and points the callbacks at static thunks, which cast ConnID back to reach the test's
 * fields. A test fills the request fields, calls ecb() to copy them in and hands the block to the
 * extension. It then inspects what the thunks recorded, and may call RunCompletion to finish an
 * asynchronous request.
 */
#include "tests/support/fake_extension_block.h"

#include "tests/support/fake_filter_context.h"

namespace varnguard::testing {

FakeExtensionBlock::FakeExtensionBlock() {
  ecb_.cbSize = sizeof(ecb_);
  ecb_.dwVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
  ecb_.ConnID = this;
  ecb_.GetServerVariable = &GetServerVariableThunk;
  ecb_.WriteClient = &WriteClientThunk;
  ecb_.ReadClient = &ReadClientThunk;
  ecb_.ServerSupportFunction = &ServerSupportFunctionThunk;
}

EXTENSION_CONTROL_BLOCK* FakeExtensionBlock::ecb() {
  // The pointers are refreshed on every call because changing a string field can move its buffer,
  // so pointers from an earlier ecb() call should not be used after a field changes.
  ecb_.lpszMethod = method.data();
  ecb_.lpszQueryString = query_string.data();
  ecb_.lpszPathInfo = path_info.data();
  ecb_.lpszPathTranslated = path_translated.data();
  ecb_.lpszContentType = content_type.data();
  // With a 10-byte body and total_bytes unset, both counts are 10. Setting total_bytes to 100
  // tells the extension that 90 bytes are still unread.
  ecb_.cbTotalBytes = total_bytes.value_or(static_cast<DWORD>(body.size()));
  ecb_.cbAvailable = static_cast<DWORD>(body.size());
  ecb_.lpbData = reinterpret_cast<LPBYTE>(body.data());
  return &ecb_;
}

void FakeExtensionBlock::RunCompletion() {
  // Reports zero bytes and no error, together with the context saved at registration.
  if (completion != nullptr) completion(&ecb_, completion_context, 0, 0);
}

BOOL WINAPI FakeExtensionBlock::GetServerVariableThunk(HCONN conn, LPSTR name, LPVOID buffer,
                                                       LPDWORD size) {
  auto* self = static_cast<FakeExtensionBlock*>(conn);
  // A call with no buffer gets probe_error before the name is looked up, so even an unknown name
  // answers it.
  if (buffer == nullptr && self->probe_error) {
    SetLastError(*self->probe_error);
    return FALSE;
  }
  const auto it = self->variables.find(name);
  if (it == self->variables.end()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return CopyVariable(it->second, buffer, size);
}

BOOL WINAPI FakeExtensionBlock::WriteClientThunk(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD) {
  auto* self = static_cast<FakeExtensionBlock*>(conn);
  if (self->fail_write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  self->written.append(static_cast<const char*>(buffer), *bytes);
  if (self->on_output) self->on_output(std::string_view(static_cast<const char*>(buffer), *bytes));
  return TRUE;
}

BOOL WINAPI FakeExtensionBlock::ReadClientThunk(HCONN, LPVOID, LPDWORD size) {
  *size = 0;
  return TRUE;
}

BOOL WINAPI FakeExtensionBlock::ServerSupportFunctionThunk(HCONN conn, DWORD request, LPVOID buffer,
                                                           LPDWORD size, LPDWORD data_type) {
  auto* self = static_cast<FakeExtensionBlock*>(conn);
  // Recorded before any failure check, so failed and unknown requests appear in the list as well.
  self->service_requests.push_back(request);
  const auto fail = [](bool failing) {
    if (failing) SetLastError(ERROR_INVALID_PARAMETER);
    return failing ? FALSE : TRUE;
  };
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER:
      if (self->fail_send_header) return fail(true);
      // The status comes from buffer and the header block from data_type read as a string. Either
      // one, when null, becomes an empty string.
      self->sent_headers.push_back(
          {buffer != nullptr ? static_cast<const char*>(buffer) : "",
           data_type != nullptr ? reinterpret_cast<const char*>(data_type) : ""});
      if (self->on_output) {
        self->on_output(self->sent_headers.back().status + "\r\n" +
                        self->sent_headers.back().headers);
      }
      return TRUE;
    case HSE_REQ_IO_COMPLETION:
      if (self->fail_io_completion) return fail(true);
      // The size argument carries the completion context that RunCompletion passes back.
      self->completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
      self->completion_context = size;
      return TRUE;
    case HSE_REQ_EXEC_URL: {
      if (self->fail_exec_url) return fail(true);
      const auto* info = static_cast<const HSE_EXEC_URL_INFO*>(buffer);
      self->exec_url_calls.push_back({info->pszUrl == nullptr, info->pszMethod == nullptr,
                                      info->pszChildHeaders == nullptr, info->pUserInfo == nullptr,
                                      info->pEntity == nullptr, info->dwExecUrlFlags});
      // Child output goes straight into written without passing through on_output.
      self->written += self->child_output;
      return TRUE;
    }
    case HSE_REQ_GET_EXEC_URL_STATUS:
      if (self->fail_exec_status) return fail(true);
      *static_cast<HSE_EXEC_URL_STATUS*>(buffer) = self->exec_status;
      return TRUE;
    case HSE_REQ_DONE_WITH_SESSION:
      if (self->fail_done_with_session) return fail(true);
      ++self->done_with_session_calls;
      return TRUE;
    case HSE_REQ_VG_BLOCK_INFO: {
      const auto* info = static_cast<const VG_BLOCK_INFO*>(buffer);
      // A block report is taken only when cbSize matches VG_BLOCK_INFO.
      if (info == nullptr || info->cbSize != sizeof(VG_BLOCK_INFO)) return fail(true);
      self->reported_blocks.push_back({info->pszCheck, info->pszRule});
      return TRUE;
    }
    default: return fail(true);
  }
}

}  // namespace varnguard::testing
