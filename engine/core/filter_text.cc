#include "engine/core/filter_text.h"

#include <array>
#include <string_view>

#include "common/ascii.h"

namespace varnguard {
namespace {

// Per byte: what the filter does with a single-byte character.  Most bytes
// are kept (lower-cased); the removed ones go; lead bytes of double-byte
// characters and "&" (which may start "&nbsp;") take the slow path.
struct ByteTables {
  std::array<char, 256> lowered{};
  std::array<unsigned char, 256> kept{};
  std::array<bool, 256> special{};
};

constexpr ByteTables MakeByteTables() {
  ByteTables t;
  for (int c = 0; c < 256; ++c) {
    t.lowered[c] = AsciiToLower(static_cast<char>(c));
    t.kept[c] = 1;
  }
  for (unsigned char c : std::string_view("\r\n\t'\" +-_()[]{}<>*$#@!~,?:&/=.")) t.kept[c] = 0;
  for (int c = 0x81; c <= 0xFE; ++c) t.special[c] = true;
  t.special[static_cast<unsigned char>('&')] = true;
  return t;
}
constexpr ByteTables kBytes = MakeByteTables();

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
    if (!kBytes.special[c]) {
      data[out] = kBytes.lowered[c];
      out += kBytes.kept[c];
      ++i;
      continue;
    }
    if (c == '&') {
      i += i + 6 <= size && EqualsIgnoreAsciiCase(std::string_view(data + i + 1, 5), "nbsp;") ? 6
                                                                                              : 1;
      continue;
    }
    // A lead byte: the byte after it belongs to the same character.
    if (i + 1 >= size) {
      data[out++] = data[i++];
    } else if (c == 0xA1 && static_cast<unsigned char>(data[i + 1]) == 0xA1) {
      i += 2;  // full-width space
    } else {
      data[out++] = data[i++];
      data[out++] = data[i++];
    }
  }
  text.resize(out);
}

}  // namespace varnguard
