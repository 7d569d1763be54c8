// The binding of TNameListArray.
#include "TarnvaleNameListArray.h"

#include "ListBindings.h"
#include "WorkingListBinding.h"

namespace itarnvale {

void RegisterNameListArray(ClassRegistry& registry) {
  registry.Register<TTNameListArray>("TNameListArray", WorkingListTable<TTNameListArray>("TNameList", kNameListFields),
                                     nullptr, [](const auto&) { return std::make_unique<TTNameListArray>(); });
}

}  // namespace itarnvale
