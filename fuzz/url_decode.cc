// Percent-decoding of posted bodies, as the extension does it and as the
// protection layer reads forms: the result is never longer than the text,
// the extension's stops before an escaped NUL, and text without "%" (or "+"
// for forms) comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/extension/url_decode.h"
#include "engine/protect/normalize.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = varnguard::vgdUrlDecode(text);
  FUZZ_CHECK(decoded.size() <= text.size());
  if (text.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(decoded.find('\0') == std::string::npos);
  }
  if (text.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == text);

  for (const bool plus_is_space : {false, true}) {
    const std::string form = varnguard::protect::PercentDecode(text, plus_is_space);
    FUZZ_CHECK(form.size() <= text.size());
    if (text.find('%') == std::string_view::npos) {
      std::string expected(text);
      if (plus_is_space) {
        for (char& c : expected) c = c == '+' ? ' ' : c;
      }
      FUZZ_CHECK(form == expected);
    }
  }
  return 0;
}
