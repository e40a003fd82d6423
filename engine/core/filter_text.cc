#include "engine/core/filter_text.h"

#include <array>
#include <string_view>

#include "common/ascii.h"

namespace varnguard {
namespace {

// Single-byte characters the filter removes: the 29 it replaces by "." and
// the "." itself.
constexpr std::array<bool, 256> MakeRemovedTable() {
  std::array<bool, 256> removed{};
  for (unsigned char c : std::string_view("\r\n\t'\" +-_()[]{}<>*$#@!~,?:&/=.")) removed[c] = true;
  return removed;
}
constexpr std::array<bool, 256> kRemoved = MakeRemovedTable();

constexpr bool IsLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

}  // namespace

void vgdFilterText(std::string& text) {
  // One pass gives what the steps give one after the other: "&nbsp;" can only
  // start at a single-byte "&", and nothing the later steps remove can form a
  // new "&nbsp;", because the replacements leave only dots, which go last.
  char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t out = 0;
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (IsLeadByte(c) && i + 1 < size) {
      if (c == 0xA1 && static_cast<unsigned char>(data[i + 1]) == 0xA1) {  // full-width space
        i += 2;
        continue;
      }
      data[out++] = data[i++];
      data[out++] = data[i++];
      continue;
    }
    if (c == '&' && i + 6 <= size &&
        EqualsIgnoreAsciiCase(std::string_view(data + i + 1, 5), "nbsp;")) {
      i += 6;
      continue;
    }
    if (!kRemoved[c]) data[out++] = AsciiToLower(static_cast<char>(c));
    ++i;
  }
  text.resize(out);
}

}  // namespace varnguard
