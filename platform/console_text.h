// Printing the system's own texts on a console.
//
// The texts are the system's own GBK bytes and are printed as they are, so a
// pipe or a file receives exactly those bytes.  A person reading them on a
// terminal whose locale uses UTF-8 would see mojibake, so for a terminal
// (and only then) they are converted to UTF-8.
#ifndef VARNGUARD_PLATFORM_CONSOLE_TEXT_H_
#define VARNGUARD_PLATFORM_CONSOLE_TEXT_H_

#include <string>
#include <string_view>

namespace varnguard::platform {

// True when `fd` is a terminal and the locale of the environment (LC_ALL,
// LC_CTYPE, LANG) has the codeset UTF-8; for a locale this machine lacks,
// the codeset its name carries ("de_DE.UTF-8") decides.
bool IsUtf8Terminal(int fd);

// `gbk` as it should reach `fd`: unchanged, or in UTF-8 for a UTF-8 terminal.
std::string ConsoleBytes(int fd, std::string_view gbk);

// Writes `gbk` and a line break to `fd` (standard output unless named),
// converted as ConsoleBytes says.
void PrintConsoleLine(std::string_view gbk, int fd = 1);

}  // namespace varnguard::platform

#endif  // VARNGUARD_PLATFORM_CONSOLE_TEXT_H_
