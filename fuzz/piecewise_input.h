// What the HTTP targets share: an input handed to a parser's buffer in
// pieces of a chosen size, like bytes that arrive over several reads, and
// the classes of error a reading ends with.
#ifndef VARNGUARD_FUZZ_PIECEWISE_INPUT_H_
#define VARNGUARD_FUZZ_PIECEWISE_INPUT_H_

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace varnguard::fuzz {

// Hands `input` to a buffer at most `piece` bytes at a time.  The input is
// not copied; it must outlive this object.
class PiecewiseInput {
 public:
  PiecewiseInput(std::string_view input, std::size_t piece) : input_(input), piece_(piece) {}

  // Appends the next piece to `buffer`; false when the whole input was fed.
  bool Feed(boost::beast::flat_buffer& buffer) {
    if (fed_ == input_.size()) return false;
    const std::size_t n = std::min(piece_, input_.size() - fed_);
    auto to = buffer.prepare(n);
    std::memcpy(to.data(), input_.data() + fed_, n);
    buffer.commit(n);
    fed_ += n;
    return true;
  }

 private:
  std::string_view input_;
  std::size_t piece_;
  std::size_t fed_ = 0;
};

// What a reading's error means to the server: a limit it answers with its
// own status, or a message it cannot read.  Which fault Beast names for a
// malformed message depends on how much of it had come (a start line cut
// short is a partial message until its bad byte arrives), so those are one.
inline std::string ErrorClass(const boost::beast::error_code& ec) {
  namespace http = boost::beast::http;
  if (!ec) return {};
  if (ec == http::error::header_limit || ec == http::error::body_limit) return ec.message();
  return "unreadable";
}

}  // namespace varnguard::fuzz

#endif  // VARNGUARD_FUZZ_PIECEWISE_INPUT_H_
