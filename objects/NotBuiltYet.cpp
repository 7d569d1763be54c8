// The members of the type library whose implementation has not landed yet.
// Each is created and answers "not implemented" (E_NOTIMPL); the coverage
// check refuses a name that the type library does not declare, one listed
// twice, and one that is listed here and bound as well. A member leaves
// this list in the change that binds it.
#include "Binding.h"

namespace itarnvale {

const std::vector<std::string>& NotBuiltYet() {
  static const std::vector<std::string> kList = {
      "ListControl.DownLoadListCard",
      "ListControl.ReadListCardCount",
      "ListControl.SetListCardCapacity",
      "ListControl.RefrushNameList",
      "ListControl.DeleteAllWhiteCard",
      "ListControl.DeleteAllBlackCard",
      "ListControl.DeleteAllNameList",
      "ListControl.ReadDeviceListCard",
      "ListControl.DeleteOnWhiteListCard",
      "ListControl.DeleteOnBlackListCard",
      "ListControl.ReadDBListCard",
      "ListControl.DownLoadListCardEx",
      "ListControl.DownLoadNameList",
      "ListControl.ReadNameListFormatEx",
      "ListControl.SetNameListFormatEx",
      "ListControl.DownLoadNameListByString",
      "ListControl.ReadDeviceNameListByString",
      "ListControl.DeleteNameList",
      "ListControl.ReadDeviceNameListCount",
      "ListControl.OnAfterDownLoad",
      "ListControl.OnReadNameList",
      "ClockControl.SetRealDevice",
      "ClockControl.StartReal",
      "ClockControl.StopReal",
      "ClockControl.StartRealNotDel",
      "TClockUpLoad.StartUpLoad",
      "TClockUpLoad.StopUpLoad",
      "TClockUpLoad.OnReceiveRecord",
      "TClockUpLoad.OnDeviceLogin",
      "TClockUpLoad.OnRefreshDeviceState",
      "CollectData.ReadAllDeviceDaata",
      "CollectData.OnReadRecord",
  };
  return kList;
}

}  // namespace itarnvale
