// The classes the server serves: one registration line each.
#pragma once

#include <string>
#include <vector>

#include "Binding.h"

namespace itarnvale {

// Registers every built class with `registry`; returns the coverage check's
// problems (empty when every member of the type library is accounted for).
std::vector<std::string> RegisterClasses(ClassRegistry& registry);

}  // namespace itarnvale
