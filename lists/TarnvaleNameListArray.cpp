// The binding of TNameListArray.
#include "TarnvaleNameListArray.h"

#include "ListBindings.h"
#include "WorkingListBinding.h"

namespace itarnvale {

void RegisterNameListArray(ClassRegistry& registry) {
  // The same table shape as TDeviceDataArray with TNameList records; each instance takes its
  // capacity from the context's working_list_limit when created.
  registry.Register<TTNameListArray>("TNameListArray", WorkingListTable<TTNameListArray>("TNameList", kNameListFields),
                                     nullptr, [ctx = &registry.context()](const auto&) {
                                       return std::make_unique<TTNameListArray>(ctx->working_list_limit);
                                     });
}

}  // namespace itarnvale
