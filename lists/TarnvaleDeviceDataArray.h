// TTDeviceDataArray (interface IDeviceDataArray): a list of collected
// records; the active upload service refills one per batch.
#pragma once

#include "TypeRecords.h"
#include "WorkingList.h"

namespace itarnvale {

class TTDeviceDataArray : public WorkingList<TDeviceData> {
 public:
  using WorkingList::WorkingList;
};

}  // namespace itarnvale
