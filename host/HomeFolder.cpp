#include "HomeFolder.h"

#include <cstdlib>
#include <system_error>

namespace itarnvale {

std::filesystem::path ResolveHomeFolder(const std::optional<std::string>& home_option) {
  namespace fs = std::filesystem;
  fs::path p;
  if (home_option && !home_option->empty()) {
    p = *home_option;
  } else if (const char* env = std::getenv("ITARNVALE_HOME"); env != nullptr && *env != '\0') {
    p = env;
  } else {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    p = ec ? fs::current_path() : exe.parent_path();
  }
  std::error_code ec;
  fs::create_directories(p, ec);
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

}  // namespace itarnvale
