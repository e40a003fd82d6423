// The connection's side of the filters: the filter context each filter
// gets (pFilterContext and AllocMem memory live as long as the
// connection), the notifications in calling order with the filters a
// request switched off left out, and the raw-data pass.
//
// The callbacks a filter reaches through its HTTP_FILTER_CONTEXT lead to
// the connection's Session.  Threads: the session's strand.
#ifndef VARNGUARD_HOST_FILTER_CHAIN_H_
#define VARNGUARD_HOST_FILTER_CHAIN_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "host/isapi_library.h"
#include "host/request_state.h"
#include "isapi/isapi.h"

namespace varnguard::host {

class Session;

class FilterChain {
 public:
  // One context per filter of `libraries`, each leading to `session`;
  // `secure` for an HTTPS connection (the filters of secure ports).
  FilterChain(const Libraries& libraries, Session* session, bool secure = false);
  FilterChain(const FilterChain&) = delete;
  FilterChain& operator=(const FilterChain&) = delete;

  // Whether any filter asked for `notification`.
  bool Wants(Notification notification) const {
    return !libraries_.chain(notification, secure_).empty();
  }

  // Calls the filters of `notification` in order, but those `request`
  // switched off.  Returns NEXT_NOTIFICATION, or the first FINISHED,
  // FINISHED_KEEP_CONN or ERROR; HANDLED_NOTIFICATION skips the rest.
  DWORD Notify(const RequestState& request, Notification notification, void* data);

  // Whether a raw-data filter outside `exclude` will see bytes.
  bool RawFiltersActive(const RequestState& request, std::uint64_t exclude) const;
  // One block through the raw-data filters outside `exclude`; false when a
  // filter ended the request.  While a filter's hook runs, what it writes
  // skips it and every filter whose hook is under way (ExcludeFor).
  bool FilterRawBlock(const RequestState& request, HTTP_FILTER_RAW_DATA& raw,
                      std::uint64_t exclude);
  // The filters that do not see what filter `filter_index` writes; 0 for
  // an extension (-1).
  std::uint64_t ExcludeFor(int filter_index) const {
    return filter_index >= 0 ? (in_raw_pass_ ? raw_exclude_ : 0) | FilterBit(filter_index) : 0;
  }

  // Memory a filter asks for, freed with the connection.
  void* AllocMem(std::size_t size);

  // The session and filter index behind a context handed to a filter.
  static Session* SessionOf(HTTP_FILTER_CONTEXT* pfc);
  static int IndexOf(HTTP_FILTER_CONTEXT* pfc);

 private:
  struct Slot {
    HTTP_FILTER_CONTEXT context;  // first: the library gets a pointer to it
    Session* session;
    int index;
  };

  const Libraries& libraries_;
  bool secure_;
  std::vector<Slot> slots_;  // never resized: filters hold pointers into it
  std::vector<std::unique_ptr<char[]>> allocations_;
  bool in_raw_pass_ = false;
  std::uint64_t raw_exclude_ = 0;
};

// Header access for the request (PREPROC_HEADERS, AUTH_COMPLETE) and the
// response (SEND_RESPONSE).  Names carry their colon; for the request,
// "method", "url" and "version" stand for the parts of the request line.
BOOL WINAPI ReqGetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size);
BOOL WINAPI ReqSetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
BOOL WINAPI ReqAddHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
BOOL WINAPI RespGetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size);
BOOL WINAPI RespSetHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
BOOL WINAPI RespAddHeader(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
// Anonymous requests only: there is no user token.
BOOL WINAPI NoUserToken(HTTP_FILTER_CONTEXT* pfc, HANDLE* token);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_FILTER_CHAIN_H_
