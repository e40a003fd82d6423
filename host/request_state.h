// What one request of a connection owns: the request line as the filters
// and child requests see it, the site, the framing of its response so far
// and the flags that end it.  A RequestState is made fresh for every
// request and lives until the next one starts (the end of the connection
// still reads it), so nothing of one request leaks into the next.
//
// Threads: belongs to its session's strand.
#ifndef VARNGUARD_HOST_REQUEST_STATE_H_
#define VARNGUARD_HOST_REQUEST_STATE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http/fields.hpp>

#include "host/host_config.h"
#include "host/isapi_library.h"
#include "host/request_body.h"
#include "isapi/isapi.h"

namespace varnguard::host {

// The bit of filter `index` in a mask of filters.
inline std::uint64_t FilterBit(int index) { return std::uint64_t{1} << index; }

// Where a handler's response goes: to the client as the response, or, for
// the child of an execute-URL call without headers, only its body.
struct Sink {
  bool suppress_headers = false;
  unsigned status = 0;
  std::uint64_t bytes = 0;
};

// The framing of the response on its way out.
struct ResponseState {
  bool head_sent = false;
  bool chunked = false;
  bool raw = false;        // bytes without known framing: close afterwards
  bool head_only = false;  // HEAD, 204, 304
  bool cut_short = false;  // the producer failed mid-body: no closing chunk
  std::optional<std::uint64_t> length;
  std::uint64_t body_sent = 0;
  unsigned status = 0;
  // Raw-data filters may change a body the head announced by its length:
  // what they let out is framed anew for the client (see ResponseWriter).
  bool reframe = false;
  bool reframe_head_done = false;
  std::string reframe_head;  // the head as the filters let it out, until its end
};

// The connection's two ends, as the server variables name them.
struct ConnectionInfo {
  std::string remote_addr, remote_port;
  std::string local_addr, local_port;
  std::uint16_t local_port_number = 0;
  bool secure = false;  // HTTPS
};

// The buffers of a request's longer texts, handed from one request to the
// next so a kept-alive connection allocates them once.  Only their room
// moves: a new request finds them empty.
struct TextRoom {
  std::string target, raw_path, query, url, physical, host_name, original_url;
};

struct RequestState {
  RequestState() = default;
  // Takes the room of `room`'s strings, emptied.
  explicit RequestState(TextRoom room);
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  // Gives the longer texts' room back for the next request.
  TextRoom Release();

  // The request line, as filters (url, method) and child requests change it.
  std::string method;
  std::string target;    // origin form
  std::string raw_path;  // the target's path, still escaped
  std::string query;
  std::string url;                           // decoded, normalised path
  std::string physical;                      // the file it maps to
  std::string host_name;                     // Host without its port, lower case
  std::string original_url;                  // url before any filter changed it
  bool url_changed = false;                  // a filter set "url" during PREPROC_HEADERS
  std::optional<std::string> logged_target;  // set by a filter's log notification
  std::string block_check, block_rule;       // set by Session::ReportBlock
  unsigned version = 11;                     // 10 or 11
  bool keep_alive = false;
  const Site* site = nullptr;
  const RequestBody* body = nullptr;  // the body handlers see (a child may get another)

  bool close = false;          // close the connection after this response
  bool finished = false;       // a filter or the extension ended the request: no more output
  bool output_closed = false;  // a raw-data hook ended the request: nothing more goes out
  std::string extra_headers;   // AddResponseHeaders, for the next head the host makes
  std::array<DWORD, kMaxFilters> disabled{};              // notifications a filter switched off
  boost::beast::http::fields* response_fields = nullptr;  // during SEND_RESPONSE
  ResponseState response;
  std::uint64_t bytes_out = 0;
  std::chrono::steady_clock::time_point started;
};

inline RequestState::RequestState(TextRoom room)
    : target(std::move(room.target)),
      raw_path(std::move(room.raw_path)),
      query(std::move(room.query)),
      url(std::move(room.url)),
      physical(std::move(room.physical)),
      host_name(std::move(room.host_name)),
      original_url(std::move(room.original_url)) {
  target.clear();
  raw_path.clear();
  query.clear();
  url.clear();
  physical.clear();
  host_name.clear();
  original_url.clear();
}

inline TextRoom RequestState::Release() {
  return TextRoom{std::move(target),   std::move(raw_path),  std::move(query),       std::move(url),
                  std::move(physical), std::move(host_name), std::move(original_url)};
}

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_REQUEST_STATE_H_
