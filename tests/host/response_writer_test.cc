// The response writer on its own: heads and bodies written for a request
// state made by hand, with a fake raw-data filter, and the bytes it lets
// out read back by an HTTP parser, so every answer is checked against the
// framing it announces.
#include "host/response_writer.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnguard::host {
namespace {

namespace http = boost::beast::http;

// The filters and the connection as the writer sees them: at most one
// raw-data filter (index 0), which records what it is shown and may
// replace or end blocks.
class FakeHooks : public ResponseHooks {
 public:
  // When false, RawFiltersActive reports no raw-data filter, and the writer frames the answer
  // itself without showing it any block.
  bool raw_filter = false;
  // Called for each block the raw-data filter sees; false ends the request.
  std::function<bool(HTTP_FILTER_RAW_DATA&)> on_block;
  std::string seen;  // every byte the raw-data filter was shown
  // The biggest cbInData seen, against which the writer's kRawBlock limit is checked.
  std::size_t largest_block = 0;
  unsigned send_response_status = 0;  // SEND_RESPONSE changes the status to this
  // Makes SendResponseNotification mark the request finished and return true, as a filter that
  // ends the request at the head.
  bool end_at_send_response = false;

  bool RawFiltersActive(const RequestState&, std::uint64_t exclude) const override {
    // A set bit 0 in exclude leaves the one raw-data filter out, so none is active.
    return raw_filter && !(exclude & FilterBit(0));
  }
  bool FilterRawBlock(RequestState&, HTTP_FILTER_RAW_DATA& raw, std::uint64_t) override {
    // Recorded before on_block can swap pvInData, so seen holds what the writer produced, not the
    // replacements.
    seen.append(static_cast<const char*>(raw.pvInData), raw.cbInData);
    largest_block = std::max<std::size_t>(largest_block, raw.cbInData);
    // With no on_block, every block passes unchanged.
    return on_block ? on_block(raw) : true;
  }
  bool SendResponseNotification(RequestState& request, unsigned* status, http::fields&) override {
    if (end_at_send_response) {
      request.finished = true;
      return true;
    }
    // True means the request has ended. With false the writer goes on, using the status written
    // through *status; zero keeps the writer's own status.
    if (send_response_status) *status = send_response_status;
    return false;
  }
  // The connection is never stopping or closed, and no extension sink is offered.
  bool stopping() const override { return false; }
  bool closed() const override { return false; }
  Sink* extension_sink() override { return nullptr; }
};

// The answer as a client reads it from the writer's bytes, the connection
// closing after them.
struct Answer {
  bool complete = false;  // the parser took every byte and the message ended
  unsigned status = 0;
  // Each is nullopt when the header is absent, so a missing header differs from an empty one.
  std::optional<std::string> content_length, transfer_encoding, connection;
  std::string body;
};

Answer Read(const std::string& wire, bool head_request) {
  Answer answer;
  http::response_parser<http::string_body> parser;
  // Eager parsing lets one put take the body right after the header instead of stopping at the
  // header's end.
  parser.eager(true);
  // Skip tells the parser no body follows the head, as for HEAD or a bodiless status.
  parser.skip(head_request);
  boost::system::error_code ec;
  std::size_t used = 0;
  // put returns the bytes it used. A finished message followed by more bytes leaves used short of
  // wire.size().
  while (!ec && !parser.is_done() && used < wire.size()) {
    used += parser.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
  }
  // need_more only means the bytes ran out; the end of the connection is handled below.
  if (ec == http::error::need_more) ec = {};
  // The connection ends after the bytes: a body delimited by the close is
  // complete now, any other unfinished message is not.
  if (!ec && parser.is_header_done() && !parser.is_done()) parser.put_eof(ec);
  // Every byte must belong to the one message, so trailing bytes after it, such as a body beyond a
  // Content-Length, make it incomplete.
  answer.complete = !ec && parser.is_done() && used == wire.size();
  // Without a whole head the status stays 0 and every header stays nullopt.
  if (!parser.is_header_done()) return answer;
  const auto& message = parser.get();
  answer.status = message.result_int();
  const auto header = [&](http::field name) -> std::optional<std::string> {
    const auto found = message.find(name);
    if (found == message.end()) return std::nullopt;
    return std::string(found->value());
  };
  answer.content_length = header(http::field::content_length);
  answer.transfer_encoding = header(http::field::transfer_encoding);
  answer.connection = header(http::field::connection);
  answer.body = message.body();
  return answer;
}

// Only what the writer consults for framing; version is 10 for HTTP/1.0 and 11 for HTTP/1.1.
void Start(RequestState& request, unsigned version, bool keep_alive, const char* method = "GET") {
  request.version = version;
  request.keep_alive = keep_alive;
  request.method = method;
}

// Twelve bytes, so a kept length reads "Content-Length: 12".
const std::string kBody = "hello, world";

TEST(ResponseWriterTest, HostHeadsAreFramedForTheClientsVersion) {
  const std::string length = std::to_string(kBody.size());
  const struct {
    const char* what;
    unsigned version;
    bool keep_alive;
    const char* method;
    unsigned status;
    bool has_body;
    bool length_known;
    bool raw_filter;
    // Expected:
    std::optional<std::string> content_length;
    std::optional<std::string> transfer_encoding;
    std::optional<std::string> connection;
    // Whether the writer set request.close by the end of Finish.
    bool close;
    std::string body;
  } cases[] = {
      {"1.1, length known: kept",
       11,
       true,
       "GET",
       200,
       true,
       true,
       false,
       length,
       {},
       {},
       false,
       kBody},
      {"1.1, length unknown: chunked",
       11,
       true,
       "GET",
       200,
       true,
       false,
       false,
       {},
       "chunked",
       {},
       false,
       kBody},
      {"1.0, length known: kept alive when asked",
       10,
       true,
       "GET",
       200,
       true,
       true,
       false,
       length,
       {},
       "keep-alive",
       false,
       kBody},
      {"1.0, length unknown: ends with the close",
       10,
       true,
       "GET",
       200,
       true,
       false,
       false,
       {},
       {},
       "close",
       true,
       kBody},
      {"1.1 without keep-alive",
       11,
       false,
       "GET",
       200,
       true,
       true,
       false,
       length,
       {},
       "close",
       true,
       kBody},
      {"1.1, raw-data filter: re-framed in chunks",
       11,
       true,
       "GET",
       200,
       true,
       true,
       true,
       {},
       "chunked",
       {},
       false,
       kBody},
      {"1.0, raw-data filter: re-framed by the close",
       10,
       true,
       "GET",
       200,
       true,
       true,
       true,
       {},
       {},
       "close",
       true,
       kBody},
      {"HEAD keeps its length and sends no body",
       11,
       true,
       "HEAD",
       200,
       true,
       true,
       false,
       length,
       {},
       {},
       false,
       ""},
      {"HEAD keeps its length with a raw-data filter",
       11,
       true,
       "HEAD",
       200,
       true,
       true,
       true,
       length,
       {},
       {},
       false,
       ""},
      {"204 has no body and no length",
       11,
       true,
       "GET",
       204,
       false,
       false,
       false,
       {},
       {},
       {},
       false,
       ""},
      {"304 stays unframed with a raw-data filter",
       11,
       true,
       "GET",
       304,
       false,
       false,
       true,
       {},
       {},
       {},
       false,
       ""},
  };
  // With a raw-data filter the body may change size, so a stated length cannot be kept. HTTP/1.1
  // switches to chunked and HTTP/1.0 ends the body with the close; HEAD and 304 send no body, so
  // they keep their head as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHooks hooks;
    hooks.raw_filter = c.raw_filter;
    ResponseWriter writer(hooks);
    RequestState request;
    Start(request, c.version, c.keep_alive, c.method);
    Sink sink;
    http::fields fields;
    fields.set(http::field::content_type, "text/plain");
    // length_known passes 12 or nullopt; has_body is false for the 204 and 304 cases.
    writer.SendHead(request, c.status, "Whatever", fields, sink,
                    c.length_known ? std::optional<std::uint64_t>(kBody.size()) : std::nullopt,
                    c.has_body);
    if (c.has_body) writer.SendBody(request, kBody.data(), kBody.size(), sink);
    // False says the request's body was read, so only the framing decides whether to close.
    writer.Finish(request, false);

    // No body follows the head for HEAD or a bodiless status, so the parser must not wait for one.
    const Answer answer = Read(writer.out(), std::string(c.method) == "HEAD" || !c.has_body);
    EXPECT_TRUE(answer.complete) << writer.out();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_length, c.content_length);
    EXPECT_EQ(answer.transfer_encoding, c.transfer_encoding);
    EXPECT_EQ(answer.connection, c.connection);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(request.close, c.close);
    // The final status is kept on the request, on the sink and on the wire.
    EXPECT_EQ(request.response.status, c.status);
    EXPECT_EQ(sink.status, c.status);
    if (c.raw_filter) {
      // The filter sees the answer as produced, its length included.
      EXPECT_NE(hooks.seen.find("HTTP/1.1 " + std::to_string(c.status)), std::string::npos);
      // Even where the wire carries chunked or close framing, the filter was shown Content-Length:
      // 12, so the re-framing comes after the filter.
      if (c.content_length || (c.has_body && c.length_known)) {
        EXPECT_NE(hooks.seen.find("Content-Length: " + length), std::string::npos);
      }
    }
  }
}

