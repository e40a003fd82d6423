// The update's file-list reader and the checks its entries pass before a
// download: entries are trimmed lines of at least 4 bytes; a bare name holds
// no separator or control byte; the escaped name is one URL path segment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "fuzz/fuzz_check.h"
#include "service/update_download.h"

using namespace varnguard::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& entry : ParseFileList(text)) {
    FUZZ_CHECK(entry.size() >= 4);
    FUZZ_CHECK(entry.find('\n') == std::string::npos);
    FUZZ_CHECK(entry == varnguard::TrimAsciiWhiteSpace(entry));
    if (!IsBareName(entry)) continue;
    for (const char c : {'/', '\\', ':', '$', '\0', '\r'}) {
      FUZZ_CHECK(entry.find(c) == std::string::npos);
    }
    const std::string escaped = EscapeUrlPart(entry);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      const char c = escaped[i];
      const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                              c == '~';
      FUZZ_CHECK(unreserved || (c == '%' && i + 2 < escaped.size() &&
                                varnguard::HexDigitValue(escaped[i + 1]) >= 0 &&
                                varnguard::HexDigitValue(escaped[i + 2]) >= 0));
      if (c == '%') i += 2;
    }
  }
  return 0;
}
