// itarnvale-typelib-listing: prints the readable listing of the built-in type
// library as Markdown on standard output. docs/typelib.md is its output.
#include <cstdio>
#include <exception>

#include "TypeLibrary.h"

int main() {
  try {
    const std::string text = itarnvale::automation::RenderMarkdown(itarnvale::automation::TypeLibrary::Embedded());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "itarnvale-typelib-listing: %s\n", e.what());
    return 1;
  }
}
