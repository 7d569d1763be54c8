// Registers the automation classes that are built with the object model:
// each class's binding maps its type-library members to the object's C++
// methods and converts the values on the way in and out.
#pragma once

#include "AutomationServer.h"
#include "DataController.h"
#include "DeviceCycle.h"

namespace itarnvale {

// DevControl objects run their device methods through `cycle` (the main
// thread's device call cycle).
void RegisterClasses(AutomationServer& server, TDataController& data, DeviceCycle& cycle);

}  // namespace itarnvale