// Whether a block the raw-data filter sees is the answer's head.
bool IsHead(const HTTP_FILTER_RAW_DATA& raw) {
  // The head block starts with the status line; every other block is body.
  return std::string_view(static_cast<const char*>(raw.pvInData), raw.cbInData)
      .starts_with("HTTP/");
}

// A raw-data filter that passes the head and replaces every body block with
// `text`; the filter owns the bytes it hands back.
std::function<bool(HTTP_FILTER_RAW_DATA&)> ReplaceBody(std::string text) {
  // The lambda owns text, and pvInData points into its copy inside hooks.on_block, which lives as
  // long as the hooks.
  return [text = std::move(text)](HTTP_FILTER_RAW_DATA& raw) mutable {
    // The head passes untouched, so status and headers stay as the writer made them.
    if (IsHead(raw)) return true;
    raw.pvInData = text.data();
    raw.cbInData = static_cast<DWORD>(text.size());
    return true;
  };
}

// Every case announces 12 bytes. The answer still parses complete with no Content-Length, so the
// writer re-framed after the filter acted.
TEST(ResponseWriterTest, AFilterThatChangesOrEndsTheBodyKeepsTheFramingTrue) {
  const struct {
    const char* what;
    unsigned version;
    // Returning false for a body block ends the request: HTTP/1.1 gets a complete, empty body and
    // then the close.
    std::function<bool(HTTP_FILTER_RAW_DATA&)> on_block;
    std::string body;
    bool close;
  } cases[] = {
      {"1.1, body shortened", 11, ReplaceBody("cut"), "cut", false},
      {"1.1, body lengthened", 11,
       ReplaceBody("a much longer body than the twelve bytes announced"),
       "a much longer body than the twelve bytes announced", false},
      {"1.1, ended at the body: complete and empty, then closed", 11,
       [](HTTP_FILTER_RAW_DATA& raw) { return IsHead(raw); }, "", true},
      {"1.0, body shortened: up to the close", 10, ReplaceBody("cut"), "cut", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHooks hooks;
    hooks.raw_filter = true;
    hooks.on_block = c.on_block;
    ResponseWriter writer(hooks);
    RequestState request;
    Start(request, c.version, true);
    Sink sink;
    http::fields fields;
    // 12 becomes the optional known length.
    writer.SendHead(request, 200, "OK", fields, sink, kBody.size(), true);
    writer.SendBody(request, kBody.data(), kBody.size(), sink);
    writer.Finish(request, false);
    const Answer answer = Read(writer.out(), false);
    EXPECT_TRUE(answer.complete) << writer.out();
    EXPECT_FALSE(answer.content_length);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(request.close, c.close);
  }
}

TEST(ResponseWriterTest, RawDataFiltersSeeBlocksOfAtMostTheirBufferSize) {
  FakeHooks hooks;
  hooks.raw_filter = true;
  ResponseWriter writer(hooks);
  RequestState request;
  Start(request, 11, true);
  // Three full blocks and one of 17 bytes, so largest_block must equal kRawBlock exactly.
  const std::string body(3 * kRawBlock + 17, 'b');
  Sink sink;
  http::fields fields;
  writer.SendHead(request, 200, "OK", fields, sink, body.size(), true);
  writer.SendBody(request, body.data(), body.size(), sink);
  writer.Finish(request, false);
  EXPECT_EQ(hooks.largest_block, kRawBlock);
  // The head came first, then the body in order and unchanged.
  EXPECT_TRUE(hooks.seen.ends_with(body));
  const Answer answer = Read(writer.out(), false);
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.body, body);
  // Counts body bytes only, not the head or the chunk framing.
  EXPECT_EQ(sink.bytes, body.size());
}

