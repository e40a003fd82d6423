// What the fuzz targets share: a check that aborts with a message, so a
// broken property shows as a crash the fuzzer keeps, like a sanitizer's.
#ifndef VARNGUARD_FUZZ_FUZZ_CHECK_H_
#define VARNGUARD_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

#endif  // VARNGUARD_FUZZ_FUZZ_CHECK_H_
