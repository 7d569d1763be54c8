// The members of the type library whose implementation has not landed yet.
// Each is created and answers "not implemented" (E_NOTIMPL); the coverage
// check refuses a name that the type library does not declare, one listed
// twice, and one that is listed here and bound as well. A member leaves
// this list in the change that binds it.
#include "Binding.h"

namespace itarnvale {

const std::vector<std::string>& NotBuiltYet() {
  static const std::vector<std::string> kList = {
      "UDiskControl.UDisktoFile",
      "UDiskControl.UDiskCreateNameListFile",
      "UDiskControl.UDiskWriteNameList",
      "UDiskControl.UDiskCloseFile",
      "MealControl.ReadConsumeFixPrice",
      "MealControl.SetConsumeFixPrice",
      "MealControl.ReadPriceOfmenu",
      "MealControl.ReadSpanTimeofPrice",
      "MealControl.SetSpanTimeofPrice",
      "MealControl.ReadEnterpriseClockID",
      "MealControl.SetEnterPriseClockID",
      "MealControl.ReadClockAIDData",
      "MealControl.SetClockAIDData",
      "MealControl.ReadClockKeyAuth",
      "MealControl.SetClockKeyAuth",
      "MealControl.ReadConsumeTimeSpan",
      "MealControl.SetConsumeTimeSpan",
      "MealControl.ReadDayConsumeTimes",
      "MealControl.SetDayConsumeTimes",
      "MealControl.ReadperConsumelimit",
      "MealControl.SetPerConsumeLimit",
      "MealControl.ReadDayConsumelimit",
      "MealControl.SetDayConsumeLimit",
      "MealControl.GetWorkModelSta",
      "MealControl.SetWorkmodelsta",
      "MealControl.GetCurrentWorkModelSta",
      "MealControl.GetConsumetimeParam",
      "MealControl.SetConsumetimeParam",
      "MealControl.ReadCardContrParam",
      "MealControl.ReadSoundSet",
      "MealControl.SetSoundSet",
      "MealControl.ReadRealTimeCardType",
      "MealControl.SetRealTimeCardType",
      "MealControl.SetPriceOfmenu",
      "MealControl.SetCardContrParam",
      "MealControl.SetAutherMode",
      "MealControl.SetTimePeriod",
      "MealControl.ReadTimePeriods",
      "MealControl.SetConsumeStrategy",
      "MealControl.ReadConsumeStrategy",
      "MealControl.ReadManagerCardEx",
      "MealControl.SetManagerCardEx",
      "MealControl.ReadRecordReturnFormat",
      "MealControl.SetRecordReturnFormat",
      "MealControl.ReadListCardSaveFormat",
      "MealControl.SetListCardSaveForamt",
      "MealControl.ReadRecordSaveFormat",
      "MealControl.SetRecordSaveFormat",
      "MealControl.ReadClockInResult",
      "MealControl.SetCardResult",
      "MealControl.ReadDinnerParam",
      "MealControl.SetDinnerParam",
      "MealControl.ReadReserveMode",
      "MealControl.WriteReserveMode",
      "MealControl.ReadVerifyMode",
      "MealControl.WriteVerifyMode",
      "MealControl.SetCPUCardKeySeed",
      "MealControl.setStaticAuthor",
      "MealControl.GetDeviceHandle",
      "CollectData.ReadAllDeviceDaata",
      "CollectData.OnReadRecord",
  };
  return kList;
}

}  // namespace itarnvale
