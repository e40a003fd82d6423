// The protection layer's normaliser and the forms spam keywords and shell
// commands are looked for in.  The normal form is UTF-8 when the value
// decodes to UTF-8 at all, holds no NUL, and carries no blank at its ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/protect/normalize.h"
#include "fuzz/fuzz_check.h"

using namespace varnguard::protect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string normal = Normalize(value);
  FUZZ_CHECK(normal.find('\0') == std::string::npos);
  FUZZ_CHECK(normal.empty() || (normal.front() != ' ' && normal.back() != ' '));
  for (const char c : normal) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  SpamForm(normal);
  ShellForm(normal);
  return 0;
}
