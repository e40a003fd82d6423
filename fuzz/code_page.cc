// The conversions between UTF-8 and GBK: they never fail, what AnsiToUtf8
// gives is always well-formed UTF-8, ASCII passes unchanged, and well-formed
// UTF-8 that converts without a replacement comes back as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/code_page.h"

using namespace varnguard::platform;

namespace {

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string utf8 = AnsiToUtf8(input);
  FUZZ_CHECK(IsValidUtf8(utf8));
  const std::string ansi = Utf8ToAnsi(input);
  if (IsAscii(input)) {
    FUZZ_CHECK(utf8 == input);
    FUZZ_CHECK(ansi == input);
  }
  // A text that only GBK characters make up survives the trip.
  if (IsValidUtf8(input) && ansi.find('?') == std::string::npos) {
    FUZZ_CHECK(AnsiToUtf8(ansi) == input);
  }
  return 0;
}
