/*
 * Registers each built class into `registry` by calling one registration function per class, then
 * checks what was registered against the embedded type library. The only state these calls share
 * is `registry`, whose coverage record the final check reads.
 */
#include "Bindings.h"

#include "ListBindings.h"
#include "TarnvaleClockControl.h"
#include "TarnvaleClockUpLoad.h"
#include "TarnvaleDataControl.h"
#include "TarnvaleDevControl.h"
#include "TarnvaleDisplayControl.h"
#include "TarnvaleDoorControl.h"
#include "TarnvaleCardControl.h"
#include "TarnvaleTestControl.h"
#include "TarnvalePhotoControl.h"
#include "TarnvaleListControl.h"
#include "TarnvaleUDiskControl.h"
#include "TarnvaleMealControl.h"

namespace itarnvale {

std::vector<std::string> RegisterClasses(ClassRegistry& registry) {
  RegisterDevControl(registry);
  RegisterNameListArray(registry);
  RegisterDeviceDataArray(registry);
  RegisterDeviceInfoList(registry);
  RegisterClockControl(registry);
  RegisterClockUpLoad(registry);
  RegisterDoorControl(registry);
  RegisterDisplayControl(registry);
  RegisterDataControl(registry);
  RegisterCardControl(registry);
  RegisterTestControl(registry);
  RegisterPhotoControl(registry);
  RegisterListControl(registry);
  RegisterUDiskControl(registry);
  RegisterMealControl(registry);
  // Coverage is read only here, after all fifteen registrations above. Classes in NotBuiltYet are
  // passed to the check alongside the type library and the coverage.
  return CheckCoverage(automation::TypeLibrary::Embedded(), registry.coverage(), NotBuiltYet());
}

}  // namespace itarnvale
