// Small pieces of HTTP text the host's parts share: reason phrases, the
// Date header's value, Connection header tokens, and the server's name.
#ifndef VARNGUARD_HOST_HTTP_TEXT_H_
#define VARNGUARD_HOST_HTTP_TEXT_H_

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace varnguard::host {

inline constexpr std::string_view kServer = "vgdhost/0.1";

// The reason phrase of the statuses the host makes itself; "Unknown" for
// any other.
const char* ReasonOf(unsigned status);

// HTTP date of the current second, made once a second per thread.  Valid
// until the thread's next call.
std::string_view HttpDate();
// HTTP date of `when`.
std::string HttpDateOf(std::time_t when);

// Whether `name` is one of the tokens of a Connection header value
// (case-insensitive, blanks around tokens ignored).
bool ListedInConnection(std::string_view connection, std::string_view name);

// Appends the chunk-size line of a chunk of `size` bytes ("1a\r\n").
void AppendChunkHeader(std::string& out, std::size_t size);

}  // namespace varnguard::host

#endif  // VARNGUARD_HOST_HTTP_TEXT_H_
