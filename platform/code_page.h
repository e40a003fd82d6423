// Conversions between UTF-8 and the ANSI code page of the system's texts,
// GBK (code page 936).  They behave like the Windows converters called
// without error flags: they never fail, malformed UTF-8 becomes U+FFFD and a
// character that GBK lacks becomes '?'.
#ifndef VARNGUARD_PLATFORM_CODE_PAGE_H_
#define VARNGUARD_PLATFORM_CODE_PAGE_H_

#include <string>
#include <string_view>

namespace varnguard::platform {

// `utf8` in GBK.  Malformed UTF-8 (bad sequences, overlong forms, surrogates,
// code points above U+10FFFF) turns into U+FFFD, which GBK lacks, so each
// maximal malformed piece becomes one '?'.  ASCII comes back unchanged.
std::string Utf8ToAnsi(std::string_view utf8);

// `ansi` (GBK) in UTF-8.  A byte that starts no GBK character becomes U+FFFD.
std::string AnsiToUtf8(std::string_view ansi);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_CODE_PAGE_H_