// WriteHead takes a status string and raw header text with the body after the blank line, as a
// filter or an extension would hand them over.
TEST(ResponseWriterTest, HeadsFiltersAndExtensionsSendAreFramedByWhatTheyState) {
  const struct {
    const char* what;
    const char* headers;
    bool raw_filter;
    std::uint64_t exclude;  // the writer's own bit: it never sees what it wrote
    std::optional<std::string> content_length;
    std::optional<std::string> transfer_encoding;
    std::optional<std::string> connection;
    bool close;
  } cases[] = {
      {"with Content-Length: kept alive",
       "Content-Length: 5\r\n\r\nhello",
       false,
       0,
       "5",
       {},
       {},
       false},
      {"with Content-Length and a raw-data filter: chunked",
       "Content-Length: 5\r\n\r\nhello",
       true,
       0,
       {},
       "chunked",
       {},
       false},
      {"written by the only raw-data filter: as stated",
       "Content-Length: 5\r\n\r\nhello",
       true,
       FilterBit(0),
       "5",
       {},
       {},
       false},
      {"without a length: closed",
       "Content-Type: text/plain\r\n\r\nhello",
       false,
       0,
       {},
       {},
       "close",
       true},
      {"asking to close",
       "Content-Length: 5\r\nConnection: close\r\n\r\nhello",
       false,
       0,
       "5",
       {},
       "close",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHooks hooks;
    hooks.raw_filter = c.raw_filter;
    ResponseWriter writer(hooks);
    RequestState request;
    Start(request, 11, true);
    Sink sink;
    // Case three excludes bit 0, so the writer's own block is not shown to the raw-data filter and
    // the stated length holds.
    writer.WriteHead(request, "200 OK", c.headers, c.exclude, &sink);
    writer.Finish(request, false);
    const Answer answer = Read(writer.out(), false);
    EXPECT_TRUE(answer.complete) << writer.out();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "hello");
    EXPECT_EQ(answer.content_length, c.content_length);
    EXPECT_EQ(answer.transfer_encoding, c.transfer_encoding);
    EXPECT_EQ(answer.connection, c.connection);
    EXPECT_EQ(request.close, c.close);
    EXPECT_EQ(sink.status, 200u);
    // The five bytes of "hello", whatever the framing around them.
    EXPECT_EQ(sink.bytes, 5u);
  }
}

