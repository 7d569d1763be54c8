// The members of the type library whose implementation has not landed yet.
// Each is created and answers "not implemented" (E_NOTIMPL); the coverage
// check refuses a name that the type library does not declare, one listed
// twice, and one that is listed here and bound as well. A member leaves
// this list in the change that binds it.
#include "Binding.h"

namespace itarnvale {

const std::vector<std::string>& NotBuiltYet() {
  static const std::vector<std::string> kList = {
      "CollectData.ReadAllDeviceDaata",
      "CollectData.OnReadRecord",
  };
  return kList;
}

}  // namespace itarnvale
