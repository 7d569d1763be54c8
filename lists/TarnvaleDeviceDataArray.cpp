// The binding of TDeviceDataArray.
#include "TarnvaleDeviceDataArray.h"

#include "ListBindings.h"
#include "WorkingListBinding.h"

namespace itarnvale {

void RegisterDeviceDataArray(ClassRegistry& registry) {
  registry.Register<TTDeviceDataArray>("TDeviceDataArray",
                                       WorkingListTable<TTDeviceDataArray>("TDeviceData", kDeviceDataFields), nullptr,
                                       [](const auto&) { return std::make_unique<TTDeviceDataArray>(); });
}

}  // namespace itarnvale
