// Registration of the collection classes (one line each in Bindings.cpp).
#pragma once

#include "Binding.h"

namespace itarnvale {

void RegisterNameListArray(ClassRegistry& registry);
void RegisterDeviceDataArray(ClassRegistry& registry);
void RegisterDeviceInfoList(ClassRegistry& registry);

}  // namespace itarnvale
