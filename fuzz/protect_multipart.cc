// The protection layer's multipart reader.  Input: a Content-Type line, then
// the body; the boundary is read from the line as the layer reads it.  Also
// ReadBody, which picks the reader by the Content-Type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/protect_inputs.h"

using namespace varnguard::protect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos) return 0;
  const std::string_view content_type = input.substr(0, end);
  const std::string_view body = input.substr(end + 1);

  const std::string boundary = MultipartBoundary(content_type);
  FUZZ_CHECK(boundary.size() <= content_type.size());
  Inputs inputs;
  ReadMultipart(body, boundary, &inputs);
  varnguard::fuzz::CheckInputs(inputs);

  Inputs by_type;
  ReadBody(body, content_type, &by_type);
  varnguard::fuzz::CheckInputs(by_type);
  return 0;
}
