// Small text routines the engine's hooks share.
#ifndef VARNGUARD_ENGINE_CORE_TEXT_H_
#define VARNGUARD_ENGINE_CORE_TEXT_H_

#include <cstdarg>
#include <string>
#include <string_view>

namespace varnguard {

// `text` read as UTF-8 and written in GBK.  Never fails: malformed UTF-8 and
// characters GBK lacks come out as '?'.  GBK text that happens to be valid
// UTF-8 (plain ASCII, for one) comes back unchanged.
std::string UTF8ToGB(std::string_view text);

// printf into a std::string of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, std::va_list args);

// `text` up to its first NUL byte: the engine's texts are zero-terminated.
inline std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_TEXT_H_
