// The checks a request head passes before anything reads its body or hands
// it on: framing that two readers could take differently (a proxy and the
// application behind it) is refused, so no bytes after the head are ever
// taken for a second request.
#ifndef VARNGUARD_HOST_REQUEST_FRAMING_H_
#define VARNGUARD_HOST_REQUEST_FRAMING_H_

#include <string_view>
#include <vector>

namespace varnguard::host {

enum class FramingVerdict {
  kOk,
  kBadRequest,      // 400
  kNotImplemented,  // 501: a transfer coding the server does not know
};

// Judges the Transfer-Encoding header values of a request (every field of
// that name, in order) for HTTP `version` (10 or 11).  None: kOk.
// Otherwise the codings must be known, "chunked" must come last and only
// there, and HTTP/1.0 may not use the header at all.  A Content-Length
// beside it is refused by the parser.
FramingVerdict CheckTransferEncoding(const std::vector<std::string_view>& values, unsigned version);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_REQUEST_FRAMING_H_
