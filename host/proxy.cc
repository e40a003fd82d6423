// The proxy: a request handed to an upstream application over a pooled
// keep-alive connection, and its answer passed on to the client.
#include <array>
#include <limits>
#include <vector>

#include "common/ascii.h"
#include "host/http_text.h"
#include "host/session.h"
#include "host/upstream_pool.h"

namespace varnguard::host {

namespace {

// Whether a header of the client's request stays with this hop.  The parser
// has told every header of its list by name, case-insensitively, and each
// of these is on that list: a header it did not know is never one of them.
bool IsHopByHop(http::field known) {
  switch (known) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
    case http::field::content_length: return true;
    default: return false;
  }
}

}  // namespace

Task<void> Session::ServeUpstream(const Upstream& upstream, Sink& sink) {
  RequestState& r = current();
  const Limits& limits = worker_.config().limits;
  const std::string key = upstream.host + ":" + std::to_string(upstream.port);
  auto& message = parser().get();

  // The request head as the application gets it: hop-by-hop headers go,
  // the client's address is appended to X-Forwarded-For, and the body is
  // framed by its length whatever framing the client used.
  std::string& head = upstream_head_;  // its room stays for the next request
  head.clear();
  head.append(r.method).append(" ").append(r.target).append(" HTTP/1.1\r\n");
  const auto connection = message[http::field::connection];
  const std::string_view connection_value(connection.data(), connection.size());
  std::string forwarded;
  bool has_host = false;
  for (const auto& field : message) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value(field.value().data(), field.value().size());
    if (IsHopByHop(field.name()) || ListedInConnection(connection_value, name)) continue;
    // A name with an underscore may stand for the dashed one in the
    // application's variables (X_Forwarded_For as HTTP_X_FORWARDED_FOR):
    // such headers stay behind, so both sides read the same headers.
    if (name.find('_') != std::string_view::npos) continue;
    if (field.name() == http::field::unknown && EqualsIgnoreAsciiCase(name, "x-forwarded-for")) {
      if (!forwarded.empty()) forwarded += ", ";
      forwarded += value;
      continue;
    }
    if (field.name() == http::field::host) has_host = true;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_host) head.append("Host: ").append(key).append("\r\n");
  if (!forwarded.empty()) forwarded += ", ";
  forwarded += connection_.remote_addr;
  head.append("X-Forwarded-For: ").append(forwarded).append("\r\n");
  const RequestBody& body = *r.body;
  if (body.size() != 0 || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  head.append("\r\n");

  const bool idempotent = r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" ||
                          r.method == "PUT" || r.method == "DELETE" || r.method == "TRACE";
  std::unique_ptr<UpstreamConnection> conn;
  // Room for a whole small answer at once: an empty buffer would make the
  // parser read it in pieces of 512 bytes.
  beast::flat_buffer& buffer = upstream_buffer_;
  buffer.clear();
  buffer.reserve(16 * 1024);
  std::optional<http::response_parser<http::buffer_body>> parser;
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    conn = worker_.pool().Take(key);
    const bool reused = conn != nullptr;
    timed_out_.reset();
    SetDeadline(limits.upstream_timeout_seconds, Phase::kUpstream);
    if (!conn) {
      conn = std::make_unique<UpstreamConnection>(worker_.io());
      upstream_in_use_ = conn.get();
      boost::system::error_code parse_ec;
      const auto address = asio::ip::make_address(upstream.host, parse_ec);
      if (!parse_ec) {
        co_await conn->socket.async_connect(tcp::endpoint(address, upstream.port), Await(ec));
      } else {
        asio::ip::basic_resolver<tcp, IoExecutor> resolver(worker_.io().get_executor());
        const auto results = co_await resolver.async_resolve(
            upstream.host, std::to_string(upstream.port), Await(ec));
        if (!ec) co_await asio::async_connect(conn->socket, results, Await(ec));
      }
      if (!ec) conn->socket.set_option(tcp::no_delay(true), ec);
      if (!ec) conn->socket.non_blocking(true, ec);  // for WriteNow
      if (ec) break;
    }
    upstream_in_use_ = conn.get();
    const std::string_view first = body.in_memory();
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> buffers(
        std::array<asio::const_buffer, 2>{asio::buffer(head),
                                          asio::buffer(first.data(), first.size())});
    buffers.consume(WriteNow(conn->socket, buffers, ec));
    if (!ec && beast::buffer_bytes(buffers) != 0) {
      co_await asio::async_write(conn->socket, buffers, Await(ec));
    }
    if (!ec && body.spooled() != 0) co_await WriteSpooled(conn->socket, body, ec);
    if (!ec) {
      buffer.clear();
      for (;;) {
        parser.emplace();
        // No limit on what the application sends (boost::none is mishandled
        // by Beast 1.74: it compares every length as above the limit).
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (r.method == "HEAD") parser->skip(true);
        co_await ReadUntil(conn->socket, buffer, *parser, kHeadRead, ec);
        // Interim answers (100 Continue) are not passed on.
        if (ec || parser->get().result_int() >= 200) break;
      }
    }
    if (!ec) break;
    // A kept-alive connection the application had closed: try once more on
    // a fresh one when nothing came back and the request may be repeated.
    if (!reused || timed_out_ || buffer.size() != 0 || !idempotent) break;
    conn.reset();
  }
  if (ec) {
    upstream_in_use_ = nullptr;
    ClearDeadline();
    writer_.SendError(r, timed_out_ ? 504 : 502, sink,
                      "The application behind this site did not answer.");
    co_return;
  }

  auto& response = parser->get();
  const unsigned status = response.result_int();
  // The application's headers go on as they are, less the hop-by-hop ones.
  http::fields& fields = response;
  const auto upstream_connection = response[http::field::connection];
  if (!upstream_connection.empty()) {
    const std::string listed(upstream_connection.data(), upstream_connection.size());
    std::vector<std::string> names;
    for (const auto& field : fields) {
      const std::string_view name(field.name_string().data(), field.name_string().size());
      if (ListedInConnection(listed, name)) names.emplace_back(name);
    }
    for (const auto& name : names) fields.erase(name);
  }
  for (const auto hop :
       {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
        http::field::te, http::field::trailer, http::field::transfer_encoding, http::field::upgrade,
        http::field::content_length}) {
    fields.erase(hop);
  }
  const bool has_body = !(r.method == "HEAD" || status == 204 || status == 304);
  std::optional<std::uint64_t> length;
  if (parser->content_length()) length = *parser->content_length();
  if (!has_body && r.method == "HEAD" && length) {
    fields.set(http::field::content_length, std::to_string(*length));
  }
  writer_.SendHead(r, status, std::string_view(response.reason().data(), response.reason().size()),
                   fields, sink, has_body ? length : std::nullopt, has_body);
  // With a body of no stated length and no head sent (suppressed), the
  // bytes simply follow.
  bool complete = parser->is_done();
  if (has_body && !complete) {
    std::string& chunk = upstream_chunk_;
    chunk.resize(64 * 1024);
    while (!parser->is_done()) {
      response.body().data = chunk.data();
      response.body().size = chunk.size();
      SetDeadline(limits.upstream_timeout_seconds, Phase::kUpstream);
      // The body's first bytes usually came with the head: no wait for them.
      while (!ec && !parser->is_done()) {
        if (!ParseBuffered(*parser, buffer, ec))
          co_await ReadMore(conn->socket, buffer, *parser, ec);
      }
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = chunk.size() - response.body().size;
      if (n) writer_.SendBody(r, chunk.data(), n, sink);
      if (ec) break;
      if (writer_.out().size() >= kFlushAt) co_await Flush();
      if (r.output_closed || closed_) break;
    }
    complete = parser->is_done() && !ec;
    if (!complete) {
      r.close = true;  // the client got less than announced
      r.response.cut_short = true;
    }
  }
  upstream_in_use_ = nullptr;
  ClearDeadline();
  if (complete && parser->keep_alive() && buffer.size() == 0) {
    worker_.pool().Give(key, std::move(conn), limits.upstream_keepalive);
  }
}

}  // namespace varnguard::host
