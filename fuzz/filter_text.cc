// The keyword filter against its steps taken one after the other on the
// text's characters (a lead byte 0x81-0xFE and the byte after it are one):
// lower-case ASCII letters, remove "&nbsp;", remove the 29 characters,
// remove full-width spaces, remove dots.  The filter does all of it in one
// pass; the answers must agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "engine/core/filter_text.h"
#include "fuzz/fuzz_check.h"

namespace {

std::vector<std::string> Characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c >= 0x81 && c <= 0xFE && i + 1 < text.size() ? 2 : 1;
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string Reference(std::string_view text) {
  std::vector<std::string> chars = Characters(text);
  for (std::string& c : chars) {
    if (c.size() == 1) c[0] = varnguard::AsciiToLower(c[0]);
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < chars.size();) {
    bool nbsp = i + 6 <= chars.size();
    for (std::size_t k = 0; nbsp && k < 6; ++k) nbsp = chars[i + k] == std::string(1, "&nbsp;"[k]);
    if (nbsp) {
      i += 6;
    } else {
      kept.push_back(chars[i++]);
    }
  }
  static constexpr std::string_view kRemoved = "\r\n\t'\" +-_()[]{}<>*$#@!~,?:&/=";
  std::string out;
  for (const std::string& c : kept) {
    if (c.size() == 1 && kRemoved.find(c[0]) != std::string_view::npos) continue;
    if (c == "\xA1\xA1") continue;
    if (c == ".") continue;
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  varnguard::vgdFilterText(text);
  FUZZ_CHECK(text == Reference(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
