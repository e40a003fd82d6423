/*
 * Turns a handler's output into response bytes appended to out_. WriteHead and Write pass an
 * extension's own status and header text through, parsing it only for framing; SendHead and
 * SendBody build heads from Beast fields. Both paths record the framing in r.response and hand
 * bytes to Emit. When raw-data filters are active, Emit runs bytes through them in kRawBlock
 * pieces, then Deliver appends them, rewriting the head and chunking the body when reframing is
 * on. Finish ends a chunked or reframed body and decides whether the connection must close.
 */
#include "host/response_writer.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "host/http_text.h"

namespace varnguard::host {

namespace http = boost::beast::http;

// Reframing is needed only when a length was announced, a body will follow, headers are not
// suppressed and a filter could change the bytes. HTTP/1.0 has no chunks, so the close marks the
// body's end.
void ResponseWriter::MaybeReframe(RequestState& r, std::uint64_t exclude, const Sink* sink) {
  ResponseState& response = r.response;
  response.reframe = response.length && !response.head_only && !(sink && sink->suppress_headers) &&
                     hooks_.RawFiltersActive(r, exclude);
  if (response.reframe && r.version < 11) r.close = true;  // the close ends the body
}

void ResponseWriter::Deliver(RequestState& r, const char* data, std::size_t size) {
  ResponseState& response = r.response;
  // bytes_out counts what filters let out, before reframing adds chunk framing.
  r.bytes_out += size;
  if (!response.reframe || response.reframe_head_done) {
    if (response.reframe) {
      DeliverBody(r, data, size);
    } else {
      out_.append(data, size);
    }
    return;
  }
  // The head as the filters let it out: its length goes, and the body
  // that follows is framed by chunks (HTTP/1.1) or by the close (1.0).
  std::string& head = response.reframe_head;
  // Filters may pass the head in pieces; it is held until its blank line arrives.
  head.append(data, size);
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  response.reframe_head_done = true;
  const std::string rest = head.substr(end + 4);
  std::size_t start = 0;
  // Example: "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" gives end 34. The status line
  // stays, the length line is dropped, "Transfer-Encoding: chunked" is added, and "hello" goes out
  // as one chunk of 5.
  while (start < end + 2) {
    const std::size_t line_end = head.find("\r\n", start) + 2;
    const std::string_view line(head.data() + start, line_end - start);
    start = line_end;
    // The status line has no colon before its end, so it matches no name and is kept.
    const std::string_view name = line.substr(0, line.find(':'));
    if (EqualsIgnoreAsciiCase(name, "Content-Length") ||
        EqualsIgnoreAsciiCase(name, "Transfer-Encoding") ||
        (r.version < 11 && EqualsIgnoreAsciiCase(name, "Connection"))) {
      continue;
    }
    out_.append(line);
  }
  out_.append(r.version < 11 ? "Connection: close\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n");
  head.clear();
  // The held head is no longer needed, so its buffer is released.
  head.shrink_to_fit();
  if (!rest.empty()) DeliverBody(r, rest.data(), rest.size());
}

void ResponseWriter::DeliverBody(RequestState& r, const char* data, std::size_t size) {
  // An empty piece is skipped, because a zero-length chunk would end a chunked body.
  if (size == 0) return;
  if (r.version < 11) {
    out_.append(data, size);
    return;
  }
  AppendChunkHeader(out_, size);
  out_.append(data, size).append("\r\n");
}

void ResponseWriter::Emit(RequestState& r, const char* data, std::size_t size,
                          std::uint64_t exclude) {
  // Filters get a copy in a block with room kRawBlock, so they may rewrite in place; they may also
  // point pvInData elsewhere, and whatever they leave is delivered.
  if (r.output_closed || hooks_.closed() || size == 0) return;
  if (!hooks_.RawFiltersActive(r, exclude)) {
    Deliver(r, data, size);
    return;
  }
  while (size > 0 && !r.output_closed) {
    const std::size_t n = std::min(size, kRawBlock);
    char block[kRawBlock];
    std::memcpy(block, data, n);
    HTTP_FILTER_RAW_DATA raw{block, static_cast<DWORD>(n), static_cast<DWORD>(kRawBlock), 0};
    if (!hooks_.FilterRawBlock(r, raw, exclude)) {
      // The request ends here: this block and everything after it stay
      // behind; what the filter wrote itself has gone out before.
      r.output_closed = true;
      r.close = true;
      r.finished = true;
      return;
    }
    if (raw.pvInData && raw.cbInData) {
      Deliver(r, static_cast<const char*>(raw.pvInData), raw.cbInData);
    }
    data += n;
    size -= n;
  }
}

void ResponseWriter::Write(RequestState& r, const void* data, std::size_t size,
                           std::uint64_t exclude, Sink* sink) {
  ResponseState& response = r.response;
  // The sink counts payload bytes, without chunk framing.
  if (sink) sink->bytes += size;
  if (!response.head_sent) {
    // Bytes without a head: the client gets them as they are, and the
    // connection ends with them.
    response.head_sent = true;
    response.raw = true;
  }
  // Chunk framing is added before Emit, so filters see the framed bytes; body_sent is not counted
  // for chunked bodies.
  if (response.chunked && !(sink && sink->suppress_headers)) {
    std::string framed;
    AppendChunkHeader(framed, size);
    framed.append(static_cast<const char*>(data), size).append("\r\n");
    Emit(r, framed.data(), framed.size(), exclude);
    return;
  }
  response.body_sent += size;
  Emit(r, static_cast<const char*>(data), size, exclude);
}

void ResponseWriter::WriteHead(RequestState& r, const char* status, const char* headers,
                               std::uint64_t exclude, Sink* sink) {
  ResponseState& response = r.response;
  const std::string_view status_text = status ? status : "200 OK";
  unsigned code = 0;
  // The code is the leading digits: "404 Not Found" gives 404, "OK" gives 0.
  for (char c : status_text) {
    if (c < '0' || c > '9') break;
    code = code * 10 + static_cast<unsigned>(c - '0');
  }
  if (sink) sink->status = code;
  std::string_view block = headers ? headers : "";
  std::string_view header_part = block, rest;
  // Anything after the first blank line in the header block is body.
  if (const auto end = block.find("\r\n\r\n"); end != std::string_view::npos) {
    header_part = block.substr(0, end + 2);
    rest = block.substr(end + 4);
  }
  if (sink && sink->suppress_headers) {
    // A child without headers: only what follows the head goes out.
    if (!rest.empty()) Write(r, rest.data(), rest.size(), exclude, sink);
    return;
  }
  std::string head = "HTTP/1.1 ";
  head.append(status_text).append("\r\n");
  if (response.head_sent) {
    // A second head is only more bytes to the client.
    head.append(header_part);
    if (!head.ends_with("\r\n")) head += "\r\n";
    head += "\r\n";
    head.append(rest);
    Write(r, head.data(), head.size(), exclude, sink);
    return;
  }
  std::optional<std::uint64_t> length;
  bool has_connection = false;
  // Lines split at '\n' with '\r' trimmed. A Content-Length holding a non-digit is ignored.
  // Transfer-Encoding leaves the body's end unknown to the writer, so any length is dropped and
  // the connection will close.
  for (std::size_t start = 0; start < header_part.size();) {
    auto end = header_part.find('\n', start);
    if (end == std::string_view::npos) end = header_part.size();
    const auto line = header_part.substr(start, end - start);
    start = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    if (EqualsIgnoreAsciiCase(name, "Content-Length")) {
      std::uint64_t n = 0;
      bool digits = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9') digits = false;
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      if (digits) length = n;
    } else if (EqualsIgnoreAsciiCase(name, "Connection")) {
      has_connection = true;
      if (ListedInConnection(value, "close")) r.close = true;
    } else if (EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) {
      length.reset();
      r.close = true;
    }
  }
  head.append("Date: ").append(HttpDate()).append("\r\n");
  // An unknown length, no keep-alive or a stopping server closes the connection; an extension's
  // own Connection header is kept as given. HTTP/1.0 keep-alive must be announced.
  if (!length || !r.keep_alive || hooks_.stopping()) {
    if (!has_connection) head.append("Connection: close\r\n");
    r.close = true;
  } else if (r.version == 10 && !has_connection) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append(header_part);
  if (!header_part.empty() && !head.ends_with("\r\n")) head += "\r\n";
  head += "\r\n";
  response.head_sent = true;
  response.status = code;
  response.length = length;
  // A body without a length is raw: Finish treats it as incomplete and closes.
  response.raw = !length.has_value();
  response.head_only = r.method == "HEAD";
  MaybeReframe(r, exclude, sink);
  Emit(r, head.data(), head.size(), exclude);
  if (!rest.empty()) {
    // Body bytes inside the header block count toward body_sent and the sink.
    response.body_sent += rest.size();
    if (sink) sink->bytes += rest.size();
    Emit(r, rest.data(), rest.size(), exclude);
  }
}

void ResponseWriter::SendHead(RequestState& r, unsigned status, std::string_view reason,
                              http::fields& fields, Sink& sink, std::optional<std::uint64_t> length,
                              bool has_body) {
  ResponseState& response = r.response;
  // The status is recorded before any return, so a header-less child still reports it.
  sink.status = status;
  if (sink.suppress_headers || r.finished) return;
  unsigned notified = status;
  // When the notification returns true, no head is written here.
  if (hooks_.SendResponseNotification(r, &notified, fields)) return;
  // A filter's new status is taken only within 100..999, with its reason looked up anew.
  if (notified >= 100 && notified <= 999 && notified != status) {
    status = notified;
    reason = ReasonOf(status);
    sink.status = status;
  }
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
  bool chunked = false;
  const bool head_only = r.method == "HEAD" || !has_body;
  if (response.head_sent) {
    // Another producer has answered already: these are more bytes for it.
  } else if (head_only) {
    // A HEAD answer to a body-bearing response still states its length.
    if (length && has_body) fields.set(http::field::content_length, std::to_string(*length));
  } else {
    // Only HTTP/1.1 can chunk; a 1.0 body of unknown length is ended by the close.
    if (length) {
      fields.set(http::field::content_length, std::to_string(*length));
    } else if (r.version >= 11) {
      fields.set(http::field::transfer_encoding, "chunked");
      chunked = true;
    } else {
      r.close = true;
    }
  }
  // A close decided earlier, here or by a filter, is also announced in the header.
  if (r.close || !r.keep_alive || hooks_.stopping()) {
    r.close = true;
    fields.set(http::field::connection, "close");
  } else if (r.version == 10) {
    fields.set(http::field::connection, "keep-alive");
  }
  // Date and Server are added only when the fields lack them; extra_headers follow the fields.
  if (fields.find(http::field::date) == fields.end()) {
    head.append("Date: ").append(HttpDate()).append("\r\n");
  }
  if (fields.find(http::field::server) == fields.end()) {
    head.append("Server: ").append(kServer).append("\r\n");
  }
  for (const auto& field : fields) {
    head.append(field.name_string().data(), field.name_string().size())
        .append(": ")
        .append(field.value().data(), field.value().size())
        .append("\r\n");
  }
  head.append(r.extra_headers);
  head.append("\r\n");
  if (response.head_sent) {
    // A late head goes through the extension's sink as plain bytes within the first answer.
    Write(r, head.data(), head.size(), 0, hooks_.extension_sink());
    return;
  }
  response.head_sent = true;
  response.status = status;
  // Head-only answers keep no length, so Finish does not compare body_sent with it.
  response.length = head_only ? std::nullopt : length;
  response.chunked = chunked;
  response.head_only = head_only;
  response.raw = !head_only && !length && !chunked;
  MaybeReframe(r, 0, &sink);
  Emit(r, head.data(), head.size(), 0);
}

void ResponseWriter::SendBody(RequestState& r, const char* data, std::size_t size, Sink& sink) {
  ResponseState& response = r.response;
  // A filter ended the request at the handler's head: nothing of its body
  // follows what the filter sent.
  if (r.finished) return;
  sink.bytes += size;
  // A header-less child's bytes go straight out unframed; a first byte with no head yet makes the
  // response raw.
  if (sink.suppress_headers) {
    response.body_sent += size;
    if (!response.head_sent) {
      response.head_sent = true;
      response.raw = true;
    }
    Emit(r, data, size, 0);
    return;
  }
  if (response.head_only) return;
  if (response.chunked) {
    // framed_ is reused across calls, so chunks allocate once per connection.
    framed_.clear();
    AppendChunkHeader(framed_, size);
    framed_.append(data, size).append("\r\n");
    Emit(r, framed_.data(), framed_.size(), 0);
    return;
  }
  response.body_sent += size;
  Emit(r, data, size, 0);
}

void ResponseWriter::SendError(RequestState& r, unsigned status, Sink& sink,
                               std::string_view detail) {
  std::string body = "<html><head><title>" + std::to_string(status) + " " + ReasonOf(status) +
                     "</title></head><body><h1>" + std::to_string(status) + " " + ReasonOf(status) +
                     "</h1>";
  if (!detail.empty()) body.append("<p>").append(detail).append("</p>");
  body += "</body></html>\n";
  http::fields fields;
  fields.set(http::field::content_type, "text/html");
  // A 405 names the allowed methods.
  if (status == 405) fields.set(http::field::allow, "GET, HEAD");
  SendHead(r, status, ReasonOf(status), fields, sink, body.size(), true);
  SendBody(r, body.data(), body.size(), sink);
}

// Appends straight to out_, bypassing filters, and works without a RequestState. The connection
// always closes, and bytes_out counts only the body.
void ResponseWriter::SendEarlyError(RequestState* r, unsigned status, std::string_view reason) {
  const std::string body = "<html><body><h1>" + std::to_string(status) + " " + std::string(reason) +
                           "</h1></body></html>\n";
  out_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason);
  out_.append("\r\nDate: ").append(HttpDate());
  out_.append("\r\nServer: ").append(kServer);
  out_.append("\r\nContent-Type: text/html\r\nContent-Length: ")
      .append(std::to_string(body.size()));
  out_.append("\r\nConnection: close\r\n\r\n").append(body);
  if (!r) return;
  r->bytes_out += body.size();
  r->response.status = status;
  r->response.head_sent = true;
  r->close = true;
  r->finished = true;
}

void ResponseWriter::Finish(RequestState& r, bool body_unread) {
  ResponseState& response = r.response;
  if (response.chunked && !r.output_closed) {
    // The zero-length chunk ends a chunked body unless a filter closed the output.
    Emit(r, "0\r\n\r\n", 5, 0);
  }
  if (response.reframe && !hooks_.closed()) {
    if (!response.reframe_head_done) {
      // The filters never let the head's end out: what came goes as it is.
      out_.append(response.reframe_head);
      r.close = true;
    } else if (r.version >= 11 && !response.cut_short) {
      // The body is over, whether the producer finished it or a filter
      // ended it: the client reads a complete answer either way.
      out_.append("0\r\n\r\n");
    }
  }
  // Example: length 100 with 80 sent is incomplete, so the connection closes, and the client sees
  // the body end short.
  const bool complete = response.head_sent && !response.raw &&
                        (response.chunked || response.head_only ||
                         (response.length && response.body_sent == *response.length));
  if (!complete || r.output_closed) r.close = true;
  // Unread request body bytes would otherwise be read as the start of the next request.
  if (body_unread) r.close = true;
}

}  // namespace varnguard::host
