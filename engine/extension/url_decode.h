// Percent-decoding of posted bodies.
#ifndef VARNGUARD_ENGINE_EXTENSION_URL_DECODE_H_
#define VARNGUARD_ENGINE_EXTENSION_URL_DECODE_H_

#include <string>
#include <string_view>

namespace varnguard {

// Decodes `text` in one pass from left to right: at each position with at
// least two more bytes after it, "%" and two hexadecimal digits become the
// byte of that value; any other byte, a "%" without two hexadecimal digits
// included, is copied.  The last two bytes are copied unchanged.  "+" stays.
// The result is cut at the first zero byte that decoding produces.
std::string vgdUrlDecode(std::string_view text);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_EXTENSION_URL_DECODE_H_
