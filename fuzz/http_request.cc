// Requests as vgdhost reads them from a client: Beast's request parser with
// the server's limits and body type, the framing checks, then the target's
// path.  The input is parsed twice, in one piece and in pieces of a size its
// first byte chooses, like bytes that arrive over several reads; both must
// read the same requests.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/piecewise_input.h"
#include "host/request_body.h"
#include "host/request_framing.h"
#include "host/url_path.h"

namespace http = boost::beast::http;
using varnguard::fuzz::ErrorClass;
using namespace varnguard::host;

namespace {

// The server's default limits (host_config.h).
constexpr std::uint32_t kMaxRequestBytes = 16384;
constexpr std::uint64_t kMaxBodyBytes = 16 * 1024 * 1024;
// Requests read from one input at most, as over one kept-alive connection.
constexpr int kMaxRequests = 8;

struct Read {
  std::string error;  // empty: the request was read whole
  std::string method, target;
  unsigned version = 0;
  std::vector<std::string> fields;
  std::string body;
  bool keep_alive = false;
  int verdict = -1;  // the framing check's, once the head is read
  int path_status = -1;
  std::string path;

  bool operator==(const Read&) const = default;
};

std::string BodyBytes(const RequestBody& body) {
  std::string bytes(body.size(), '\0');
  std::size_t at = 0;
  while (at < bytes.size()) {
    const long n = body.Read(at, bytes.data() + at, bytes.size() - at);
    FUZZ_CHECK(n > 0);
    at += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Reads requests from `input`, handing the parser at most `piece` new bytes
// at a time, as the session does: the parser takes what it can of the
// buffered bytes, and more are read only when it needs them.
std::vector<Read> ReadRequests(std::string_view input, std::size_t piece, BodyStore& store) {
  std::vector<Read> reads;
  boost::beast::flat_buffer buffer;
  varnguard::fuzz::PiecewiseInput source(input, piece);
  for (int i = 0; i < kMaxRequests; ++i) {
    http::request_parser<SpooledBody> parser;
    parser.header_limit(kMaxRequestBytes);
    parser.body_limit(kMaxBodyBytes);
    parser.get().body().Attach(&store);
    Read read;
    boost::beast::error_code ec;
    bool head_checked = false;
    while (!parser.is_done()) {
      // More bytes are read only when the parser cannot go on with those
      // it has.
      bool need_more = true;
      if (buffer.size() != 0) {
        buffer.consume(parser.put(buffer.data(), ec));
        need_more = ec == http::error::need_more;
        if (need_more) ec = {};
        if (ec) break;
      }
      if (parser.is_header_done() && !head_checked) {
        head_checked = true;
        const auto& message = parser.get();
        std::vector<std::string_view> codings;
        for (const auto& field : message) {
          if (field.name() == http::field::transfer_encoding) {
            codings.emplace_back(field.value().data(), field.value().size());
          }
        }
        read.verdict = static_cast<int>(CheckTransferEncoding(codings, message.version()));
        std::string_view path, query;
        const std::string_view target(message.target().data(), message.target().size());
        read.path_status = static_cast<int>(SplitTarget(target, &path, &query));
        if (read.path_status == static_cast<int>(PathStatus::kOk)) {
          read.path_status = static_cast<int>(DecodeAndNormalizePath(path, &read.path));
          if (read.path_status == static_cast<int>(PathStatus::kOk)) {
            FUZZ_CHECK(!read.path.empty() && read.path.front() == '/');
            // Beast takes no control byte into a target: no NUL reaches a
            // file name.
            FUZZ_CHECK(read.path.find('\0') == std::string::npos);
          }
        }
        // A head with framing two readers could take differently stops here.
        if (read.verdict != static_cast<int>(FramingVerdict::kOk)) break;
      }
      if (parser.is_done()) break;
      if (!need_more && buffer.size() != 0) continue;
      if (!source.Feed(buffer)) {
        if (!parser.got_some()) return reads;
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = http::error::partial_message;
        break;
      }
    }
    const auto& message = parser.get();
    read.error = ErrorClass(ec);
    if (parser.is_header_done()) {
      read.method = std::string(message.method_string());
      read.target = std::string(message.target());
      read.version = message.version();
      for (const auto& field : message) {
        read.fields.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
      }
      read.keep_alive = message.keep_alive();
    }
    if (parser.is_done()) {
      read.body = BodyBytes(message.body());
      FUZZ_CHECK(read.body.size() <= kMaxBodyBytes);
      if (auto length = parser.content_length(); length && !parser.chunked()) {
        FUZZ_CHECK(read.body.size() == *length);
      }
    }
    reads.push_back(std::move(read));
    if (ec || !parser.is_done() || !parser.keep_alive() ||
        reads.back().verdict != static_cast<int>(FramingVerdict::kOk)) {
      break;
    }
    if (buffer.size() == 0 && !source.Feed(buffer)) break;
  }
  return reads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  static BodyStore store(kBodyMemoryFloor, 64 * 1024 * 1024, "");
  const std::vector<Read> whole = ReadRequests(input, input.size() + 1, store);
  const std::vector<Read> pieces = ReadRequests(input, piece, store);
  if (whole != pieces) {
    std::fprintf(stderr, "whole: %zu requests, in pieces of %zu: %zu\n", whole.size(), piece,
                 pieces.size());
    for (std::size_t i = 0; i < std::max(whole.size(), pieces.size()); ++i) {
      const Read none;
      const Read& a = i < whole.size() ? whole[i] : none;
      const Read& b = i < pieces.size() ? pieces[i] : none;
      std::fprintf(stderr, "  %zu: \"%s\" %s %s | \"%s\" %s %s\n", i, a.error.c_str(),
                   a.method.c_str(), a.target.c_str(), b.error.c_str(), b.method.c_str(),
                   b.target.c_str());
    }
  }
  FUZZ_CHECK(whole == pieces);
  FUZZ_CHECK(store.in_memory() == 0);
  return 0;
}
