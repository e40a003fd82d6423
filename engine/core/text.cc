/*
 * Converts UTF-8 to the ANSI code page and formats printf-style text into a std::string.
 */
#include "engine/core/text.h"

#include <cstdio>

#include "platform/code_page.h"

namespace varnguard {

std::string UTF8ToGB(std::string_view text) { return platform::Utf8ToAnsi(text); }

std::string FormatV(const char* format, std::va_list args) {
  char small[512];
  std::va_list copy;
  va_copy(copy, args);
  // vsnprintf consumes its va_list, so the first try uses a copy and args stays usable for a
  // second pass.
  const int needed = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  if (static_cast<std::size_t>(needed) < sizeof(small)) return std::string(small, needed);
  std::string out(static_cast<std::size_t>(needed), '\0');
  // needed excludes the terminator; size()+1 lets vsnprintf write its NUL into the string's own
  // terminator slot.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Format(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

}  // namespace varnguard
