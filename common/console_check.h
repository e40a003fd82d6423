// The log console's login check.  The browser sends the MD5 hex digest of the
// user name directly followed by the password (the login digest); the
// settings hold the MD5 hex digest of the console salt followed by the login
// digest (the check value).  The engine and the tool that writes check values
// share these routines, so both use the same salt.
#ifndef VARNGUARD_COMMON_CONSOLE_CHECK_H_
#define VARNGUARD_COMMON_CONSOLE_CHECK_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/build_config.h"
#include "common/md5.h"

namespace varnguard {

// The check value of a login digest (32 lower-case hexadecimal digits).
inline std::string ConsoleCheckValue(std::string_view login_digest) {
  return Md5Hex(std::string(build::kConsoleSalt) + std::string(login_digest));
}

// The bytes the login page hashes for a text typed into it: the page takes
// each UTF-16 code unit of the text modulo 256.  `utf8` is the text as typed
// on a terminal; nullopt when it is not well-formed UTF-8.
inline std::optional<std::string> LoginPageBytes(std::string_view utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
    char32_t cp;
    std::size_t length;
    if (b(i) < 0x80) {
      cp = b(i);
      length = 1;
    } else if (b(i) >= 0xC2 && b(i) <= 0xDF) {
      cp = b(i) & 0x1F;
      length = 2;
    } else if (b(i) >= 0xE0 && b(i) <= 0xEF) {
      cp = b(i) & 0x0F;
      length = 3;
    } else if (b(i) >= 0xF0 && b(i) <= 0xF4) {
      cp = b(i) & 0x07;
      length = 4;
    } else {
      return std::nullopt;
    }
    if (i + length > utf8.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    const char32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_length[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    if (cp <= 0xFFFF) {
      bytes.push_back(static_cast<char>(cp & 0xFF));
    } else {
      const char32_t v = cp - 0x10000;
      bytes.push_back(static_cast<char>((0xD800 + (v >> 10)) & 0xFF));
      bytes.push_back(static_cast<char>((0xDC00 + (v & 0x3FF)) & 0xFF));
    }
    i += length;
  }
  return bytes;
}

}  // namespace varnguard

#endif  // VARNGUARD_COMMON_CONSOLE_CHECK_H_
