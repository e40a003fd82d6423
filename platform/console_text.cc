/*
 * Decides whether a descriptor is a terminal whose locale uses UTF-8, and prints GBK text for it.
 * IsUtf8Terminal asks the environment's LC_CTYPE locale for its codeset, and falls back on the
 * codeset written in the locale variables when that locale cannot be built. ConsoleBytes converts
 * to UTF-8 only in that case, and PrintConsoleLine writes the result with a line break.
 */
#include "platform/console_text.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/ascii.h"
#include "platform/code_page.h"

namespace varnguard::platform {

namespace {

bool IsUtf8Name(std::string_view name) {
  return EqualsIgnoreAsciiCase(name, "UTF-8") || EqualsIgnoreAsciiCase(name, "UTF8");
}

// The codeset named by the locale variables themselves ("en_US.UTF-8",
// "C.utf8@euro"), for a locale that is not installed on this machine.
bool LocaleNameSaysUtf8() {
  // Only the first variable that is set and non-empty decides. A value without a dot, such as "C",
  // means no UTF-8. For example, "zh_CN.utf8@x" keeps "utf8" and gives true.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string_view name = value;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
    return IsUtf8Name(name.substr(0, name.find('@')));
  }
  return false;
}

}  // namespace

bool IsUtf8Terminal(int fd) {
  if (isatty(fd) != 1) return false;
  // An empty name builds the locale from the environment; it yields nullptr when that locale is
  // not installed.
  locale_t locale = newlocale(LC_CTYPE_MASK, "", nullptr);
  if (locale == nullptr) return LocaleNameSaysUtf8();
  const bool utf8 = IsUtf8Name(nl_langinfo_l(CODESET, locale));
  freelocale(locale);
  return utf8;
}

std::string ConsoleBytes(int fd, std::string_view gbk) {
  return IsUtf8Terminal(fd) ? AnsiToUtf8(gbk) : std::string(gbk);
}

void PrintConsoleLine(std::string_view gbk, int fd) {
  std::string line = ConsoleBytes(fd, gbk);
  line.push_back('\n');
  std::string_view rest = line;
  // Each pass resumes after the bytes already written. EINTR retries; any other error drops the
  // rest of the line.
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace varnguard::platform
