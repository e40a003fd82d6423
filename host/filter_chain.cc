/*
 * Backs each loaded ISAPI filter with a slot that holds its HTTP_FILTER_CONTEXT, the session and
 * the filter's index. A context pointer a filter passes back is cast to its Slot to find both. The
 * callbacks read and change request and response headers, write, and allocate memory that lives as
 * long as the chain. Notify runs a notification's chain in order, stopping early on finished or
 * error statuses. FilterRawBlock passes outgoing data through the raw-data filters. While each one
 * runs, it records that a raw pass is under way and which filters are excluded.
 */
#include "host/filter_chain.h"

#include <cstring>
#include <string>
#include <string_view>

#include "host/server_variables.h"
#include "host/session.h"

namespace varnguard::host {

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Filters may name a header with a trailing colon, so "Host:" looks up "Host".
std::string_view StripColon(const char* name) {
  std::string_view n = name ? name : "";
  if (!n.empty() && n.back() == ':') n.remove_suffix(1);
  return n;
}

// The request of the session behind `pfc`, or null outside a request.
RequestState* RequestOf(HTTP_FILTER_CONTEXT* pfc) {
  Session* session = FilterChain::SessionOf(pfc);
  return session ? session->request() : nullptr;
}

BOOL WINAPI FilterGetServerVariable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                    LPDWORD size) {
  Session* session = FilterChain::SessionOf(pfc);
  if (!session || !name) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  // Unlike the extension's callback, this calls GetVariable directly, without OnStrand.
  if (!session->GetVariable(name, buffer, size, &error)) return Fail(error);
  return TRUE;
}

BOOL WINAPI FilterAddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD) {
  Session* session = FilterChain::SessionOf(pfc);
  if (!session) return Fail(ERROR_INVALID_PARAMETER);
  // Null headers are accepted and add nothing.
  if (headers) session->AddResponseHeaders(headers);
  return TRUE;
}

BOOL WINAPI FilterWriteClient(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
  Session* session = FilterChain::SessionOf(pfc);
  if (!session || !bytes || (!buffer && *bytes)) return Fail(ERROR_INVALID_PARAMETER);
  session->IsapiWrite(buffer, *bytes, FilterChain::IndexOf(pfc));
  return TRUE;
}

VOID* WINAPI FilterAllocMem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  Session* session = FilterChain::SessionOf(pfc);
  // Memory comes from the chain and is freed with it; a context with no session gets null.
  return session ? session->filters().AllocMem(size) : nullptr;
}

BOOL WINAPI FilterServerSupportFunction(HTTP_FILTER_CONTEXT* pfc, enum SF_REQ_TYPE request,
                                        PVOID data, ULONG_PTR ul1, ULONG_PTR) {
  Session* session = FilterChain::SessionOf(pfc);
  if (!session) return Fail(ERROR_INVALID_PARAMETER);
  switch (request) {
    case SF_REQ_SEND_RESPONSE_HEADER:
      session->IsapiHead(data ? static_cast<const char*>(data) : "200 OK",
                         reinterpret_cast<const char*>(ul1), FilterChain::IndexOf(pfc));
      return TRUE;
    case SF_REQ_ADD_HEADERS_ON_DENIAL:
    // These two requests are accepted and have no effect.
    case SF_REQ_SET_NEXT_READ_SIZE: return TRUE;
    case SF_REQ_DISABLE_NOTIFICATIONS:
      // ul1 carries the notification flags this filter turns off for the request.
      session->DisableNotifications(FilterChain::IndexOf(pfc), static_cast<DWORD>(ul1));
      return TRUE;
    case SF_REQ_VG_BLOCK_INFO:
      return session->ReportBlock(static_cast<const VG_BLOCK_INFO*>(data))
                 ? TRUE
                 : Fail(ERROR_INVALID_PARAMETER);
    default: return Fail(ERROR_NOT_SUPPORTED);
  }
}

