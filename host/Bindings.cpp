#include "Bindings.h"

#include "ListBindings.h"
#include "TarnvaleClockControl.h"
#include "TarnvaleDevControl.h"

namespace itarnvale {

std::vector<std::string> RegisterClasses(ClassRegistry& registry) {
  RegisterDevControl(registry);
  RegisterNameListArray(registry);
  RegisterDeviceDataArray(registry);
  RegisterDeviceInfoList(registry);
  RegisterClockControl(registry);
  return CheckCoverage(automation::TypeLibrary::Embedded(), registry.coverage(), NotBuiltYet());
}

}  // namespace itarnvale
