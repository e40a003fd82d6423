// The request target as the server maps it: split, percent-decoded and
// normalised.  What comes out may never climb: no "." or ".." segment, no
// empty one, and decoding it again changes nothing when it holds no "%".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/url_path.h"

using namespace varnguard::host;

namespace {

void CheckNormalized(std::string_view path) {
  FUZZ_CHECK(!path.empty() && path.front() == '/');
  // Every segment between slashes holds something, and neither "." nor "..".
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string_view path, query;
  if (SplitTarget(target, &path, &query) != PathStatus::kOk) return 0;
  FUZZ_CHECK(!path.empty() && path.front() == '/');
  FUZZ_CHECK(path.find('?') == std::string_view::npos);

  std::string normalized;
  const PathStatus status = DecodeAndNormalizePath(path, &normalized);
  if (status != PathStatus::kOk) return 0;
  CheckNormalized(normalized);
  FUZZ_CHECK(normalized.find('\0') == std::string::npos ||
             path.find('\0') != std::string_view::npos);

  // A normal path holding no escape is its own normal form.
  if (normalized.find('%') == std::string::npos) {
    std::string again;
    FUZZ_CHECK(DecodeAndNormalizePath(normalized, &again) == PathStatus::kOk);
    FUZZ_CHECK(again == normalized);
  }

  // The Location form reads back as the same path and never as "//host".
  const std::string location = EncodePathForLocation(normalized);
  FUZZ_CHECK(location.size() >= 1 && location[0] == '/');
  FUZZ_CHECK(location.size() < 2 || (location[1] != '/' && location[1] != '\\'));
  if (normalized.find('\0') == std::string::npos) {
    std::string decoded;
    FUZZ_CHECK(DecodeAndNormalizePath(location, &decoded) == PathStatus::kOk);
    FUZZ_CHECK(decoded == normalized);
  }

  const std::string physical = PhysicalPath("/srv/www", normalized);
  FUZZ_CHECK(physical.starts_with("/srv/www/"));
  const std::string extension = PathExtension(normalized);
  FUZZ_CHECK(extension.empty() || extension.front() == '.');
  return 0;
}