// The pseudo-headers method, url and version are answered from the request state, only for request
// headers, and version always reads HTTP/1.1. Other names are looked up in the fields, and a
// missing one fails with ERROR_INVALID_INDEX.
BOOL GetHeaderOf(http::fields* fields, RequestState* request, bool of_request, LPSTR name,
                 LPVOID buffer, LPDWORD size) {
  if (!fields || !request || !name) return Fail(ERROR_INVALID_PARAMETER);
  const std::string_view n = StripColon(name);
  std::string_view value;
  if (of_request && n == "method") {
    value = request->method;
  } else if (of_request && n == "url") {
    value = request->url;
  } else if (of_request && n == "version") {
    value = "HTTP/1.1";
  } else {
    // Beast's field lookup ignores the case of the name.
    const auto found = fields->find(beast::string_view(n.data(), n.size()));
    if (found == fields->end()) return Fail(ERROR_INVALID_INDEX);
    value = std::string_view(found->value().data(), found->value().size());
  }
  DWORD error = 0;
  if (!CopyOut(value, buffer, size, &error)) return Fail(error);
  return TRUE;
}

// For requests, url and method go to the request state instead of the fields, and a new url sets
// url_changed. Other names go to the fields: set replaces the header, add appends another.
BOOL SetHeaderOf(http::fields* fields, RequestState* request, bool of_request, LPSTR name,
                 LPSTR value, bool add) {
  if (!fields || !request || !name) return Fail(ERROR_INVALID_PARAMETER);
  const std::string_view n = StripColon(name);
  const std::string_view v = value ? value : "";
  if (of_request && n == "url") {
    request->url = std::string(v);
    request->url_changed = true;
    return TRUE;
  }
  if (of_request && n == "method") {
    request->method = std::string(v);
    return TRUE;
  }
  const beast::string_view bn(n.data(), n.size());
  // Set erases every header of that name first. Add keeps existing ones and inserts even an empty
  // value.
  if (!add) fields->erase(bn);
  // An empty value removes the header.
  if (!v.empty() || add) fields->insert(bn, beast::string_view(v.data(), v.size()));
  return TRUE;
}

http::fields* RequestFieldsOf(HTTP_FILTER_CONTEXT* pfc) {
  Session* session = FilterChain::SessionOf(pfc);
  return session ? session->request_fields() : nullptr;
}

http::fields* ResponseFieldsOf(HTTP_FILTER_CONTEXT* pfc) {
  RequestState* request = RequestOf(pfc);
  // Null when the request has no response fields.
  return request ? request->response_fields : nullptr;
}

}  // namespace

// The six entry points differ only in which fields they reach and whether they get, set or add.
BOOL WINAPI ReqGetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  return GetHeaderOf(RequestFieldsOf(pfc), RequestOf(pfc), true, name, buffer, size);
}
BOOL WINAPI ReqSetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  return SetHeaderOf(RequestFieldsOf(pfc), RequestOf(pfc), true, name, value, false);
}
BOOL WINAPI ReqAddHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  return SetHeaderOf(RequestFieldsOf(pfc), RequestOf(pfc), true, name, value, true);
}
BOOL WINAPI RespGetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  return GetHeaderOf(ResponseFieldsOf(pfc), RequestOf(pfc), false, name, buffer, size);
}
BOOL WINAPI RespSetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  return SetHeaderOf(ResponseFieldsOf(pfc), RequestOf(pfc), false, name, value, false);
}
BOOL WINAPI RespAddHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  return SetHeaderOf(ResponseFieldsOf(pfc), RequestOf(pfc), false, name, value, true);
}
// No user token is offered; the call always fails with ERROR_NOT_SUPPORTED.
BOOL WINAPI NoUserToken(HTTP_FILTER_CONTEXT*, HANDLE*) { return Fail(ERROR_NOT_SUPPORTED); }

FilterChain::FilterChain(const Libraries& libraries, Session* session, bool secure)
    : libraries_(libraries), secure_(secure) {
  const auto& filters = libraries_.filters();
  // There is one slot per loaded filter, in the order of libraries.filters(), so slot i serves
  // filter i and its index is i.
  slots_.resize(filters.size());
  for (std::size_t i = 0; i < filters.size(); ++i) {
    Slot& slot = slots_[i];
    std::memset(&slot.context, 0, sizeof slot.context);
    slot.context.cbSize = sizeof slot.context;
    slot.context.Revision = HTTP_FILTER_REVISION;
    slot.context.fIsSecurePort = secure ? TRUE : FALSE;
    slot.context.ServerContext = session;
    slot.context.GetServerVariable = FilterGetServerVariable;
    slot.context.AddResponseHeaders = FilterAddResponseHeaders;
    slot.context.WriteClient = FilterWriteClient;
    slot.context.AllocMem = FilterAllocMem;
    slot.context.ServerSupportFunction = FilterServerSupportFunction;
    slot.session = session;
    slot.index = static_cast<int>(i);
  }
}

