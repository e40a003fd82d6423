/*
 * Forwards each view method to the server's filter or extension callbacks and turns their BOOL
 * results into bool. Variable reads on both sides share ReadVariable, which reads into a
 * per-thread buffer and copies out only the value.
 */
#include "engine/core/request_context.h"

#include <cstring>
#include <vector>

namespace varnguard {
namespace {

// Calls a GetServerVariable callback with a buffer of `size` bytes.  The
// buffer is this thread's scratch space, so a read allocates nothing beyond
// the value it returns.
template <typename Call>
VariableRead ReadVariable(DWORD size, std::string* value, Call call) {
  // Grows to the largest size asked for on this thread and never shrinks, so later reads reuse it.
  thread_local std::vector<char> scratch;
  if (scratch.size() < size) scratch.resize(size);
  DWORD in_out = size;
  // Cleared first so that error reflects this call only.
  SetLastError(ERROR_SUCCESS);
  VariableRead read;
  read.ok = call(scratch.data(), &in_out) != FALSE;
  read.error = read.ok ? ERROR_SUCCESS : GetLastError();
  // Recorded whether or not the read succeeded, so a caller can retry with the size the server
  // reported.
  read.needed_size = in_out;
  // Copies up to the first NUL within size bytes, so a value without a terminator cannot be read
  // past the buffer. A size of 0 gives an empty value even on success.
  if (read.ok && size > 0) {
    value->assign(scratch.data(), strnlen(scratch.data(), size));
  } else {
    value->clear();
  }
  return read;
}

}  // namespace

VariableRead FilterRequest::GetServerVariable(const char* name, DWORD size,
                                              std::string* value) const {
  return ReadVariable(size, value, [&](char* buffer, DWORD* in_out) {
    return pfc_->GetServerVariable(pfc_, const_cast<char*>(name), buffer, in_out);
  });
}

bool FilterRequest::SendResponseHeader(const char* status, const char* headers) const {
  // The header block travels in the ULONG_PTR slot that this request reads it from.
  return pfc_->ServerSupportFunction(pfc_, SF_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status),
                                     reinterpret_cast<ULONG_PTR>(headers), 0) != FALSE;
}

bool FilterRequest::AddHeadersOnDenial(const char* headers) const {
  return pfc_->ServerSupportFunction(pfc_, SF_REQ_ADD_HEADERS_ON_DENIAL, const_cast<char*>(headers),
                                     0, 0) != FALSE;
}

bool FilterRequest::WriteClient(std::string_view bytes) const {
  DWORD length = static_cast<DWORD>(bytes.size());
  return pfc_->WriteClient(pfc_, const_cast<char*>(bytes.data()), &length, 0) != FALSE;
}

bool FilterRequest::ReportBlock(const std::string& check, const std::string& rule) const {
  // The struct opens with its own size. The pointers into check and rule are valid only for the
  // duration of the call.
  VG_BLOCK_INFO info{sizeof(VG_BLOCK_INFO), check.c_str(), rule.c_str()};
  return pfc_->ServerSupportFunction(pfc_, SF_REQ_VG_BLOCK_INFO, &info, 0, 0) != FALSE;
}

VariableRead ExtensionRequest::GetServerVariable(const char* name, DWORD size,
                                                 std::string* value) const {
  return ReadVariable(size, value, [&](char* buffer, DWORD* in_out) {
    return ecb_->GetServerVariable(ecb_->ConnID, const_cast<char*>(name), buffer, in_out);
  });
}

VariableRead ExtensionRequest::ProbeServerVariable(const char* name) const {
  DWORD size = 0;
  SetLastError(ERROR_SUCCESS);
  // With a null buffer and a size of 0, the server reports the needed size in size; ok is left
  // false.
  const BOOL ok = ecb_->GetServerVariable(ecb_->ConnID, const_cast<char*>(name), nullptr, &size);
  VariableRead read;
  read.error = ok ? ERROR_SUCCESS : GetLastError();
  read.needed_size = size;
  return read;
}

bool ExtensionRequest::SendResponseHeader(const char* status, const char* headers) const {
  // Status goes in the buffer slot and the header text in the data-type slot, where
  // HSE_REQ_SEND_RESPONSE_HEADER takes them.
  return ecb_->ServerSupportFunction(
             ecb_->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status), nullptr,
             reinterpret_cast<LPDWORD>(const_cast<char*>(headers))) != FALSE;
}

bool ExtensionRequest::WriteClient(std::string_view bytes) const {
  DWORD length = static_cast<DWORD>(bytes.size());
  return ecb_->WriteClient(ecb_->ConnID, const_cast<char*>(bytes.data()), &length, 0) != FALSE;
}

bool ExtensionRequest::SetIoCompletion(PFN_HSE_IO_COMPLETION routine, void* context) const {
  // context travels in the size slot, which HSE_REQ_IO_COMPLETION uses to hand it back to the
  // routine.
  return ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_IO_COMPLETION,
                                     reinterpret_cast<LPVOID>(routine),
                                     static_cast<LPDWORD>(context), nullptr) != FALSE;
}

bool ExtensionRequest::ExecUrl(HSE_EXEC_URL_INFO* info) const {
  return ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_EXEC_URL, info, nullptr, nullptr) !=
         FALSE;
}

bool ExtensionRequest::GetExecUrlStatus(HSE_EXEC_URL_STATUS* status) const {
  return ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_GET_EXEC_URL_STATUS, status, nullptr,
                                     nullptr) != FALSE;
}

bool ExtensionRequest::DoneWithSession() const {
  return ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr,
                                     nullptr) != FALSE;
}

bool ExtensionRequest::ReportBlock(const std::string& check, const std::string& rule) const {
  VG_BLOCK_INFO info{sizeof(VG_BLOCK_INFO), check.c_str(), rule.c_str()};
  return ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_VG_BLOCK_INFO, &info, nullptr,
                                     nullptr) != FALSE;
}

}  // namespace varnguard
