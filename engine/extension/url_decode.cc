#include "engine/extension/url_decode.h"

#include <cstring>

#include "common/ascii.h"

namespace varnguard {

std::string vgdUrlDecode(std::string_view text) {
  std::string out(text.size(), '\0');  // decoding never lengthens the text
  char* const data = out.data();
  std::size_t length = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy up to the next "%" in one piece.
    const std::size_t percent = text.find('%', i);
    const std::size_t run = (percent == std::string_view::npos ? text.size() : percent) - i;
    std::memcpy(data + length, text.data() + i, run);
    length += run;
    i += run;
    if (i == text.size()) break;
    if (i + 2 < text.size()) {
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') break;  // an escaped zero ends the text
        data[length++] = byte;
        i += 3;
        continue;
      }
    }
    data[length++] = text[i++];
  }
  out.resize(length);
  return out;
}

}  // namespace varnguard