Session* FilterChain::SessionOf(HTTP_FILTER_CONTEXT* pfc) {
  return pfc ? reinterpret_cast<Slot*>(pfc)->session : nullptr;
}

// It is called only with a context that SessionOf has already found non-null.
int FilterChain::IndexOf(HTTP_FILTER_CONTEXT* pfc) { return reinterpret_cast<Slot*>(pfc)->index; }

void* FilterChain::AllocMem(std::size_t size) {
  // A zero-byte request still gets one byte, so each allocation has its own pointer.
  allocations_.push_back(std::make_unique<char[]>(size ? size : 1));
  return allocations_.back().get();
}

// Calls each filter in the notification's chain unless it disabled that notification for this
// request. HANDLED ends the chain as a normal next-notification. FINISHED, FINISHED_KEEP_CONN and
// ERROR end it and are returned to the caller. Any other status moves on to the next filter.
DWORD FilterChain::Notify(const RequestState& request, Notification notification, void* data) {
  const auto& chain = libraries_.chain(notification, secure_);
  if (chain.empty()) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const auto& filters = libraries_.filters();
  const DWORD flag = NotificationFlag(notification);
  for (const std::uint8_t index : chain) {
    if (request.disabled[index] & flag) continue;
    DWORD status;
    {
      LibraryCall call;
      status = filters[index].proc(&slots_[index].context, flag, data);
    }
    switch (status) {
      case SF_STATUS_REQ_HANDLED_NOTIFICATION: return SF_STATUS_REQ_NEXT_NOTIFICATION;
      case SF_STATUS_REQ_FINISHED:
      case SF_STATUS_REQ_FINISHED_KEEP_CONN:
      case SF_STATUS_REQ_ERROR: return status;
      default: break;  // next notification, read next, or a value we do not know
    }
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// False means a FilterRawBlock with the same mask would call no filter for this request.
bool FilterChain::RawFiltersActive(const RequestState& request, std::uint64_t exclude) const {
  for (const std::uint8_t index : libraries_.chain(Notification::kSendRawData, secure_)) {
    if (!(exclude & FilterBit(index)) && !(request.disabled[index] & SF_NOTIFY_SEND_RAW_DATA)) {
      return true;
    }
  }
  return false;
}

// Passes one block of outgoing data through the raw-data filters in order, and each may change raw
// in place. It returns false when a filter finishes or fails the request. HANDLED stops the pass
// early and still returns true.
bool FilterChain::FilterRawBlock(const RequestState& request, HTTP_FILTER_RAW_DATA& raw,
                                 std::uint64_t exclude) {
  const auto& filters = libraries_.filters();
  for (const std::uint8_t index : libraries_.chain(Notification::kSendRawData, secure_)) {
    if ((exclude & FilterBit(index)) || (request.disabled[index] & SF_NOTIFY_SEND_RAW_DATA)) {
      continue;
    }
    const bool saved_in = in_raw_pass_;
    const std::uint64_t saved_exclude = raw_exclude_;
    in_raw_pass_ = true;
    // While a filter runs, raw_exclude_ holds the outer mask plus this filter's bit. Both values
    // are restored afterwards, so a pass started from inside a filter keeps its own mask.
    raw_exclude_ = exclude | FilterBit(index);
    DWORD status;
    {
      LibraryCall call;
      status = filters[index].proc(&slots_[index].context, SF_NOTIFY_SEND_RAW_DATA, &raw);
    }
    in_raw_pass_ = saved_in;
    raw_exclude_ = saved_exclude;
    if (status == SF_STATUS_REQ_HANDLED_NOTIFICATION) break;
    if (status == SF_STATUS_REQ_FINISHED || status == SF_STATUS_REQ_FINISHED_KEEP_CONN ||
        status == SF_STATUS_REQ_ERROR) {
      return false;
    }
  }
  return true;
}

}  // namespace varnguard::host
