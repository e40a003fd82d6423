// Every byte of a response on its way to the client: the heads the host
// makes (static files, upstream answers, error pages) and those filters and
// extensions send, their bodies, the framing (Content-Length, chunks, or
// the close), and the pass through the raw-data filters in blocks of
// kRawBlock bytes.  What the filters let out is collected in out() for the
// connection to write.
//
// When raw-data filters may change a body whose head states its length,
// the filters see head and body as produced, and the client gets the head
// without its length and the filtered body in chunks (HTTP/1.1) or up to
// the close (HTTP/1.0), so the bytes on the wire always match their framing.
//
// The writer keeps no per-request state of its own: every call names the
// request (its RequestState) whose response it adds to.  Threads: the
// session's strand.
#ifndef VARNGUARD_HOST_RESPONSE_WRITER_H_
#define VARNGUARD_HOST_RESPONSE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "host/request_state.h"
#include "isapi/isapi.h"

namespace varnguard::host {

// Largest block a raw-data filter is shown (cbInBuffer).
inline constexpr std::size_t kRawBlock = 2048;

// What the writer asks of the filters and the connection.
class ResponseHooks {
 public:
  virtual ~ResponseHooks() = default;
  // Whether a raw-data filter outside `exclude` (a mask of FilterBit) will
  // see bytes of `request`.
  virtual bool RawFiltersActive(const RequestState& request, std::uint64_t exclude) const = 0;
  // Shows `raw` (at most kRawBlock bytes in a buffer of kRawBlock) to the
  // raw-data filters outside `exclude`, which may point it elsewhere.
  // False when a filter ended the request: the block stays behind.
  virtual bool FilterRawBlock(RequestState& request, HTTP_FILTER_RAW_DATA& raw,
                              std::uint64_t exclude) = 0;
  // SF_NOTIFY_SEND_RESPONSE for a head the host makes; a filter may change
  // `*status` and `fields`.  True when a filter ended the request there.
  virtual bool SendResponseNotification(RequestState& request, unsigned* status,
                                        boost::beast::http::fields& fields) = 0;
  // The worker stops: every answer says "Connection: close".
  virtual bool stopping() const = 0;
  // The connection is closed: nothing goes out any more.
  virtual bool closed() const = 0;
  // The sink of the extension call under way (the innermost), or null:
  // bytes the host adds after another producer's head count for it.
  virtual Sink* extension_sink() = 0;
};

class ResponseWriter {
 public:
  explicit ResponseWriter(ResponseHooks& hooks) : hooks_(hooks) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The bytes ready for the client.  The connection takes them from here.
  std::string& out() { return out_; }

  // A head the host makes, after SF_NOTIFY_SEND_RESPONSE.  `length`: the
  // body's length when known; `has_body`: false for 204, 304 and the like.
  // An unknown length is chunked for HTTP/1.1 and ends with the close for
  // 1.0.  With the sink's headers suppressed only the status is noted.
  void SendHead(RequestState& request, unsigned status, std::string_view reason,
                boost::beast::http::fields& fields, Sink& sink, std::optional<std::uint64_t> length,
                bool has_body);
  // Body bytes after SendHead, framed as the head said.
  void SendBody(RequestState& request, const char* data, std::size_t size, Sink& sink);
  // A small HTML page for `status`, head and body.
  void SendError(RequestState& request, unsigned status, Sink& sink, std::string_view detail = {});
  // An answer before any filter ran (or with no request to speak of, when
  // `request` is null): it skips the filters, and the connection closes.
  void SendEarlyError(RequestState* request, unsigned status, std::string_view reason);

  // A head a filter (SF_REQ_SEND_RESPONSE_HEADER) or an extension
  // (HSE_REQ_SEND_RESPONSE_HEADER) sends: the status text, then header text
  // whose end is its first blank line; what follows is body.  `exclude`:
  // the filters that do not see it; `sink`: an extension's sink, else null.
  void WriteHead(RequestState& request, const char* status, const char* headers,
                 std::uint64_t exclude, Sink* sink);
  // Bytes a filter or an extension writes (WriteClient).  Without a head
  // before them they go out as they are and the connection closes after.
  void Write(RequestState& request, const void* data, std::size_t size, std::uint64_t exclude,
             Sink* sink);

  // Ends the response: the closing chunk when there is one, and the
  // decision whether the connection may stay (request.close).
  // `body_unread`: the request's body was not read to its end.
  void Finish(RequestState& request, bool body_unread);

 private:
  void Emit(RequestState& request, const char* data, std::size_t size, std::uint64_t exclude);
  void Deliver(RequestState& request, const char* data, std::size_t size);
  void DeliverBody(RequestState& request, const char* data, std::size_t size);
  void MaybeReframe(RequestState& request, std::uint64_t exclude, const Sink* sink);

  ResponseHooks& hooks_;
  std::string out_;
  std::string framed_;  // a chunk with its framing
};

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_RESPONSE_WRITER_H_