TEST(ResponseWriterTest, BytesWithoutAHeadGoOutAsTheyAreAndCloseTheConnection) {
  FakeHooks hooks;
  ResponseWriter writer(hooks);
  RequestState request;
  Start(request, 11, true);
  // No head and a null sink: the bytes cannot be framed, so they pass as given and the connection
  // must close.
  writer.Write(request, "raw bytes", 9, 0, nullptr);
  writer.Finish(request, false);
  EXPECT_EQ(writer.out(), "raw bytes");
  EXPECT_TRUE(request.close);
  // bytes_out counts all nine bytes.
  EXPECT_EQ(request.bytes_out, 9u);
}

// If 3 of 12 announced bytes are sent, the client would keep waiting, so the connection closes.
// Body bytes left unread on the connection would be taken for the next request, so it closes too.
TEST(ResponseWriterTest, AnUnreadBodyOrAnIncompleteAnswerClosesTheConnection) {
  const struct {
    const char* what;
    std::size_t sent;
    bool body_unread;
    bool close;
  } cases[] = {
      {"complete", kBody.size(), false, false},
      {"shorter than announced", 3, false, true},
      {"complete, the request's body unread", kBody.size(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHooks hooks;
    ResponseWriter writer(hooks);
    RequestState request;
    Start(request, 11, true);
    Sink sink;
    http::fields fields;
    writer.SendHead(request, 200, "OK", fields, sink, kBody.size(), true);
    writer.SendBody(request, kBody.data(), c.sent, sink);
    writer.Finish(request, c.body_unread);
    EXPECT_EQ(request.close, c.close);
  }
}

TEST(ResponseWriterTest, SendResponseMayChangeTheStatusOrEndTheRequest) {
  {
    FakeHooks hooks;
    hooks.send_response_status = 403;
    ResponseWriter writer(hooks);
    RequestState request;
    Start(request, 11, true);
    Sink sink;
    // The filter turns 404 into 403, and the status line carries 403's own reason, Forbidden.
    writer.SendError(request, 404, sink);
    writer.Finish(request, false);
    const Answer answer = Read(writer.out(), false);
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(writer.out().starts_with("HTTP/1.1 403 Forbidden\r\n")) << writer.out();
    EXPECT_EQ(request.response.status, 403u);
    EXPECT_EQ(sink.status, 403u);
  }
  {
    // A filter that ended the request at the head gets nothing of the body.
    FakeHooks hooks;
    hooks.end_at_send_response = true;
    ResponseWriter writer(hooks);
    RequestState request;
    Start(request, 11, true);
    Sink sink;
    http::fields fields;
    writer.SendHead(request, 200, "OK", fields, sink, kBody.size(), true);
    writer.SendBody(request, kBody.data(), kBody.size(), sink);
    // Not even the head is written once the filter has ended the request.
    EXPECT_EQ(writer.out(), "");
  }
}

TEST(ResponseWriterTest, EarlyErrorsCloseAndCountTheirBody) {
  FakeHooks hooks;
  // Even with a raw-data filter active, seen stays empty.
  hooks.raw_filter = true;  // early answers skip the filters
  ResponseWriter writer(hooks);
  RequestState request;
  Start(request, 11, true);
  // Takes the request by pointer, and marks it finished and closing.
  writer.SendEarlyError(&request, 400, "Bad Request");
  const Answer answer = Read(writer.out(), false);
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.connection, "close");
  EXPECT_EQ(answer.content_length, std::to_string(answer.body.size()));
  EXPECT_EQ(hooks.seen, "");
  EXPECT_TRUE(request.close);
  EXPECT_TRUE(request.finished);
  // bytes_out equals the body's length, so the head is not counted.
  EXPECT_EQ(request.bytes_out, answer.body.size());
}

}  // namespace
}  // namespace varnguard::host
