// Invariant checks of the fuzz targets: a failed check prints what broke and
// aborts, which libFuzzer and the replay driver both report as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                           \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

// Stores what `make` returns in *out and says true, or says false when it
// threw an Error, a refusal the code under test is allowed (*out is then
// left as it was).
template <typename Error, typename Make, typename Out>
bool FuzzTry(Make make, Out* out) {
  try {
    *out = make();
    return true;
  } catch (const Error&) {
    return false;
  }
}
