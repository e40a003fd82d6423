// Answers as vgdhost reads them from the application behind a site: Beast's
// response parser as the upstream side sets it up (no body limit, the body
// taken through a fixed buffer, "skip" for a HEAD request), interim answers
// passed over.  The input's first byte chooses the size of the pieces the
// bytes arrive in and whether the request was a HEAD; the answer must read
// the same as when every byte is there at once.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/piecewise_input.h"

namespace http = boost::beast::http;
using varnguard::fuzz::ErrorClass;

namespace {

// Interim answers passed over before the final one, at most.
constexpr int kMaxInterim = 8;
// The room the body is read into at a time (the session's is 64 KiB; a
// small one here makes the parser stop in the middle of chunks).
constexpr std::size_t kChunkRoom = 100;

struct Answer {
  std::string error;
  unsigned status = 0;
  std::vector<std::string> fields;
  std::string body;
  bool done = false;
  bool keep_alive = false;

  bool operator==(const Answer&) const = default;
};

Answer ReadAnswer(std::string_view input, std::size_t piece, bool head) {
  Answer answer;
  boost::beast::flat_buffer buffer;
  varnguard::fuzz::PiecewiseInput source(input, piece);
  // Puts the buffered bytes; false when the parser needs more than came.
  boost::beast::error_code ec;
  const auto put = [&](auto& parser) {
    for (;;) {
      if (buffer.size() != 0) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec != http::error::need_more) return true;
        ec = {};
      }
      if (!source.Feed(buffer)) {
        if (!parser.got_some()) {
          ec = http::error::end_of_stream;
          return true;
        }
        parser.put_eof(ec);
        return true;
      }
    }
  };

  std::optional<http::response_parser<http::buffer_body>> parser;
  for (int i = 0; i <= kMaxInterim; ++i) {
    parser.emplace();
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) parser->skip(true);
    while (!ec && !parser->is_header_done()) put(*parser);
    if (ec || parser->get().result_int() >= 200) break;
  }
  if (ec) {
    answer.error = ErrorClass(ec);
    return answer;
  }
  auto& response = parser->get();
  answer.status = response.result_int();
  for (const auto& field : response) {
    answer.fields.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
  }
  char room[kChunkRoom];
  while (!parser->is_done()) {
    response.body().data = room;
    response.body().size = sizeof(room);
    while (!ec && !parser->is_done()) put(*parser);
    if (ec == http::error::need_buffer) ec = {};
    answer.body.append(room, sizeof(room) - response.body().size);
    if (ec) break;
  }
  answer.error = ErrorClass(ec);
  answer.done = parser->is_done();
  answer.keep_alive = parser->keep_alive();
  // 1xx, 204 and 304 answers have no body, whatever length they state.
  const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  if (answer.done && !head && !bodiless && parser->content_length() && !parser->chunked()) {
    FUZZ_CHECK(answer.body.size() == *parser->content_length());
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const bool head = data[0] & 0x80;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Answer whole = ReadAnswer(input, input.size() + 1, head);
  const Answer pieces = ReadAnswer(input, piece, head);
  if (!(whole == pieces)) {
    std::fprintf(stderr,
                 "whole: \"%s\" status %u done %d; in pieces of %zu: \"%s\" status %u done %d\n",
                 whole.error.c_str(), whole.status, whole.done, piece, pieces.error.c_str(),
                 pieces.status, pieces.done);
  }
  FUZZ_CHECK(whole == pieces);
  return 0;
}
