// Socket and parser steps the connection, the proxy and the upstream pool
// share: reading and writing without a trip through the event loop when
// none is needed, and the coarse clock the deadlines use.
//
// Beast's read operations post their completion even when the buffer
// already held every byte, and Asio's writes complete through the event
// loop even when the socket took everything at once; each such trip costs a
// queued operation, a strand hand-over and an allocation.  A request usually
// arrives in one read and an answer fits the socket's buffer, so these
// helpers do the work at once and leave waiting to the rare case.
#ifndef VARNGUARD_HOST_ASYNC_IO_H_
#define VARNGUARD_HOST_ASYNC_IO_H_

#include <utility>  // before Asio, for g++ 12 with coroutines

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/request_body.h"

namespace varnguard::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Concrete executor types throughout: the type-erased default executor
// costs a copy and a lookup on every operation.
using IoExecutor = asio::io_context::executor_type;
using Strand = asio::strand<IoExecutor>;
using ClientSocket = asio::basic_stream_socket<tcp, Strand>;
using UpstreamSocket = asio::basic_stream_socket<tcp, IoExecutor>;
using StrandTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, Strand>;
template <typename T>
using Task = asio::awaitable<T, Strand>;

// A completion token for co_await on the strand that leaves the error in
// `ec` instead of throwing.
inline auto Await(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable_t<Strand>{}, ec);
}

// The parse step of one http::async_read_some: true when it is over (an
// error, or progress), false when the parser needs more bytes than `buffer`
// holds.
template <bool isRequest>
bool ParseBuffered(http::basic_parser<isRequest>& parser, beast::flat_buffer& buffer,
                   boost::system::error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return false;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

// The rest of one http::async_read_some once ParseBuffered wants more: reads
// until the parser makes progress, with Beast's errors (end_of_stream when
// the peer closed before a byte of the message; a partial message ends with
// the parser's verdict on the end of the stream).
template <typename Stream, bool isRequest>
Task<void> ReadMore(Stream& stream, beast::flat_buffer& buffer,
                    http::basic_parser<isRequest>& parser, boost::system::error_code& ec) {
  for (;;) {
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), Await(ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
        co_return;
      }
      ec = {};
      parser.put_eof(ec);
      co_return;
    }
    if (ec || ParseBuffered(parser, buffer, ec)) co_return;
  }
}

// Reads until `done` holds for the parser, like http::async_read_header
// (done: the head is read) and http::async_read (done: all of it).
template <typename Stream, bool isRequest, typename Done>
Task<void> ReadUntil(Stream& stream, beast::flat_buffer& buffer,
                     http::basic_parser<isRequest>& parser, Done done,
                     boost::system::error_code& ec) {
  ec = {};
  while (!done(parser)) {
    if (!ParseBuffered(parser, buffer, ec)) co_await ReadMore(stream, buffer, parser, ec);
    if (ec) co_return;
  }
}
inline constexpr auto kHeadRead = [](const auto& parser) { return parser.is_header_done(); };

// Sends what the socket takes at once (the socket is in non-blocking mode);
// returns how many bytes went.  A full socket buffer is no error: the caller
// awaits the rest.
template <typename Socket, typename Buffers>
std::size_t WriteNow(Socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  const std::size_t n = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return 0;
  }
  return ec ? 0 : n;
}

// Writes the part of a request body kept outside memory, in pieces through
// a buffer that lives only as long as the writing.
template <typename Socket>
Task<void> WriteSpooled(Socket& socket, const RequestBody& body, boost::system::error_code& ec) {
  constexpr std::size_t kPiece = 64 * 1024;
  const auto piece = std::make_unique<char[]>(kPiece);
  for (std::uint64_t offset = body.in_memory().size(); offset < body.size();) {
    const long n = body.Read(offset, piece.get(), kPiece);
    if (n <= 0) {
      ec = boost::system::error_code(n < 0 ? errno : EIO, boost::system::system_category());
      co_return;
    }
    offset += static_cast<std::uint64_t>(n);
    const auto bytes = asio::buffer(piece.get(), static_cast<std::size_t>(n));
    const std::size_t sent = WriteNow(socket, bytes, ec);
    if (!ec && sent < bytes.size()) co_await asio::async_write(socket, bytes + sent, Await(ec));
    if (ec) co_return;
  }
}

// Deadlines need no better than a few milliseconds: the coarse clock costs
// a fraction of the precise one, on the same scale.
inline std::chrono::steady_clock::time_point CoarseNow() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_ASYNC_IO_H_
