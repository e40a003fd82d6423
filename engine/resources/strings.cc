// The engine's string table.
#include <algorithm>
#include <cstring>

#include "engine/resources/resources.h"

namespace varnguard {

// Unknown ids return 0 before `buffer` is touched, even when `size` is nonzero.
std::size_t LoadResourceString(int id, char* buffer, std::size_t size) {
  std::string_view text;
  switch (id) {
    case kStringFilterDescription: text = "Varnguard Filter"; break;
    case kStringExtensionDescription: text = "Varnguard Extension"; break;
    default: return 0;
  }
  // With no room even for the terminating zero, nothing is written.
  if (size == 0) return 0;
  // For example, "Varnguard Filter" (16 characters) with size 8 copies 7 characters, "Varnguar",
  // and returns 7.
  const std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return length;
}

}  // namespace varnguard
