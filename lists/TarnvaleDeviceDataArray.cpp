// The binding of TDeviceDataArray.
#include "TarnvaleDeviceDataArray.h"

#include "ListBindings.h"
#include "WorkingListBinding.h"

namespace itarnvale {

// Each new TDeviceDataArray takes its capacity from the context's working_list_limit, read when it
// is created; the lambda holds a pointer to the registry's context, which must outlive every
// creation.
void RegisterDeviceDataArray(ClassRegistry& registry) {
  registry.Register<TTDeviceDataArray>("TDeviceDataArray",
                                       WorkingListTable<TTDeviceDataArray>("TDeviceData", kDeviceDataFields), nullptr,
                                       [ctx = &registry.context()](const auto&) {
                                         return std::make_unique<TTDeviceDataArray>(ctx->working_list_limit);
                                       });
}

}  // namespace itarnvale
