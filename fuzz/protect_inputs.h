// What the protection layer's fuzz targets check of the inputs a reader
// gives: every location names its place, and every value goes through the
// normaliser and its two special forms without fault.
#ifndef VARNGUARD_FUZZ_PROTECT_INPUTS_H_
#define VARNGUARD_FUZZ_PROTECT_INPUTS_H_

#include <string>

#include "engine/protect/inputs.h"
#include "engine/protect/normalize.h"
#include "fuzz/fuzz_check.h"

namespace varnguard::fuzz {

// Inputs a reader may give for one text: its fields, each with a name, plus
// the raw rest; a reader that gives more reads without bound.
inline constexpr std::size_t kMaxInputs = 2 * protect::kMaxFields + 4;

inline void CheckInputs(const protect::Inputs& inputs) {
  FUZZ_CHECK(inputs.size() <= kMaxInputs);
  for (const protect::Input& input : inputs) {
    FUZZ_CHECK(static_cast<std::size_t>(input.where) < protect::kWhereCount);
    if (input.where == protect::Where::kFileData) {
      FUZZ_CHECK(input.value.size() <= protect::kFileDataBytes);
    }
    const std::string normal = protect::Normalize(input.value);
    protect::SpamForm(normal);
    protect::ShellForm(normal);
  }
}

}  // namespace varnguard::fuzz

#endif  // VARNGUARD_FUZZ_PROTECT_INPUTS_H_
