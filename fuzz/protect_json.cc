// The protection layer's JSON reader: any text, well-formed or not, deep or
// cut off, gives a bounded list of inputs and no fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/protect_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  varnguard::protect::Inputs inputs;
  varnguard::protect::ReadJson(text, &inputs);
  varnguard::fuzz::CheckInputs(inputs);
  for (const auto& input : inputs) FUZZ_CHECK(input.location.starts_with("json"));
  return 0;
}
