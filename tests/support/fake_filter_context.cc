/*
 * Fakes the server side of a filter. The constructor stores this object in ServerContext and
 * points the filter callbacks and the header callbacks in preproc_ at static thunks, which find
 * the object again through Self. CopyVariable gives server variables and request headers the same
 * two-step read: a size probe, then a copy. url_map and raw_data build notification structures
 * over buffers held in the object, so their pointers stay valid until the same method runs again.
 */
#include "tests/support/fake_filter_context.h"

#include <cstring>

namespace varnguard::testing {

BOOL CopyVariable(const std::string& value, LPVOID buffer, LPDWORD size) {
  // Needs one extra byte for the terminating NUL. "GET" needs 4, so a call with *size 2 sets *size
  // to 4 and fails with ERROR_INSUFFICIENT_BUFFER, while *size 4 copies "GET\0".
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  // A null buffer always takes the probe path, whatever *size says.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return TRUE;
}

FakeFilterContext::FakeFilterContext() {
  pfc_.cbSize = sizeof(pfc_);
  pfc_.Revision = HTTP_FILTER_REVISION;
  pfc_.ServerContext = this;
  pfc_.GetServerVariable = &GetServerVariableThunk;
  pfc_.AddResponseHeaders = &AddResponseHeadersThunk;
  pfc_.WriteClient = &WriteClientThunk;
  pfc_.AllocMem = &AllocMemThunk;
  pfc_.ServerSupportFunction = &ServerSupportFunctionThunk;
  preproc_.GetHeader = &GetHeaderThunk;
  preproc_.SetHeader = &SetHeaderThunk;
  preproc_.AddHeader = &AddHeaderThunk;
}

FakeFilterContext* FakeFilterContext::Self(HTTP_FILTER_CONTEXT* pfc) {
  return static_cast<FakeFilterContext*>(pfc->ServerContext);
}

std::string FakeFilterContext::Response() const {
  std::string response;
  for (const SentHeader& header : sent_headers) {
    // Each recorded header gets its own status line, and the bytes in written follow all of them.
    response += "HTTP/1.1 " + header.status + "\r\n" + header.headers;
  }
  return response + written;
}

HTTP_FILTER_URL_MAP* FakeFilterContext::url_map(const std::string& url,
                                                const std::string& physical_path) {
  url_ = url;
  physical_path_.assign(physical_path.begin(), physical_path.end());
  // The path buffer is padded with NULs to at least 260 bytes, so the filter may write a longer
  // path into it. A 20-byte path gets 260 bytes and a 300-byte path gets 301.
  physical_path_.resize(physical_path.size() + 1 > 260 ? physical_path.size() + 1 : 260, '\0');
  url_map_.pszURL = url_.c_str();
  url_map_.pszPhysicalPath = physical_path_.data();
  url_map_.cbPathBuff = static_cast<DWORD>(physical_path_.size());
  return &url_map_;
}

HTTP_FILTER_RAW_DATA* FakeFilterContext::raw_data(const std::string& bytes) {
  raw_bytes_ = bytes;
  raw_data_.pvInData = raw_bytes_.data();
  raw_data_.cbInData = static_cast<DWORD>(raw_bytes_.size());
  // cbInBuffer is the string's capacity, which may be larger than cbInData.
  raw_data_.cbInBuffer = static_cast<DWORD>(raw_bytes_.capacity());
  return &raw_data_;
}

BOOL WINAPI FakeFilterContext::GetServerVariableThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name,
                                                      LPVOID buffer, LPDWORD size) {
  FakeFilterContext* self = Self(pfc);
  // Every requested name is logged, including unknown ones.
  self->variable_reads.emplace_back(name);
  const auto it = self->variables.find(name);
  if (it == self->variables.end()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return CopyVariable(it->second, buffer, size);
}

BOOL WINAPI FakeFilterContext::AddResponseHeadersThunk(HTTP_FILTER_CONTEXT*, LPSTR, DWORD) {
  return TRUE;
}

BOOL WINAPI FakeFilterContext::WriteClientThunk(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer,
                                                LPDWORD bytes, DWORD) {
  FakeFilterContext* self = Self(pfc);
  if (self->fail_write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  self->written.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

VOID* WINAPI FakeFilterContext::AllocMemThunk(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  FakeFilterContext* self = Self(pfc);
  // Each call adds a new entry built from size to allocations_ and hands out that entry's storage.
  self->allocations_.emplace_back(size);
  return self->allocations_.back().data();
}

BOOL WINAPI FakeFilterContext::ServerSupportFunctionThunk(HTTP_FILTER_CONTEXT* pfc,
                                                          enum SF_REQ_TYPE req, PVOID data,
                                                          ULONG_PTR ul1, ULONG_PTR) {
  FakeFilterContext* self = Self(pfc);
  switch (req) {
    case SF_REQ_SEND_RESPONSE_HEADER: {
      if (self->fail_send_header) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      SentHeader sent;
      if (data != nullptr) sent.status = static_cast<const char*>(data);
      if (ul1 != 0) sent.headers = reinterpret_cast<const char*>(ul1);
      self->sent_headers.push_back(std::move(sent));
      return TRUE;
    }
    // Denial headers are only counted; their content is not kept.
    case SF_REQ_ADD_HEADERS_ON_DENIAL: ++self->denial_header_calls; return TRUE;
    case SF_REQ_VG_BLOCK_INFO: {
      const auto* info = static_cast<const VG_BLOCK_INFO*>(data);
      // A null or wrongly sized block info falls through to the shared failure below.
      if (info == nullptr || info->cbSize != sizeof(VG_BLOCK_INFO)) break;
      self->reported_blocks.push_back({info->pszCheck, info->pszRule});
      return TRUE;
    }
    default: break;
  }
  // Unknown requests and rejected block infos end here. Unlike the extension fake, requests are
  // not logged.
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL WINAPI FakeFilterContext::GetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                              LPDWORD size) {
  FakeFilterContext* self = Self(pfc);
  const auto it = self->request_headers.find(name);
  if (it == self->request_headers.end()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  return CopyVariable(it->second, buffer, size);
}

BOOL WINAPI FakeFilterContext::SetHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  // Replaces any earlier value of the header.
  Self(pfc)->request_headers[name] = value;
  return TRUE;
}

BOOL WINAPI FakeFilterContext::AddHeaderThunk(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  std::string& header = Self(pfc)->request_headers[name];
  // Adding "b" to "a" gives "a,b". A header that is absent or empty takes the value without a
  // comma.
  header += header.empty() ? value : std::string(",") + value;
  return TRUE;
}

}  // namespace varnguard::testing
