// What the engine library carries besides code: its HTML pages, by resource
// number, as GBK bytes, and its string table.
#ifndef VARNGUARD_ENGINE_RESOURCES_RESOURCES_H_
#define VARNGUARD_ENGINE_RESOURCES_RESOURCES_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace varnguard {

// The stored page `number`, or nullopt when the library holds none.  The
// bytes are followed by a zero that is not part of the page, so the text may
// be used as a C string.
std::optional<std::string_view> FindHtmlResource(int number);

// String resources.
inline constexpr int kStringFilterDescription = 101;     // "Varnguard Filter"
inline constexpr int kStringExtensionDescription = 102;  // "Varnguard Extension"

// Copies string resource `id` into `buffer` of `size` bytes, cut to size - 1
// characters and zero-terminated.  Returns the number of characters copied,
// 0 when there is no such string.
std::size_t LoadResourceString(int id, char* buffer, std::size_t size);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_RESOURCES_RESOURCES_H_
