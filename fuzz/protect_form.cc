// The protection layer's readers of urlencoded text (queries and posted
// forms) and of Cookie headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/protect_inputs.h"

using namespace varnguard::protect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Inputs form;
  ReadUrlencoded(text, "args", Where::kQueryArg, &form);
  varnguard::fuzz::CheckInputs(form);
  for (const Input& input : form) {
    FUZZ_CHECK(input.where == Where::kQueryArg || input.where == Where::kArgName ||
               input.where == Where::kFormArg || input.where == Where::kRawBody);
  }
  Inputs cookies;
  ReadCookies(text, &cookies);
  varnguard::fuzz::CheckInputs(cookies);
  return 0;
}
